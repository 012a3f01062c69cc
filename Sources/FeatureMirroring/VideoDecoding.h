#pragma once

// The two seams that keep the video receive path free of any particular decoder or display: a
// decoder is fed whole access units and answers through callbacks; a presenter takes the decoded
// frames that are meant to be shown.

#include "FeatureMirroring/AccessUnit.h"
#include "VelmoraProtocol/MirroringMessages.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

/// A decoded picture, owned by reference count. What it holds is the decoder's business (the FFmpeg
/// decoder hands out `FFmpegPicture`); whoever keeps a frame keeps its picture alive.
class VideoPicture {
public:
    virtual ~VideoPicture() = default;
};

/// One decoder answer for one access unit.
struct DecodedFrame {
    /// The picture; none when the unit was decoded but not turned into a picture.
    std::shared_ptr<const VideoPicture> pixelBuffer;
    std::uint32_t frameID = 0;
    /// The phone's capture time of the unit, microseconds of the phone's clock.
    std::uint64_t captureUs = 0;
    /// True only for a frame whose picture is meant to be shown.
    bool presentable = false;
};

/// Where a decoder sends its answers. Both may be called from any thread (in practice the decoder's
/// own queue), concurrently with the user's thread.
struct VideoDecoderCallbacks {
    /// Once per access unit that produced a decoded frame.
    std::function<void(DecodedFrame)> frame;
    /// Once per access unit that failed to decode, with its frame identifier.
    std::function<void(std::uint32_t frameID)> error;
};

/// A video decoder as the receive pipeline uses it. Units are passed in frame order from one thread;
/// `decode` returns at once and the answer comes later through the callbacks: a working decoder
/// answers every unit exactly once, in unit order (a frame, possibly not presentable and without a
/// picture, or an error). A user must not rely on answers to make progress (the do-nothing decoder
/// gives none). `reset` drops every decoding state: units passed after it decode from a clean start,
/// units passed before it may still be answered. Releasing the last reference ends the decoder after
/// the work it has queued.
class VideoDecoding {
public:
    virtual ~VideoDecoding() = default;
    virtual void decode(AccessUnit unit) = 0;
    virtual void reset() = 0;
};

/// Makes the decoder for a codec, answering through the given callbacks.
using VideoDecoderFactory =
    std::function<std::shared_ptr<VideoDecoding>(CodecKind codec, VideoDecoderCallbacks callbacks)>;

/// The sink of presentable decoded frames (the host's frame callback, the webcam, a test recorder).
/// `submit` may be called from the decoder's thread.
class FramePresenting {
public:
    virtual ~FramePresenting() = default;
    virtual void submit(DecodedFrame frame) = 0;
};

/// A decoder that accepts every unit and never answers: what a client without video output uses.
/// The program that has video output passes its decoder's factory where it is assembled (the
/// desktop client's platform); a feature given no factory makes these.
class NoVideoDecoder final : public VideoDecoding {
public:
    void decode(AccessUnit) override {}
    void reset() override {}
    /// Makes a `NoVideoDecoder` for every stream.
    static VideoDecoderFactory factory();
};

} // namespace velmora
