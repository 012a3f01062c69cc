#pragma once

#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/RepeatConcealer.h"

namespace velmora {

/// Decodes 16-bit little-endian PCM: a packet is exactly frameSamples * channels samples; each value
/// v becomes v / 32768. Concealment repeats the last frame at falling gain.
class PcmMicDecoder final : public MicDecoder {
public:
    PcmMicDecoder(int frameSamples, int channels);

    int frameSamples() const override { return frameSamples_; }
    int channels() const override { return channels_; }
    bool decode(ByteView payload, std::vector<float>& out) override;
    void conceal(std::vector<float>& out) override { frames_.conceal(out); }
    void reset() override { frames_.reset(); }

private:
    int frameSamples_;
    int channels_;
    RepeatConcealer frames_;
    std::vector<float> samples_;
};

} // namespace velmora
