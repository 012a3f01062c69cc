/*
 * Appends each log line to a mutex-guarded vector that can be copied out or emptied.
 */
#include "VelmoraCore/RecordingLogSink.h"

namespace velmora {

void RecordingLogSink::write(LogLevel level, std::string_view line) {
    std::string entry;
    entry.reserve(line.size() + 2);
    entry += rawValue(level);
    entry += ' ';
    entry += line;
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(entry));
}

std::vector<std::string> RecordingLogSink::lines() const {
    std::lock_guard guard(lock_);
    return lines_;
}

void RecordingLogSink::clear() {
    // Declared outside the inner scope, so the old strings are freed after the lock is released.
    std::vector<std::string> gone;
    {
        std::lock_guard guard(lock_);
        gone.swap(lines_);
    }
}

} // namespace velmora
