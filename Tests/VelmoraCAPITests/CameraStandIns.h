/*
 * At its centre is a mutex-guarded fan-out: asking a device for reader updates registers a new
 * stream, and a later push reaches each stream registered so far. A push made before a stream is
 * requested is not replayed, so a test must have the library subscribed first. The webcam also
 * keeps a summary of the placeholder images it is given, and both devices latch a flag on close.
 */
#pragma once

// Stand-ins for the virtual webcam and microphone a handle opens: they record what the library does
// with them, and the test plays their readers.

#include "VelmoraCAPI/CAPIDevices.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmora::testing {

// Values pushed by the test into every stream the device handed out.
template <class T>
class Pushed {
public:
    // The first value is yielded before the continuation is registered, so a concurrent push
    // cannot overtake it. The move is explicit because a structured binding is not moved
    // implicitly on return.
    AsyncStream<T> stream(T first) {
        auto [stream, continuation] = AsyncStream<T>::make();
        continuation.yield(first);
        std::lock_guard lock(mutex_);
        continuations_.push_back(continuation);
        return std::move(stream);
    }
    void push(T value) {
        std::lock_guard lock(mutex_);
        for (const auto& continuation : continuations_)
            continuation.yield(value);
    }

private:
    std::mutex mutex_;
    std::vector<typename AsyncStream<T>::Continuation> continuations_;
};

class StandInWebcam final : public WebcamOutput {
public:
    struct Picture {
        CameraPlaceholder kind;
        std::size_t bytes;
        int width, height, stride;
        std::uint8_t last;
    };
    void submit(DecodedFrame) override {}
    AsyncStream<int> readerUpdates() override { return readers.stream(0); }
    void setPlaceholder(CameraPlaceholder) override {}
    void setOrientation(CameraOrientation) override {}
    // Keeps the size and last byte instead of the span, which does not own its pixels. Needs at
    // least one byte, since back() reads it.
    void setPlaceholderImage(CameraPlaceholder kind, std::span<const std::uint8_t> rgba, int width,
                             int height, int stride) override {
        std::lock_guard lock(mutex);
        pictures.push_back({kind, rgba.size(), width, height, stride, rgba.back()});
    }
    void close() override { closed = true; }

    Pushed<int> readers;
    std::mutex mutex;
    // Guarded by mutex, which a test must also hold while reading it.
    std::vector<Picture> pictures;
    std::atomic<bool> closed{false};
};

class SilentOutput final : public MicOutput {
public:
    int queuedFrames() const override { return 0; }
    // Accepts the whole span at once; with one channel, 480 samples are also 480 frames.
    int write(std::span<const float> samples) override { return static_cast<int>(samples.size()); }
    int readerIOFrames() const override { return 0; }
    int channels() const override { return 1; }
};

class StandInMicrophone final : public MicrophoneOutput {
public:
    std::shared_ptr<MicOutput> output() override { return output_; }
    AsyncStream<bool> readingUpdates() override { return reading.stream(false); }
    void close() override { closed = true; }

    Pushed<bool> reading;
    std::atomic<bool> closed{false};

private:
    std::shared_ptr<MicOutput> output_ = std::make_shared<SilentOutput>();
};

} // namespace velmora::testing
