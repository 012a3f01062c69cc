#pragma once

// A presenter for end-to-end video tests: reads the frame number TestVideoEncoder drew into every
// decoded picture, and checks what was shown against the simulated phone's video. Header-only:
// suites that use it link VelmoraFFmpeg (the pictures are FFmpeg's).

#include "Support/Sanitizer.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/TestVideoEncoder.h"

#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::test {

/// The system clock's monotonic time in microseconds, the time base the video features run on.
inline std::uint64_t monotonicMicros() {
    static const SystemClock clock;
    return clock.monotonicMicros();
}

/// Reads the drawn number and the size of every delivered picture, and reports the presentation back
/// to whoever it serves.
class NumberedFrameReader final : public FramePresenting {
public:
    struct Shown {
        std::uint32_t frameID;
        std::optional<std::uint32_t> number;
        int width = 0;
        int height = 0;
    };

    void submit(DecodedFrame frame) override {
        Shown shown{frame.frameID, std::nullopt};
        if (const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get())) {
            const auto planes = picture->planes();
            shown.number = TestVideoEncoder::readNumber(planes[0].base, planes[0].stride, picture->width(),
                                                        picture->height());
            shown.width = picture->width();
            shown.height = picture->height();
        }
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(shown);
        }
        changed_.notify_all();
        if (presented_) presented_(frame.frameID, frame.captureUs, monotonicMicros());
    }

    void reportTo(std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> presented) {
        presented_ = std::move(presented);
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return shown_.size();
    }
    bool waitFor(std::size_t frames, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return shown_.size() >= frames; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> presented_;
};

/// Checks what was shown: every picture carries the number of its own frame, numbers only grow, and
/// at least `share` of the frames between the first and the last shown were shown. The share is left
/// to the plain build: under a sanitizer decoding falls behind real time, and the presenter then
/// rightly drops pictures that are already stale, which measures the sanitizer, not the recovery;
/// there the test is reported as skipped, with that reason.
inline void expectInOrderAndComplete(const SimulatedPhoneVideo& video,
                                     const std::vector<NumberedFrameReader::Shown>& shown, double share) {
    ASSERT_FALSE(shown.empty());
    std::optional<std::uint32_t> last;
    for (const auto& s : shown) {
        ASSERT_TRUE(s.number) << "unreadable picture of frame " << s.frameID;
        EXPECT_EQ(*s.number, video.numberOf(s.frameID));
        if (last) {
            EXPECT_GT(*s.number, *last);
        }
        last = s.number;
    }
    if (underSanitizer)
        GTEST_SKIP() << "under a sanitizer decoding falls behind real time: the share of frames shown is "
                        "checked in the plain build";
    const auto span = *shown.back().number - *shown.front().number + 1;
    EXPECT_GE(static_cast<double>(shown.size()), share * span)
        << shown.size() << " of " << span << " frames shown";
}

} // namespace velmora::test
