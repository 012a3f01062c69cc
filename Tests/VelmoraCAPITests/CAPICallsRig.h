#pragma once

// A handle of the C interface over the desktop scenario's client (the simulated phone over real
// TLS on 127.0.0.1), with a host that records every event and picture it is given.

#include "EventHost.h"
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

/// The scenario's client behind a C handle, as `velmora_client_create` builds one, but over the
/// scenario's platform (the simulated phone's dialer, in-memory secrets, a temporary folder).
struct CAPIRig : DesktopScenario {
    EventHost host;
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
