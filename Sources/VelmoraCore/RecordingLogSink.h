#pragma once

#include "VelmoraCore/LogSink.h"

#include <mutex>
#include <string>
#include <vector>

namespace velmora {

/// Keeps every line in memory, as the level letter, a space and the line, for inspection.
class RecordingLogSink final : public LogSink {
public:
    RecordingLogSink() = default;

    void write(LogLevel level, std::string_view line) override;
    /// A copy of the recorded lines in the order they were written.
    std::vector<std::string> lines() const;
    /// Lets go of the lines recorded so far (a long run that is measured keeps nothing of its own).
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace velmora
