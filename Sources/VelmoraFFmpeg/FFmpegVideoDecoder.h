#pragma once

#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct AVCodecContext;
struct AVBufferRef;
struct AVPacket;
struct AVFrame;

namespace velmora {

/// The H.264 and HEVC decoder of the receive pipelines, over libavcodec, on a serial queue of its
/// own ("app.velmora.ffmpeg-decode"). Tuned for latency: low-delay decoding with slice threads, minor
/// bitstream errors fail the unit (and so ask for a refresh) rather than being concealed, and a
/// picture with more units already waiting behind it is decoded but not delivered, so a decoder that
/// falls behind catches up to the newest unit. It tries VAAPI when asked to and decodes in software
/// when no device can be set up.
///
/// Every unit passed to `decode` is answered exactly once, in order, on the decoder's queue: a frame
/// (presentable with an `FFmpegPicture`, or not presentable without one) or an error. A decoder that
/// could not be opened answers every unit with an error. Releasing the last reference ends the
/// decoder after its queued work (the queued work holds it).
class FFmpegVideoDecoder final : public VideoDecoding,
                                 public std::enable_shared_from_this<FFmpegVideoDecoder> {
public:
    /// The factory a program with video output passes to the desktop client (its platform's
    /// `videoDecoder`): decoders that try VAAPI first.
    static VideoDecoderFactory make();

    /// Opens the decoder on the calling thread.
    static std::shared_ptr<FFmpegVideoDecoder> create(CodecKind codec, VideoDecoderCallbacks callbacks,
                                                      bool hardware);
    ~FFmpegVideoDecoder() override;
    FFmpegVideoDecoder(const FFmpegVideoDecoder&) = delete;
    FFmpegVideoDecoder& operator=(const FFmpegVideoDecoder&) = delete;

    /// Returns at once; the unit is decoded on the decoder's queue.
    void decode(AccessUnit unit) override;
    /// On the queue: flushes FFmpeg's buffers and forgets the units not yet answered (a late picture
    /// of one of them is discarded).
    void reset() override;

    /// Blocks until everything queued before the call has run. Not from the decoder's queue.
    void waitForDecodes();
    /// Holds back queued work until `resume` (a pause of the queue); the current unit finishes first.
    void suspend();
    void resume();

    /// Whether the decoder opened (false: every unit is answered with an error).
    bool isOpen() const { return context_ != nullptr; }
    /// True once a hardware picture has been downloaded. Any thread.
    bool usesHardware() const { return usesHardware_.load(); }

    /// What libavcodec reports about its build.
    static std::string configuration();
    static std::string licence();

private:
    FFmpegVideoDecoder(CodecKind codec, VideoDecoderCallbacks callbacks, bool hardware);
    void open();
    void decodeOnQueue(const AccessUnit& unit);
    void receiveFrames();
    std::shared_ptr<const VideoPicture> toPicture();

    struct Pending {
        std::int64_t frameID;
        std::uint64_t captureUs;
        bool presentable;
    };

    const CodecKind codec_;
    const VideoDecoderCallbacks callbacks_;
    const bool hardware_;
    // Everything below except the waiting count, the gate and the hardware flag belongs to the queue.
    AVCodecContext* context_ = nullptr;
    AVBufferRef* device_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<Pending> pending_; // a few entries at most: a linear search beats a hash
    std::mutex waitingLock_;
    std::int64_t waiting_ = 0;
    std::atomic<bool> usesHardware_{false};
    std::mutex gateLock_;
    std::condition_variable gateOpened_;
    int suspended_ = 0;
    RealtimeQueue work_{"app.velmora.ffmpeg-decode"}; // last: its thread stops before the rest goes
};

} // namespace velmora
