#pragma once

#include "VelmoraCore/Bytes.h"

#include <functional>
#include <memory>
#include <vector>

namespace velmora {

struct MicStreamInfo;

/// The microphone decoder seam: one encoded packet in, exactly one frame of 32-bit float samples
/// (interleaved by channel) appended to the caller's array out; concealment audio when a frame is
/// missing. Used by one thread at a time (the realtime queue that runs the pipeline). Each call
/// appends within the room the caller reserved for one frame, so a running stream does not
/// allocate.
class MicDecoder {
public:
    virtual ~MicDecoder() = default;

    /// Sample frames per audio frame.
    virtual int frameSamples() const = 0;
    virtual int channels() const = 0;
    /// Decodes one packet and appends one frame; false, appending nothing, when the packet cannot
    /// be decoded.
    virtual bool decode(ByteView payload, std::vector<float>& out) = 0;
    /// Appends one frame of concealment audio.
    virtual void conceal(std::vector<float>& out) = 0;
    /// Forgets the decoder's history (the renderer calls it when it fades into silence).
    virtual void reset() = 0;
};

/// Makes the decoder of a confirmed stream; none when the codec cannot be played (the feature then
/// tells the phone to stop). Called on the microphone feature's actor.
using MicDecoderFactory = std::function<std::unique_ptr<MicDecoder>(const MicStreamInfo& info)>;

} // namespace velmora
