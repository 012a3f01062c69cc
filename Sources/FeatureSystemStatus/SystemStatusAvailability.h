#pragma once

#include "VelmoraProtocol/StatusMessages.h"

#include <utility>
#include <variant>

namespace velmora {

/// What the desktop client knows of the phone's system status, as it publishes it: a reading that is
/// current (`live`), the last reading of a session that no longer answers (`stale`), nothing yet
/// (`loading`), or a phone that offers no status (`unsupported`). A plain value.
struct SystemStatusAvailability {
    struct Live {
        VLSystemStatus status;
    };
    struct Stale {
        VLSystemStatus status;
    };
    struct Loading {};
    struct Unsupported {};
    std::variant<Live, Stale, Loading, Unsupported> value = Loading{};

    static SystemStatusAvailability live(VLSystemStatus status) { return {Live{std::move(status)}}; }
    static SystemStatusAvailability stale(VLSystemStatus status) { return {Stale{std::move(status)}}; }
    static SystemStatusAvailability loading() { return {Loading{}}; }
    static SystemStatusAvailability unsupported() { return {Unsupported{}}; }

    /// The same case and, for `live` and `stale`, status messages equal in every field the status
    /// defines (fields the phone sent that this build does not know are not compared).
    friend bool operator==(const SystemStatusAvailability& a, const SystemStatusAvailability& b);
};

/// Field-by-field equality of two status readings, sub-messages included (an unset sub-message equals
/// one whose fields are all zero, false or empty).
bool sameSystemStatus(const VLSystemStatus& a, const VLSystemStatus& b);

} // namespace velmora
