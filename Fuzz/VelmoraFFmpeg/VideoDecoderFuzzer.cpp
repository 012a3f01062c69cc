// Malformed access units through the FFmpeg video decoder: the first byte picks the codec, the rest
// is a list of units, each behind a 2-byte length. Every unit must be answered exactly once, in
// order, and nothing may crash.

#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include <atomic>
#include <mutex>
#include <vector>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto codec = data[0] & 1 ? CodecKind::hevc : CodecKind::h264;
    std::mutex mutex;
    std::vector<std::uint32_t> answered;
    auto note = [&](std::uint32_t id) {
        std::lock_guard lock(mutex);
        answered.push_back(id);
    };
    auto decoder = FFmpegVideoDecoder::create(
        codec, {.frame = [&](DecodedFrame frame) { note(frame.frameID); }, .error = note}, false);
    std::uint32_t units = 0;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t length = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        AccessUnit unit;
        unit.frameID = units++;
        unit.data.assign(data + at + 2, data + at + 2 + length);
        unit.presentable = (unit.frameID % 3) != 2;
        at += 2 + length;
        decoder->decode(std::move(unit));
        if (units % 4 == 0) decoder->reset();
    }
    decoder->waitForDecodes();
    std::lock_guard lock(mutex);
    if (answered.size() != units) __builtin_trap();
    for (std::uint32_t i = 0; i < units; ++i)
        if (answered[i] != i) __builtin_trap();
    return 0;
}
