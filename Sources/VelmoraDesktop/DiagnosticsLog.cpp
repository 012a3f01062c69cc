/*
 * Keeps a capped event history with a count of connects, and converts it to and from JSON. The log
 * is a plain value: the recorder takes one, adds a status change and hands it back, remembering
 * only the last status it logged. Reading is strict and rejects the whole text at the first bad
 * field.
 */
#include "VelmoraDesktop/DiagnosticsLog.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::string DiagnosticsLog::toJSON() const {
    // Made an array explicitly, so an empty log writes [] rather than null, which `fromJSON` would
    // refuse.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : events)
        list.push_back({{"at", event.at}, {"text", event.text}});
    nlohmann::json json = {{"events", std::move(list)}, {"reconnects", reconnects}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<DiagnosticsLog, std::string> DiagnosticsLog::fromJSON(std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    const auto reconnects = json.find("reconnects");
    if (reconnects == json.end() || !reconnects->is_number_integer())
        return std::unexpected("\"reconnects\" must be an integer");
    const auto events = json.find("events");
    if (events == json.end() || !events->is_array()) return std::unexpected("\"events\" must be a list");
    DiagnosticsLog log;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion below. Negative numbers need no such check.
    if (reconnects->is_number_unsigned() &&
        reconnects->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected("\"reconnects\" is out of range");
    log.reconnects = reconnects->get<std::int64_t>();
    for (const auto& event : *events) {
        if (!event.is_object()) return std::unexpected("an event must be an object");
        const auto at = event.find("at");
        const auto line = event.find("text");
        if (at == event.end() || !at->is_number_integer() ||
            (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            return std::unexpected("\"at\" must be a 64-bit integer");
        if (line == event.end() || !line->is_string()) return std::unexpected("\"text\" must be a string");
        log.events.push_back({at->get<std::int64_t>(), line->get<std::string>()});
    }
    return log;
}

std::optional<DiagnosticsLog> DiagnosticsRecorder::record(DiagnosticsLog log, const ConnectionStatus& status,
                                                          std::string_view phone, std::int64_t nowMillis) {
    // An unchanged status returns nothing, telling the caller that there is no new log.
    if (lastLogged_ && *lastLogged_ == status) return std::nullopt;
    const bool connected = status.state.is<ConnectionState::Connected>();
    const bool wasConnected = lastLogged_ && lastLogged_->state.is<ConnectionState::Connected>();
    // Counts entries into the connected state, the recorder's first one included; a changed status
    // while still connected adds none. The bound prevents signed overflow.
    if (connected && !wasConnected && log.reconnects < INT64_MAX) ++log.reconnects;
    std::string text(phone);
    text += ": ";
    text += status.diagnostic();
    // The newest event goes first, so the resize below drops the oldest.
    log.events.insert(log.events.begin(), DiagnosticsLog::Event{nowMillis, std::move(text)});
    if (log.events.size() > maxEvents) log.events.resize(maxEvents);
    lastLogged_ = status;
    return log;
}

} // namespace velmora
