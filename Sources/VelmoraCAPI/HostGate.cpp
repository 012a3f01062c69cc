/*
 * Runs the host's callbacks for the library and makes closing wait for them. Each delivery first
 * checks that its callback is set, copies text that must end in a NUL, then builds a Call, which
 * either counts itself in under mutex_ or finds the gate closed. The count covers every thread,
 * while the thread-local list names the gates this thread is inside; close needs both to know
 * which callbacks to wait for.
 */
#include "VelmoraCAPI/HostGate.h"

#include "VelmoraCAPI/CRuntime.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora {

namespace {

// The gates whose callbacks this thread is running, innermost last.
thread_local std::vector<const HostGate*> callbacksOnThisThread;

} // namespace

// Holds the gate open for one callback on this thread, and keeps the library's pool from running
// short while the host holds the thread.
class HostGate::Call {
public:
    explicit Call(HostGate& gate) : gate_(gate), entered_(gate.enter()) {
        if (entered_) lent_ = CRuntime::shared().enterCallback();
    }
    ~Call() {
        if (!entered_) return;
        CRuntime::shared().leaveCallback(lent_);
        gate_.leave();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return entered_; }

private:
    HostGate& gate_;
    bool entered_;
    bool lent_ = false;
};

bool HostGate::enter() {
    {
        // The check and the increment share one lock, so a callback is either counted before close
        // looks or sees closed_ and never starts.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++running_;
    }
    callbacksOnThisThread.push_back(this);
    return true;
}

void HostGate::leave() {
    // Calls are scoped objects and end in reverse order, so the last entry is this gate.
    callbacksOnThisThread.pop_back();
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    idle_.notify_all();
}

bool HostGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool HostGate::callingBack() const {
    return std::find(callbacksOnThisThread.begin(), callbacksOnThisThread.end(), this) !=
           callbacksOnThisThread.end();
}

void HostGate::close() {
    // Callbacks on this thread's own stack cannot return while it waits here, so they are left
    // out. With two nested here and one on another thread, running_ is 3 and own is 2: the wait
    // ends when running_ drops to 2.
    const auto own = static_cast<std::size_t>(
        std::count(callbacksOnThisThread.begin(), callbacksOnThisThread.end(), this));
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return running_ <= own; });
}

bool HostGate::event(std::uint32_t kind, std::string_view text, std::uint32_t code) {
    if (!host_.event) return false;
    const std::string copy(text);
    const velmora_event record{.kind = kind, .text = copy.c_str(), .code = code};
    const Call call(*this);
    if (!call) return false;
    host_.event(host_.context, &record);
    return true;
}

bool HostGate::frame(const velmora_frame& picture, bool camera) {
    const auto callback = camera ? host_.camera_frame : host_.frame;
    if (!callback) return false;
    const Call call(*this);
    if (!call) return false;
    callback(host_.context, &picture);
    return true;
}

void HostGate::log(LogLevel level, std::string_view line) {
    if (!host_.log) return;
    const std::string copy(line);
    const Call call(*this);
    if (!call) return;
    host_.log(host_.context, static_cast<char>(level), copy.c_str());
}

HostGate::Read HostGate::secretGet(std::string_view key, Bytes& value) {
    if (!host_.secret_get) return Read::absent;
    const std::string name(key);
    const Call call(*this);
    // Refused rather than absent, so a closed gate is not mistaken for a secret that was never
    // stored.
    if (!call) return Read::refused;
    std::uint8_t* buffer = nullptr;
    std::size_t length = 0;
    const auto answer = host_.secret_get(host_.context, name.c_str(), &buffer, &length);
    Read read = Read::refused;
    if (answer == 1) {
        // A null buffer gives an empty range whatever length says, so an empty value still counts
        // as found.
        value.assign(buffer, buffer ? buffer + length : buffer);
        read = Read::found;
    } else if (answer == 0) {
        read = Read::absent;
    }
    // The host allocated it with malloc and never frees it itself, whatever it answered.
    std::free(buffer);
    return read;
}

bool HostGate::secretSet(std::string_view key, ByteView value) {
    if (!host_.secret_set) return false;
    const std::string name(key);
    const Call call(*this);
    if (!call) return false;
    // The call object lives until the host's answer has been compared, so close on another thread
    // waits for the whole write.
    return host_.secret_set(host_.context, name.c_str(), value.empty() ? nullptr : value.data(),
                            value.size()) == 0;
}

void HostGate::secretRemove(std::string_view key) {
    if (!host_.secret_remove) return;
    const std::string name(key);
    const Call call(*this);
    if (!call) return;
    host_.secret_remove(host_.context, name.c_str());
}

} // namespace velmora
