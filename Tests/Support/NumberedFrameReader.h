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
#include <set>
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

    /// The decoder factory `inner`, its answers watched: the units it answers without a picture to
    /// show (decoded only for their references, or stale when their picture came out because later
    /// units were waiting: a decoder behind real time) are recorded, so that completeness can tell a
    /// frame lost on the way from one the decoder rightly skipped on a slow machine.
    VideoDecoderFactory watching(VideoDecoderFactory inner) {
        return
            [skipped = skipped_, inner = std::move(inner)](CodecKind codec, VideoDecoderCallbacks callbacks) {
                callbacks.frame = [skipped, frame = std::move(callbacks.frame)](DecodedFrame decoded) {
                    if (!decoded.presentable) skipped->add(decoded.frameID);
                    frame(std::move(decoded));
                };
                return inner(codec, std::move(callbacks));
            };
    }
    /// The frames a watched decoder answered without a picture to show.
    std::vector<std::uint32_t> skipped() const { return skipped_->all(); }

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
    // Shared with the watched decoders' callbacks, which may outlive the reader.
    struct Skipped {
        void add(std::uint32_t frameID) {
            std::lock_guard lock(mutex);
            ids.push_back(frameID);
        }
        std::vector<std::uint32_t> all() const {
            std::lock_guard lock(mutex);
            return ids;
        }
        mutable std::mutex mutex;
        std::vector<std::uint32_t> ids;
    };

    std::shared_ptr<Skipped> skipped_ = std::make_shared<Skipped>();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> presented_;
};

/// Checks what was shown: every picture carries the number of its own frame, numbers only grow, and
/// at least `share` of the frames between the first and the last shown reached the decoder and were
/// answered: shown, or skipped by a watched decoder as stale (see `watching`), which a machine's
/// speed decides, not the receive path. The share is left to the plain build: under a sanitizer the
/// realtime queue itself falls behind and datagrams are lost on the way, which measures the
/// sanitizer; there the test is reported as skipped, with that reason.
inline void expectInOrderAndComplete(const SimulatedPhoneVideo& video, const NumberedFrameReader& reader,
                                     double share) {
    const auto shown = reader.shown();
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
    const auto first = *shown.front().number, final = *shown.back().number;
    std::set<std::uint32_t> answered;
    for (const auto& s : shown)
        answered.insert(*s.number);
    std::size_t skipped = 0;
    for (const auto id : reader.skipped()) {
        const auto number = video.numberOf(id);
        if (number >= first && number <= final && answered.insert(number).second) ++skipped;
    }
    const auto span = final - first + 1;
    EXPECT_GE(static_cast<double>(answered.size()), share * span)
        << shown.size() << " shown and " << skipped << " skipped as stale of " << span << " frames";
}

} // namespace velmora::test
