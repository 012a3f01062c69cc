// The microphone's receiver over whatever the phone sends, through the pipeline into the shared ring.
// Input: one byte choosing the stream (bit 0: Opus rather than PCM, bit 1: stereo stream, bit 2:
// stereo ring, bit 3: the reader takes 1,024 frames rather than 480), then operations, each one
// byte:
//   op & 3 == 0: a datagram follows (a two-byte big-endian length, then that many bytes), handed to
//                the receiver as an audio frame, or with op bit 2 as a clock-sync reply;
//   op & 3 == 1: time moves on by (op >> 2) milliseconds and the receiver pumps;
//   op & 3 == 2: the reader reads one period (op bit 2 first restarts reading);
//   op & 3 == 3: with op bit 2 the minimum delay becomes op >> 5; otherwise the video latency
//                becomes (op >> 3) * 10 ms, lip sync wanted.
// Checked: the jitter buffer stays within its cap, what the reader gets is finite, and from PCM it
// stays within the range the resampler's spline can reach.

#include "FeatureMicrophone/MicReceiver.h"
#include "FeatureMicrophone/PcmMicDecoder.h"
#include "FeatureMicrophone/SharedMicRing.h"
#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"
#include "VelmoraProtocol/AudioFrame.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    const bool opus = data[0] & 1;
    const int channels = (data[0] & 2) ? 2 : 1;
    const std::uint32_t ringChannels = (data[0] & 4) ? 2 : 1;
    const std::uint32_t quantum = (data[0] & 8) ? 1024 : 480;

    const auto ringSize = vl_mic_ring_size(2048, ringChannels);
    alignas(128) static unsigned char block[2048 * 2 * 4 + 384];
    if (!vl_mic_ring_format(block, ringSize, 2048, ringChannels, 48'000)) __builtin_trap();
    vl_mic_ring reader{};
    if (!vl_mic_ring_attach(&reader, block, ringSize)) __builtin_trap();
    auto output = SharedMicRing::attach(block, ringSize);

    std::unique_ptr<MicDecoder> decoder;
    if (opus)
        decoder = FFmpegOpusDecoder::make(channels);
    else
        decoder = std::make_unique<PcmMicDecoder>(480, channels);
    if (!decoder) __builtin_trap();
    MicStreamInfo info;
    info.codec = opus ? MicCodec::opus : MicCodec::pcm;
    info.sampleRate = 48'000;
    info.channels = static_cast<std::uint32_t>(channels);
    info.frameSamples = 480;
    std::uint64_t now = 0;
    MicReceiver receiver(info, std::move(decoder), std::shared_ptr<MicOutput>(std::move(output)),
                         [&now] { return now; });

    std::vector<float> read(std::size_t{quantum} * ringChannels);
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        switch (op & 3) {
        case 0: {
            if (size - at < 2) return 0;
            const std::size_t length = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
            receiver.receive(op & 4 ? RtType::clockSyncPong : RtType::audioFrame,
                             ByteView(data + at + 2, length));
            at += 2 + length;
            break;
        }
        case 1:
            now += static_cast<std::uint64_t>(op >> 2) * 1'000'000;
            receiver.pump();
            break;
        case 2:
            if (op & 4) vl_mic_ring_set_reading(&reader, false);
            if (op & 4 || !vl_mic_ring_is_reading(&reader)) vl_mic_ring_set_reading(&reader, true);
            vl_mic_ring_set_io_frames(&reader, quantum);
            vl_mic_ring_read(&reader, read.data(), quantum);
            for (const float sample : read)
                if (!std::isfinite(sample) || (!opus && std::fabs(sample) > 1.5f)) __builtin_trap();
            break;
        case 3:
            if (op & 4)
                receiver.setMinDelay(op >> 5);
            else
                receiver.setVideo(static_cast<std::uint64_t>(op >> 3) * 10'000, true);
            break;
        }
        // Held frames never exceed four times the largest depth (lip sync adds at most 20 frames).
        if (receiver.pipeline().jitterDepth() > 4 * (6 + 20)) __builtin_trap();
    }
    return 0;
}
