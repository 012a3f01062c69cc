// The Opus microphone decoder over arbitrary packets. Input: one byte choosing the channel count
// (bit 0: stereo), then packets, each a one-byte length and that many bytes; a length byte of 0 asks
// for a concealment instead, 255 for a reset. Every call appends exactly one frame (480 sample
// frames) of finite samples, or nothing when decode refuses the packet.

#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int channels = (data[0] & 1) ? 2 : 1;
    static auto mono = velmora::FFmpegOpusDecoder::make(1);
    static auto stereo = velmora::FFmpegOpusDecoder::make(2);
    auto& decoder = channels == 1 ? *mono : *stereo;
    decoder.reset();
    const std::size_t frame = 480u * static_cast<std::size_t>(channels);
    std::vector<float> out;
    out.reserve(frame * 4);
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = data[at++];
        out.clear();
        if (length == 0) {
            decoder.conceal(out);
            if (out.size() != frame) __builtin_trap();
        } else if (length == 255) {
            decoder.reset();
        } else {
            const std::size_t n = std::min(length, size - at);
            const bool decoded = decoder.decode(velmora::ByteView(data + at, n), out);
            at += n;
            if (out.size() != (decoded ? frame : 0)) __builtin_trap();
        }
        for (const float sample : out)
            if (!std::isfinite(sample)) __builtin_trap();
    }
    return 0;
}
