#pragma once

#include "VelmoraCore/RedactingLogger.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace velmora {

/// One log line that someone outside can make this process write once per message or datagram (a
/// phone flooding a queue, a host on the network sending junk), written as a line for the first
/// occurrence and then at most one line per interval, which carries "suppressed" = the number of
/// occurrences not written since the line before. The count is written with the first occurrence
/// after an interval has passed, so a burst that stops leaves its last count unwritten until the
/// next one (`suppressed()` tells it); no timer runs for it.
///
/// Time comes from the clock given (monotonic nanoseconds); a clock that goes back starts a new
/// interval. One object per kind of line: each call site keeps its own. Any thread; the line is
/// written outside the lock. Fields are built by the caller, so a hot path that must not allocate
/// asks `admit()` first.
class RateLimitedLog {
public:
    /// Monotonic nanoseconds from an arbitrary origin.
    using Clock = std::function<std::uint64_t()>;
    static constexpr std::chrono::nanoseconds defaultInterval = std::chrono::seconds(10);

    RateLimitedLog(RedactingLogger log, Clock monotonicNanos,
                   std::chrono::nanoseconds interval = defaultInterval);

    /// Counts one occurrence. Returns the number of occurrences suppressed before it when its line
    /// is to be written now, or -1 when it is only counted.
    std::int64_t admit();

    template <std::same_as<LogField>... Fields>
    void debug(std::string_view event, const Fields&... fields) {
        write(LogLevel::debug, event, fields...);
    }
    template <std::same_as<LogField>... Fields>
    void info(std::string_view event, const Fields&... fields) {
        write(LogLevel::info, event, fields...);
    }
    template <std::same_as<LogField>... Fields>
    void warn(std::string_view event, const Fields&... fields) {
        write(LogLevel::warn, event, fields...);
    }

    /// Occurrences counted and not written so far.
    std::uint64_t suppressed() const;
    const RedactingLogger& logger() const { return log_; }

private:
    template <typename... Fields>
    void write(LogLevel level, std::string_view event, const Fields&... fields) {
        const auto before = admit();
        if (before < 0) return;
        if (before == 0) {
            emit(level, event, fields...);
        } else {
            emit(level, event, fields..., LogField::count("suppressed", before));
        }
    }

    template <typename... Fields>
    void emit(LogLevel level, std::string_view event, const Fields&... fields) const {
        switch (level) {
        case LogLevel::debug:
            log_.debug(event, fields...);
            break;
        case LogLevel::info:
            log_.info(event, fields...);
            break;
        case LogLevel::warn:
            log_.warn(event, fields...);
            break;
        case LogLevel::error:
            log_.error(event, fields...);
            break;
        }
    }

    const RedactingLogger log_;
    const Clock now_;
    const std::uint64_t interval_;
    mutable std::mutex mutex_;
    bool started_ = false;         // under mutex_
    std::uint64_t lineAt_ = 0;     // under mutex_: when the last line was written
    std::uint64_t suppressed_ = 0; // under mutex_
};

} // namespace velmora
