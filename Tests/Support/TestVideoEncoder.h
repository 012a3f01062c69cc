#pragma once

// Real H.264 and HEVC for the simulated phone and the decoder tests, from libavcodec's libx264 and
// libx265 encoders tuned as a phone streams its screen: zero latency, no B-frames, one access unit per
// picture in Annex B form, parameter sets in front of every key frame, and key frames only when
// asked for (the first picture, a refresh). Each picture is a moving pattern with the picture's
// number drawn into it as large black and white cells, which survive compression, so a test can
// read the number back from the decoded picture.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/MirroringMessages.h"

#include <cstdint>
#include <memory>
#include <optional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velmora::test {

class TestVideoEncoder {
public:
    struct Options {
        CodecKind codec = CodecKind::h264;
        int width = 320;
        int height = 640;
        int fps = 60;
        /// 10-bit samples (HEVC only), for the decoder's unsupported-format path.
        bool tenBit = false;
        /// Bits per second the encoder aims at.
        std::int64_t bitRate = 2'000'000;
    };

    struct Unit {
        Bytes data;
        bool key = false;
    };

    /// Throws std::runtime_error when the encoder cannot be opened (codec missing, 10-bit unsupported).
    explicit TestVideoEncoder(Options options);
    ~TestVideoEncoder();
    TestVideoEncoder(const TestVideoEncoder&) = delete;
    TestVideoEncoder& operator=(const TestVideoEncoder&) = delete;

    /// Draws picture `number` and encodes it; `key` asks for a key frame (IDR). The first picture is
    /// always a key frame.
    Unit encode(std::uint32_t number, bool key = false);

    const Options& options() const { return options_; }

    /// The number drawn into a picture, read from its luma plane; none when the cells do not read
    /// consistently (each bit is drawn twice, the second time inverted).
    static std::optional<std::uint32_t> readNumber(const std::uint8_t* luma, int stride, int width,
                                                   int height);

private:
    void draw(std::uint32_t number);

    Options options_;
    AVCodecContext* context_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool first_ = true;
};

} // namespace velmora::test
