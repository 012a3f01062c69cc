#pragma once

// A loopback node in memory for the webcam's tests: it records every request and write, answers as
// the test scripts it, and lets the test run the reader thread's waits one at a time.

#include "VelmoraWebcam/LoopbackNode.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

class FakeLoopbackNode final : public LoopbackNode {
public:
    // What the test sees and scripts; it outlives the node, which the webcam owns.
    struct Script {
        std::mutex mutex;
        std::condition_variable changed;
        // Requests in order: "format 1920x1080", "on", "off", "subscribe".
        std::vector<std::string> requests;
        std::vector<std::vector<std::uint8_t>> writes;
        // How many writes `writes` keeps (the latest ones): a run of phone pictures is 4 MB each.
        std::size_t keptWrites = static_cast<std::size_t>(-1);
        // Every write: how many, and the byte count of each.
        std::size_t written = 0;
        std::vector<std::size_t> writeSizes;
        // Answers of the next event takes, in order: a reader count, or a negated error number.
        std::deque<long> events;
        // Failures to give: the format request fails for this size; stream off fails.
        std::string refusedFormat;
        bool refuseStreamOff = false;
        int refuseSubscribe = 0;
        // Waits the reader thread entered, and the time-out each one asked for (-1: none).
        std::vector<long> waitTimeouts;
        bool destroyed = false;
        int control[2] = {-1, -1};

        Script() {
            if (::pipe2(control, O_CLOEXEC) != 0) control[0] = control[1] = -1;
        }
        ~Script() {
            ::close(control[0]);
            ::close(control[1]);
        }

        // Ends the wait in progress (or the next one): 'e' an event is pending, 't' the time-out
        // passed, 'g' the device is gone.
        void send(char what) { [[maybe_unused]] auto n = ::write(control[1], &what, 1); }

        std::size_t waits() {
            std::lock_guard guard(mutex);
            return waitTimeouts.size();
        }
        std::size_t writeCount() {
            std::lock_guard guard(mutex);
            return written;
        }
        std::vector<std::uint8_t> lastWrite() {
            std::lock_guard guard(mutex);
            return writes.empty() ? std::vector<std::uint8_t>{} : writes.back();
        }
        std::vector<std::string> requestLog() {
            std::lock_guard guard(mutex);
            return requests;
        }
        // Waits (bounded) until the reader thread has entered its `count`th wait.
        bool awaitWaits(std::size_t count) {
            std::unique_lock guard(mutex);
            return changed.wait_for(guard, std::chrono::seconds(20),
                                    [&] { return waitTimeouts.size() >= count; });
        }
        // One pass of the reader loop: ends the current wait with `what` and waits until the loop is
        // back in its next wait.
        bool pass(char what) {
            const auto before = waits();
            send(what);
            return awaitWaits(before + 1);
        }
    };

    explicit FakeLoopbackNode(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~FakeLoopbackNode() override {
        std::lock_guard guard(script_->mutex);
        script_->destroyed = true;
    }

    int setYUYV(int width, int height) override {
        std::lock_guard guard(script_->mutex);
        const auto text = std::to_string(width) + "x" + std::to_string(height);
        script_->requests.push_back("format " + text);
        return text == script_->refusedFormat ? -EINVAL : 0;
    }
    int streamOn() override { return record("on", 0); }
    int streamOff() override { return record("off", script_->refuseStreamOff ? -EBUSY : 0); }
    int subscribeReaders() override { return record("subscribe", script_->refuseSubscribe); }
    int nextReaders(unsigned& readers) override {
        std::lock_guard guard(script_->mutex);
        if (script_->events.empty()) return 0;
        const long next = script_->events.front();
        script_->events.pop_front();
        if (next < 0) return static_cast<int>(next);
        readers = static_cast<unsigned>(next);
        return 1;
    }
    void write(std::span<const std::uint8_t> picture) override {
        std::lock_guard guard(script_->mutex);
        ++script_->written;
        script_->writeSizes.push_back(picture.size());
        if (script_->writes.size() >= script_->keptWrites && !script_->writes.empty())
            script_->writes.erase(script_->writes.begin());
        script_->writes.emplace_back(picture.begin(), picture.end());
        script_->changed.notify_all();
    }
    LoopbackWait wait(int wakeFd, std::optional<std::chrono::milliseconds> timeout) override {
        {
            std::lock_guard guard(script_->mutex);
            script_->waitTimeouts.push_back(timeout ? static_cast<long>(timeout->count()) : -1);
            script_->changed.notify_all();
        }
        // The time-out is the test's to give ('t'), so that no test depends on real time.
        pollfd entries[2] = {{script_->control[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(entries, 2, -1);
        LoopbackWait result;
        if (entries[1].revents) {
            result.woken = true;
            return result;
        }
        char what = 't';
        if (::read(script_->control[0], &what, 1) != 1) return result;
        result.event = what == 'e';
        result.gone = what == 'g';
        return result;
    }

private:
    int record(const char* request, int answer) {
        std::lock_guard guard(script_->mutex);
        script_->requests.push_back(request);
        return answer;
    }

    std::shared_ptr<Script> script_;
};

} // namespace velmora::test
