#pragma once

#include "VelmoraSession/ConnectionStatus.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The connection history the host's diagnostics page shows: how many times the phone connected and
/// the newest status changes. Kept in memory only, for the client's life.
struct DiagnosticsLog {
    struct Event {
        /// Wall-clock milliseconds since the Unix epoch.
        std::int64_t at = 0;
        /// The phone's name, ": " and the status's one-line diagnostic text.
        std::string text;
        friend bool operator==(const Event&, const Event&) = default;
    };

    /// Times a recorded status became connected after one that was not (or after none).
    std::int64_t reconnects = 0;
    /// Newest first, at most `DiagnosticsRecorder::maxEvents`.
    std::vector<Event> events;

    /// {"events": [{"at", "text"}, …], "reconnects"}, compact with sorted keys.
    std::string toJSON() const;
    /// Every member is required.
    static std::expected<DiagnosticsLog, std::string> fromJSON(std::string_view text);

    friend bool operator==(const DiagnosticsLog&, const DiagnosticsLog&) = default;
};

/// Adds connection statuses to a diagnostics log: a status equal to the last one recorded adds
/// nothing; a connected status after one that was not connected (or after none) counts a reconnect;
/// every recorded status becomes an event at the front; the log keeps the newest `maxEvents`. A
/// plain value; its owner serialises the calls.
class DiagnosticsRecorder {
public:
    static constexpr std::size_t maxEvents = 200;

    /// The new log, or nothing when `status` equals the last one recorded.
    std::optional<DiagnosticsLog> record(DiagnosticsLog log, const ConnectionStatus& status,
                                         std::string_view phone, std::int64_t nowMillis);

    const std::optional<ConnectionStatus>& lastLogged() const { return lastLogged_; }

private:
    std::optional<ConnectionStatus> lastLogged_;
};

} // namespace velmora
