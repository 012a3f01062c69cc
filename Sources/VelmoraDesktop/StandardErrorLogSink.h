#pragma once

#include "VelmoraCore/LogSink.h"

namespace velmora {

/// Writes each log line to standard error as the level letter, a blank, the line and a line feed,
/// in one write, so lines from different threads never mix.
class StandardErrorLogSink final : public LogSink {
public:
    void write(LogLevel level, std::string_view line) override;
};

} // namespace velmora
