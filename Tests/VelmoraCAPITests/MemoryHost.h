#pragma once

// A host of the C interface for tests: secrets in memory, every callback counted, events and log
// lines recorded, and a switch that says the handle was destroyed (callbacks after it are counted
// apart).

#include "GuardedCallback.h"
#include "VelmoraCAPI/velmora.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

/// Which callbacks a host record offers.
struct HostCallbacks {
    bool get = true;
    bool set = true;
    bool remove = true;
    bool event = true;
    bool log = true;
};

class MemoryHost {
public:
    using Callbacks = HostCallbacks;

    explicit MemoryHost(Callbacks callbacks = {}) {
        record_.context = this;
        if (callbacks.get) record_.secret_get = &MemoryHost::get;
        if (callbacks.set) record_.secret_set = &MemoryHost::set;
        if (callbacks.remove) record_.secret_remove = &MemoryHost::remove;
        if (callbacks.event) record_.event = &MemoryHost::event;
        record_.frame = &MemoryHost::frame;
        record_.camera_frame = &MemoryHost::frame;
        if (callbacks.log) record_.log = &MemoryHost::log;
    }

    const velmora_host& record() const { return record_; }

    /// What secret_get and secret_set answer (1/0 for get is decided by the store unless set here).
    std::atomic<int> getAnswer{-100}; // -100: answer from the store
    std::atomic<int> setAnswer{0};

    /// Called inside every event callback, after it was recorded.
    GuardedCallback<velmora_event> onEvent;

    /// Puts secrets in the store without a callback.
    void preload(const std::map<std::string, std::vector<std::uint8_t>>& secrets) {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : secrets)
            secrets_[key] = value;
    }
    std::map<std::string, std::vector<std::uint8_t>> secrets() const {
        std::lock_guard lock(mutex_);
        return secrets_;
    }
    std::vector<std::string> setKeys() const {
        std::lock_guard lock(mutex_);
        return setKeys_;
    }
    std::vector<std::pair<char, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::pair<std::uint32_t, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::atomic<int> secretCalls{0};
    std::atomic<int> eventCalls{0};
    std::atomic<int> logCalls{0};
    /// Set by the test once destroy has returned; every callback after it counts here.
    std::atomic<bool> destroyed{false};
    std::atomic<int> callsAfterDestroy{0};

    /// Waits (bounded) until `count` events arrived.
    bool waitForEvents(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return static_cast<int>(events_.size()) >= count; });
    }

private:
    static MemoryHost& of(void* context) { return *static_cast<MemoryHost*>(context); }
    void called() {
        if (destroyed.load()) callsAfterDestroy.fetch_add(1);
    }

    static int32_t get(void* context, const char* key, uint8_t** out, size_t* length) {
        auto& self = of(context);
        self.called();
        self.secretCalls.fetch_add(1);
        std::lock_guard lock(self.mutex_);
        const auto found = self.secrets_.find(key);
        const int forced = self.getAnswer.load();
        if (found != self.secrets_.end()) {
            *out = static_cast<uint8_t*>(std::malloc(found->second.size() + 1));
            if (!found->second.empty()) std::memcpy(*out, found->second.data(), found->second.size());
            *length = found->second.size();
        }
        if (forced != -100) return forced;
        return found != self.secrets_.end() ? 1 : 0;
    }
    static int32_t set(void* context, const char* key, const uint8_t* bytes, size_t length) {
        auto& self = of(context);
        self.called();
        self.secretCalls.fetch_add(1);
        std::lock_guard lock(self.mutex_);
        self.setKeys_.emplace_back(key);
        if (self.setAnswer.load() != 0) return self.setAnswer.load();
        // bytes is NULL for an empty value.
        auto& value = self.secrets_[key];
        value.clear();
        if (length > 0) value.assign(bytes, bytes + length);
        return 0;
    }
    static void remove(void* context, const char* key) {
        auto& self = of(context);
        self.called();
        self.secretCalls.fetch_add(1);
        std::lock_guard lock(self.mutex_);
        self.secrets_.erase(key);
    }
    static void event(void* context, const velmora_event* event) {
        auto& self = of(context);
        self.called();
        self.eventCalls.fetch_add(1);
        {
            std::lock_guard lock(self.mutex_);
            self.events_.emplace_back(event->kind, event->text);
        }
        self.changed_.notify_all();
        self.onEvent(*event);
    }
    static void frame(void* context, const velmora_frame*) { of(context).called(); }
    static void log(void* context, char level, const char* line) {
        auto& self = of(context);
        self.called();
        self.logCalls.fetch_add(1);
        std::lock_guard lock(self.mutex_);
        self.lines_.emplace_back(level, line);
    }

    velmora_host record_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::uint8_t>> secrets_;
    std::vector<std::string> setKeys_;
    std::vector<std::pair<char, std::string>> lines_;
    std::vector<std::pair<std::uint32_t, std::string>> events_;
};

} // namespace velmora::testing
