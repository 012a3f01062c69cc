#include "VelmoraCLI/ShellOutput.h"

#include "VelmoraDesktop/TerminalText.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// Bytes of a text escaped at a time: a piece escaped is at most four times this.
constexpr std::size_t pieceBytes = 64 * 1024;

} // namespace

ShellOutput::ShellOutput(int fd, RedactingLogger log) : ShellOutput(fd, std::move(log), Limits{}) {}

ShellOutput::ShellOutput(int fd, RedactingLogger log, Limits limits)
    : fd_(fd), log_(std::move(log)), limits_(limits), writer_([this] { run(); }) {}

ShellOutput::~ShellOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void ShellOutput::line(std::string line) {
    enqueue(Entry{std::move(line), {}, false});
}

void ShellOutput::text(std::string prefix, std::string text) {
    enqueue(Entry{std::move(prefix), std::move(text), true});
}

std::uint64_t ShellOutput::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void ShellOutput::enqueue(Entry entry) {
    // Dropped lines are freed outside the lock: a large one takes a moment to give back.
    std::vector<Entry> gone;
    bool startsRun = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t bytes = entry.bytes();
        while (!queue_.empty() &&
               (queue_.size() >= limits_.maxLines || queuedBytes_ + bytes > limits_.maxBytes)) {
            queuedBytes_ -= queue_.front().bytes();
            freed_ += queue_.front().bytes();
            gone.push_back(std::move(queue_.front()));
            queue_.pop_front();
            ++dropped_;
        }
        if (!gone.empty() && !std::exchange(behind_, true)) startsRun = true;
        queuedBytes_ += bytes;
        queue_.push_back(std::move(entry));
    }
    wake_.notify_one();
    if (startsRun) log_.warn("output.behind");
}

void ShellOutput::run() {
    bool broken = false;
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            if (queue_.empty()) {
                // Caught up: the run of drops is counted, and a burst's memory given back.
                const std::uint64_t unreported = dropped_ - reported_;
                reported_ = dropped_;
                behind_ = false;
                const bool trim = freed_ >= limits_.trimAfterBytes;
                if (trim) freed_ = 0;
                if (unreported > 0 || trim) {
                    lock.unlock();
                    if (unreported > 0) log_.warn("output.dropped", LogField::count("lines", unreported));
                    if (trim) (void)::malloc_trim(0);
                    continue;
                }
                if (stopping_) return;
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                continue;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= entry.bytes();
            freed_ += entry.bytes();
        }
        // Once the descriptor has failed nothing more can be written: what is queued is let go.
        if (!broken && !write(entry)) {
            broken = true;
            log_.warn("output.closed", LogField::id("errno", errno));
        }
    }
}

bool ShellOutput::write(const Entry& entry) {
    if (!entry.escape) {
        // A short line and its line feed in one write.
        std::string whole;
        whole.reserve(entry.prefix.size() + 1);
        whole.append(entry.prefix).push_back('\n');
        return writeAll(whole);
    }
    if (!writeAll(entry.prefix)) return false;
    if (!TerminalText::escapedInPieces(entry.text, pieceBytes,
                                       [this](std::string_view piece) { return writeAll(piece); }))
        return false;
    return writeAll("\n");
}

bool ShellOutput::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace velmora
