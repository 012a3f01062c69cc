#pragma once

#include "VelmoraCore/LogField.h"
#include "VelmoraCore/LogSink.h"

#include <array>
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

/// The one logging facility: a sink and a dotted tag. A log call names an event and passes typed
/// fields; the line written is the tag, a space, the event name (every character other than a letter,
/// a number, ".", "_" or "-" replaced by "_"), then " key=value" for each field in order.
/// Immutable; copies share the sink, and any thread may log at any time.
class RedactingLogger {
public:
    /// A logger writing to `sink` under `tag`. A null sink discards everything.
    RedactingLogger(std::shared_ptr<LogSink> sink, std::string tag);

    /// The shared logger that discards everything, with the tag "none".
    static const RedactingLogger& none();

    /// A logger with the same sink and the tag `tag() + "." + subTag`.
    RedactingLogger child(std::string_view subTag) const;

    const std::shared_ptr<LogSink>& sink() const { return sink_; }
    const std::string& tag() const { return tag_; }

    template <std::same_as<LogField>... Fields>
    void debug(std::string_view event, const Fields&... fields) const {
        write(LogLevel::debug, event, pointers(fields...));
    }
    template <std::same_as<LogField>... Fields>
    void info(std::string_view event, const Fields&... fields) const {
        write(LogLevel::info, event, pointers(fields...));
    }
    template <std::same_as<LogField>... Fields>
    void warn(std::string_view event, const Fields&... fields) const {
        write(LogLevel::warn, event, pointers(fields...));
    }
    template <std::same_as<LogField>... Fields>
    void error(std::string_view event, const Fields&... fields) const {
        write(LogLevel::error, event, pointers(fields...));
    }

    /// The event name as it appears in a line: each user-perceived character (extended grapheme
    /// cluster) stays when its first scalar is alphabetic or has a numeric type, or is ".", "_" or
    /// "-"; any other character, and any ill-formed UTF-8 sequence, becomes one "_".
    static std::string sanitizedEventName(std::string_view event);

private:
    template <typename... Fields>
    static std::array<const LogField*, sizeof...(Fields)> pointers(const Fields&... fields) {
        return {&fields...};
    }

    void write(LogLevel level, std::string_view event, std::span<const LogField* const> fields) const;

    std::shared_ptr<LogSink> sink_;
    std::string tag_;
};

} // namespace velmora
