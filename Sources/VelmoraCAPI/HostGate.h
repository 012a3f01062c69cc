#pragma once

#include "VelmoraCAPI/velmora.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/LogSink.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace velmora {

/// The one way from the library to a host's callbacks: it holds the copy of the host record made at
/// creation and lets a callback run only while the handle is open. Closing waits until every
/// callback that other threads are running has returned, so once `close` returns, the host's
/// context is never touched again. A callback that closes its own handle (destroy called from
/// inside an event, say) is not waited for: it is on the closing thread's stack.
///
/// No lock is held while a callback runs: callbacks may call back into the library and may run on
/// several threads at once. Safe from any thread.
class HostGate {
public:
    explicit HostGate(const velmora_host& host) : host_(host) {}
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

    const velmora_host& record() const { return host_; }
    bool hasSecretCallbacks() const { return host_.secret_get || host_.secret_set || host_.secret_remove; }

    /// Whether `close` has begun.
    bool closed() const;
    /// Whether this thread is inside one of this gate's callbacks.
    bool callingBack() const;
    /// Refuses every later callback and waits until those running on other threads have returned.
    void close();

    /// One event; `text` is copied into a NUL-terminated string. False when nothing was delivered
    /// (closed, or no event callback).
    bool event(std::uint32_t kind, std::string_view text, std::uint32_t code = 0);
    /// One picture to `frame`, or to `camera_frame` when `camera`.
    bool frame(const velmora_frame& picture, bool camera);
    /// One log line; the line is copied into a NUL-terminated string.
    void log(LogLevel level, std::string_view line);

    /// What `secret_get` answered.
    enum class Read { found, absent, refused };
    /// Reads through `secret_get` and releases the host's buffer in every case. Absent without a
    /// callback; refused once closed.
    Read secretGet(std::string_view key, Bytes& value);
    /// Writes through `secret_set`: false when refused, missing, or closed.
    bool secretSet(std::string_view key, ByteView value);
    /// Deletes through `secret_remove`; nothing without it or once closed.
    void secretRemove(std::string_view key);

private:
    class Call;
    bool enter();
    void leave();

    const velmora_host host_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;     // guarded by mutex_
    std::size_t running_ = 0; // callbacks in progress, guarded by mutex_
};

} // namespace velmora
