#pragma once

#include "VelmoraCore/RedactingLogger.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmora {

/// The line shell's standard output. Lines are queued and written by a thread of its own, so a
/// reader that stops reading (a full pipe, a suspended terminal) stalls only that thread: the shell
/// goes on answering commands. Each line goes out whole, its line feed with it, in the order queued.
///
/// Bounds: the queue holds at most `maxLines` lines and `maxBytes` bytes (counted before escaping);
/// beyond that the oldest lines are dropped, and a run of drops is logged twice, when it starts
/// ("output.behind") and with its count once the reader has caught up or the output ends
/// ("output.dropped"). A single line larger than `maxBytes` still enters an empty queue. A text
/// queued with `text` is held as it came and escaped (`TerminalText::escapedInPieces`) piece by piece
/// while it is written, so writing it costs one piece, never an escaped copy of the whole. Once a
/// burst has freed `trimAfterBytes` or more, the writer hands the allocator's free pages back to
/// the system when its queue runs empty.
///
/// Threading: `line` and `text` may be called from any thread and never block on the descriptor.
/// The destructor waits until everything queued is written (or the descriptor fails).
class ShellOutput {
public:
    struct Limits {
        std::size_t maxLines = 4096;
        std::size_t maxBytes = std::size_t{32} << 20;
        std::size_t trimAfterBytes = std::size_t{64} << 20;
    };

    ShellOutput(int fd, RedactingLogger log);
    ShellOutput(int fd, RedactingLogger log, Limits limits);
    ~ShellOutput();
    ShellOutput(const ShellOutput&) = delete;
    ShellOutput& operator=(const ShellOutput&) = delete;

    /// Queues `line` as it is (it must already be safe to print).
    void line(std::string line);
    /// Queues `prefix` followed by `text` made safe to print (`TerminalText::escaped`).
    void text(std::string prefix, std::string text);

    /// Lines dropped so far.
    std::uint64_t dropped() const;

private:
    struct Entry {
        std::string prefix;
        std::string text;
        bool escape = false;
        std::size_t bytes() const { return prefix.size() + text.size(); }
    };

    void enqueue(Entry entry);
    void run();
    bool write(const Entry& entry);
    bool writeAll(std::string_view bytes);

    const int fd_;
    const RedactingLogger log_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t reported_ = 0; // drops an "output.dropped" line has counted
    bool behind_ = false;
    std::size_t freed_ = 0; // bytes let go of since the last trim
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace velmora
