#pragma once

#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/MicPlayout.h"

#include <vector>

namespace velmora {

/// Turns one playout item into one frame of samples through the stream's decoder, fading in after
/// silence and out into silence so that starts and stops never click. A frame that fails to decode
/// is concealed instead. The fade scales the caller's samples in place.
class MicRenderer {
public:
    /// `fadeFrames` is limited to `frameSamples`.
    MicRenderer(int frameSamples, int channels, int fadeFrames);

    int fadeFrames() const { return fadeFrames_; }
    int frameSamples() const { return frameSamples_; }
    int channels() const { return channels_; }
    /// Whether the last rendered frame was sound rather than silence.
    bool audible() const { return audible_; }

    /// Appends the samples of one item to `out` (normally frameSamples * channels of them).
    void render(const MicPlayout& playout, MicDecoder& decoder, std::vector<float>& out);

private:
    void fadeIn(std::vector<float>& out, std::size_t start) const;
    void fadeOut(std::vector<float>& out, std::size_t start) const;

    int fadeFrames_;
    int frameSamples_;
    int channels_;
    bool audible_ = false;
};

} // namespace velmora
