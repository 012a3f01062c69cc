#pragma once

#include <optional>
#include <string_view>

namespace velmora {

/// How serious a logged event is. The raw value is one character: "D", "I", "W" or "E".
enum class LogLevel : char { debug = 'D', info = 'I', warn = 'W', error = 'E' };

/// The level whose raw character is `raw`; any other character gives no level.
constexpr std::optional<LogLevel> logLevelFromRawValue(char raw) {
    switch (raw) {
    case 'D':
        return LogLevel::debug;
    case 'I':
        return LogLevel::info;
    case 'W':
        return LogLevel::warn;
    case 'E':
        return LogLevel::error;
    default:
        return std::nullopt;
    }
}

/// The level's raw value as text ("D", "I", "W" or "E"). Also makes a level usable as a state field.
constexpr std::string_view rawValue(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "D";
    case LogLevel::info:
        return "I";
    case LogLevel::warn:
        return "W";
    case LogLevel::error:
        return "E";
    }
    return "?";
}

/// Where finished log lines go. Implementations must accept calls from any thread at any time.
class LogSink {
public:
    virtual ~LogSink() = default;
    /// `line` is valid only during the call.
    virtual void write(LogLevel level, std::string_view line) = 0;
};

} // namespace velmora
