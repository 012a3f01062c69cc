#pragma once

// A handle of the C interface over the desktop scenario's client (the simulated phone over real
// TLS on 127.0.0.1), with a host that records every event and picture it is given.

#include "GuardedCallback.h"
#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"

#include "VelmoraDesktopTests/DesktopScenarioRig.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

/// A host record whose event and frame callbacks record what they are given. The hooks run inside
/// the callbacks, after the recording.
class RecordingHost {
public:
    struct Event {
        std::uint32_t kind = 0;
        std::string text;
        std::uint32_t code = 0;
    };

    RecordingHost() {
        record_.context = this;
        record_.event = [](void* context, const velmora_event* event) {
            auto& self = *static_cast<RecordingHost*>(context);
            {
                std::lock_guard lock(self.mutex_);
                self.events_.push_back({event->kind, event->text, event->code});
            }
            self.changed_.notify_all();
            self.onEvent(*event);
        };
        record_.frame = [](void* context, const velmora_frame* frame) {
            auto& self = *static_cast<RecordingHost*>(context);
            self.onFrame(*frame);
            {
                std::lock_guard lock(self.mutex_);
                self.frames_.push_back(*frame);
            }
            self.changed_.notify_all();
        };
    }

    const velmora_host& record() const { return record_; }

    /// Called inside every event (frame) callback; may be set while the handle already calls back.
    testing::GuardedCallback<velmora_event> onEvent;
    testing::GuardedCallback<velmora_frame> onFrame;

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events(std::uint32_t kind) const {
        std::vector<Event> found;
        for (auto& event : events())
            if (event.kind == kind) found.push_back(event);
        return found;
    }
    /// The first event of that kind, waiting for it (bounded).
    std::optional<Event> waitFor(std::uint32_t kind,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto& event : events_)
                if (event.kind == kind) found = event;
            return found.has_value();
        });
        return found;
    }
    /// The records of the pictures seen (their plane pointers no longer valid).
    std::vector<velmora_frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }

private:
    velmora_host record_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<velmora_frame> frames_;
};

/// The scenario's client behind a C handle, as `velmora_client_create` builds one, but over the
/// scenario's platform (the simulated phone's dialer, in-memory secrets, a temporary folder).
struct CAPIRig : DesktopScenario {
    RecordingHost host;
    velmora_client* handle = nullptr;

    CAPIRig() {
        auto gate = std::make_shared<HostGate>(host.record());
        auto made = std::make_shared<CClient>(client, gate, RedactingLogger(log, "core").child("capi"));
        made->frames = makeFrames(gate, false);
        made->previewFrames = makeFrames(gate, true);
        handle = CClient::open(made);
        startWatchers(*made);
    }

    ~CAPIRig() {
        velmora_client_destroy(handle);
        // The handle's teardown has closed the client.
        client.reset();
    }

    std::shared_ptr<CClient> object() const { return CClient::acquire(handle); }

    /// Whether any log line holds `text`.
    bool logged(std::string_view text) const {
        for (const auto& line : log->lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

/// Takes a malloc'd C string the library returned, and releases it.
inline std::optional<std::string> taken(char* text) {
    if (!text) return std::nullopt;
    std::string copy(text);
    velmora_free(text);
    return copy;
}

} // namespace velmora::test
