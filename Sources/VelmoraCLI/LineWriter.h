#pragma once

#include <mutex>
#include <string_view>

namespace velmora {

/// Writes whole lines to a file descriptor: each line and its line feed in one locked write straight
/// to the descriptor (no buffered stream), so lines written from several threads never mix and each
/// is out before the call returns.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    /// Writes `line` and a line feed. Returns false when the descriptor no longer takes bytes.
    bool write(std::string_view line);

private:
    int fd_;
    std::mutex mutex_;
};

} // namespace velmora
