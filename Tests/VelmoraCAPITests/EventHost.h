#pragma once

// A host record for tests of the C functions: every event and picture recorded in arrival order,
// bounded waits for what a test expects, hooks run inside the callbacks, and a count of callbacks
// that arrive once the test says the handle is destroyed.

#include "GuardedCallback.h"
#include "VelmoraCAPI/velmora.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct RecordedEvent {
    std::uint32_t kind = 0;
    std::string text;
    std::uint32_t code = 0;
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class EventHost {
public:
    explicit EventHost(bool withEventCallback = true) {
        record_.context = this;
        if (withEventCallback) record_.event = &EventHost::event;
        record_.frame = &EventHost::frame;
    }
    EventHost(const EventHost&) = delete;
    EventHost& operator=(const EventHost&) = delete;

    const velmora_host& record() const { return record_; }

    /// Run inside every later event (picture) callback, after the event was recorded (before the
    /// picture is); may be set while the handle already calls back.
    testing::GuardedCallback<velmora_event> onEvent;
    testing::GuardedCallback<velmora_frame> onFrame;
    /// Set by the test once destroy has returned.
    std::atomic<bool> destroyed{false};
    std::atomic<int> callsAfterDestroy{0};

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// The events of one kind, in arrival order.
    std::vector<RecordedEvent> events(std::uint32_t kind) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    /// Waits (at most a minute, a hang guard) until `count` events of `kind` have arrived: the
    /// `count`-th, or none.
    std::optional<RecordedEvent> waitFor(std::uint32_t kind, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        std::optional<RecordedEvent> found;
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (auto& e : events_)
                if (e.kind == kind && ++seen == count) found = e;
            return found.has_value();
        });
        return found;
    }
    /// Waits (bounded) until an event of `kind` satisfies `match`.
    bool waitFor(std::uint32_t kind, const std::function<bool(const RecordedEvent&)>& match) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (auto& e : events_)
                if (e.kind == kind && match(e)) return true;
            return false;
        });
    }

    /// The records of the pictures seen (their plane pointers no longer valid).
    std::vector<velmora_frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
    }

private:
    static void event(void* context, const velmora_event* event) {
        auto& self = *static_cast<EventHost*>(context);
        if (self.destroyed.load()) self.callsAfterDestroy.fetch_add(1);
        {
            std::lock_guard lock(self.mutex_);
            self.events_.push_back({event->kind, event->text, event->code});
        }
        self.changed_.notify_all();
        self.onEvent(*event);
    }
    static void frame(void* context, const velmora_frame* frame) {
        auto& self = *static_cast<EventHost*>(context);
        if (self.destroyed.load()) self.callsAfterDestroy.fetch_add(1);
        self.onFrame(*frame);
        {
            std::lock_guard lock(self.mutex_);
            self.frames_.push_back(*frame);
        }
        self.changed_.notify_all();
    }

    velmora_host record_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<velmora_frame> frames_;
};

} // namespace velmora::test
