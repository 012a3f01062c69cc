/*
 * Turns one packet of 16-bit samples into floats and hands them to the concealer, which appends
 * them to the output and remembers them for a later loss.
 */
#include "FeatureMicrophone/PcmMicDecoder.h"

#include <cstdint>

namespace velmora {

PcmMicDecoder::PcmMicDecoder(int frameSamples, int channels)
    : frameSamples_(frameSamples), channels_(channels), frames_(frameSamples, channels) {
    samples_.reserve(static_cast<std::size_t>(frames_.count()));
}

bool PcmMicDecoder::decode(ByteView payload, std::vector<float>& out) {
    if (payload.size() != static_cast<std::size_t>(frames_.count()) * 2) return false;
    samples_.clear();
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        // Bytes 00 80 combine to 0x8000; the signed cast makes that -32768, and the scale -1.0.
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[i] | payload[i + 1] << 8));
        samples_.push_back(static_cast<float>(value) * (1.0f / 32768.0f));
    }
    frames_.append(samples_, out);
    return true;
}

} // namespace velmora
