#pragma once

// What a test reads back from pw-record: the mono 32-bit float WAV file it writes, and when each
// part of that file was written (from which the time its first sample reached the recorder follows).

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

/// A mono 32-bit float WAV file as pw-record writes it: where its samples start, and the samples.
struct Wav {
    std::size_t dataOffset = 0;
    std::vector<float> samples;

    static std::optional<Wav> read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
            return std::nullopt;
        const auto u32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            std::memcpy(&v, bytes.data() + at, 4);
            return v;
        };
        bool floatMono = false;
        for (std::size_t at = 12; at + 8 <= bytes.size();) {
            const auto id = bytes.substr(at, 4);
            const std::size_t size = u32(at + 4);
            if (id == "fmt " && at + 24 <= bytes.size()) {
                std::uint16_t format = 0, channels = 0;
                std::memcpy(&format, bytes.data() + at + 8, 2);
                std::memcpy(&channels, bytes.data() + at + 10, 2);
                floatMono = (format == 3 || format == 0xFFFE) && channels == 1 && u32(at + 12) == 48'000;
            } else if (id == "data") {
                if (!floatMono) return std::nullopt;
                Wav wav;
                wav.dataOffset = at + 8;
                // An unfinished header says 0 or too much: the file's end bounds the samples.
                const auto available = bytes.size() - wav.dataOffset;
                const auto length = size == 0 || size > available ? available : size;
                wav.samples.resize(length / 4);
                std::memcpy(wav.samples.data(), bytes.data() + wav.dataOffset, wav.samples.size() * 4);
                return wav;
            }
            at += 8 + size + (size & 1);
        }
        return std::nullopt;
    }
};

/// Watches a file grow and keeps (steady time, size) whenever its size changes: when pw-record
/// wrote each part of it. Woken by the kernel's notice of each write to the file's folder, so every
/// write is seen, however busy the machine.
class GrowthWatch {
public:
    /// `now` gives the time in nanoseconds (the steady clock's count, say).
    GrowthWatch(std::filesystem::path file, std::function<double()> now)
        : file_(std::move(file)), now_(std::move(now)) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (watch_ < 0 || wake_ < 0 ||
            ::inotify_add_watch(watch_, file_.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) <
                0)
            throw std::system_error(errno, std::generic_category(),
                                    "watching " + file_.parent_path().string());
        thread_ = std::thread([this] {
            off_t last = -1;
            const auto look = [&] {
                struct stat st {};
                if (::stat(file_.c_str(), &st) == 0 && st.st_size != last) {
                    last = st.st_size;
                    std::lock_guard lock(mutex_);
                    seen_.emplace_back(now_(), static_cast<double>(st.st_size));
                }
            };
            look(); // the file may be there already
            for (;;) {
                pollfd ready[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
                if (::poll(ready, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (ready[1].revents != 0) break;
                char notices[4096];
                while (::read(watch_, notices, sizeof notices) > 0) {
                }
                look();
            }
            timespec used{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            cpuSeconds_ = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
        });
    }
    ~GrowthWatch() { finish(); }
    void finish() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        for (int fd : {watch_, wake_})
            if (fd >= 0) ::close(fd);
        watch_ = wake_ = -1;
    }
    /// The CPU time the watching thread took (once finished), for a benchmark to leave out.
    double cpuSeconds() const { return cpuSeconds_; }
    /// When the first sample reached the file: the earliest (time − duration of what was written by
    /// then) over every observation; late observations only push it later.
    std::optional<double> firstSampleNanos(std::size_t dataOffset) const {
        std::lock_guard lock(mutex_);
        std::optional<double> best;
        for (const auto& [at, size] : seen_) {
            if (size <= static_cast<double>(dataOffset)) continue;
            const double frames = (size - static_cast<double>(dataOffset)) / 4;
            const double start = at - frames * 1e9 / 48'000;
            if (!best || start < *best) best = start;
        }
        return best;
    }

private:
    std::filesystem::path file_;
    std::function<double()> now_;
    int watch_ = -1; // inotify on the file's folder
    int wake_ = -1;  // eventfd that ends the watch
    std::atomic<double> cpuSeconds_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<double, double>> seen_;
    std::thread thread_;
};

} // namespace velmora::test
