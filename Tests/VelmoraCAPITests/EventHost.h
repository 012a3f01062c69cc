#pragma once

// A host record for the event tests: every event recorded in arrival order, a bounded wait for the
// events a test expects, a hook run inside the event callback, and a count of callbacks that arrive
// once the test says the handle is destroyed.

#include "VelmoraCAPI/velmora.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    }
    EventHost(const EventHost&) = delete;
    EventHost& operator=(const EventHost&) = delete;

    const velmora_host& record() const { return record_; }

    /// Runs inside every later event callback, after the event was recorded.
    void setOnEvent(std::function<void(const velmora_event&)> hook) {
        std::lock_guard lock(mutex_);
        onEvent_ = std::make_shared<const std::function<void(const velmora_event&)>>(std::move(hook));
    }
    /// Set by the test once destroy has returned.
    std::atomic<bool> destroyed{false};
    std::atomic<int> callsAfterDestroy{0};

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// The events of one kind, in arrival order.
    std::vector<RecordedEvent> of(std::uint32_t kind) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    /// Waits (at most a minute, a hang guard) until `count` events of `kind` have arrived.
    bool waitFor(std::uint32_t kind, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (auto& e : events_)
                seen += e.kind == kind ? 1 : 0;
            return seen >= count;
        });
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

private:
    static void event(void* context, const velmora_event* event) {
        auto& self = *static_cast<EventHost*>(context);
        if (self.destroyed.load()) self.callsAfterDestroy.fetch_add(1);
        std::shared_ptr<const std::function<void(const velmora_event&)>> hook;
        {
            std::lock_guard lock(self.mutex_);
            self.events_.push_back({event->kind, event->text, event->code});
            hook = self.onEvent_;
        }
        self.changed_.notify_all();
        if (hook && *hook) (*hook)(*event);
    }

    velmora_host record_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::shared_ptr<const std::function<void(const velmora_event&)>> onEvent_;
};

} // namespace velmora::test
