// The process-wide decoder factory: a do-nothing decoder until replaced, and a replacement reaching
// only the pipelines made after it.

#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace velmora;
using namespace velmora::test;

namespace {

struct CountingDecoder final : VideoDecoding {
    void decode(AccessUnit) override { ++*decoded; }
    void reset() override {}
    std::shared_ptr<int> decoded = std::make_shared<int>(0);
};

std::shared_ptr<MirrorPipeline> pipelineOn(asio::io_context& context) {
    return MirrorPipeline::create(
        CodecKind::h264, context.get_executor(), nullptr, [](RtType, ByteView) {},
        [] { return std::uint64_t{1'000'000}; },
        FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true), MirrorPipeline::Timing{},
        PlatformVideoDecoder::make());
}

} // namespace

TEST(PlatformVideoDecoder, StartsAsADecoderThatNeverAnswersAndIsReplacedForLaterPipelines) {
    int answers = 0;
    auto initial =
        PlatformVideoDecoder::make()(CodecKind::hevc, {.frame = [&](DecodedFrame) { ++answers; },
                                                       .error = [&](std::uint32_t) { ++answers; }});
    initial->decode(AccessUnit{.frameID = 1, .data = Bytes(10, 0)});
    initial->reset();
    EXPECT_EQ(answers, 0);

    asio::io_context context;
    auto before = pipelineOn(context);
    auto counting = std::make_shared<CountingDecoder>();
    PlatformVideoDecoder::setMake([counting](CodecKind, VideoDecoderCallbacks) { return counting; });
    auto after = pipelineOn(context);
    const auto unit = videoPacket({.frameID = 1, .count = 1, .flags = VideoFlags::sync}, Bytes(4, 1));
    before->receive(RtType::videoFragment, unit);
    after->receive(RtType::videoFragment, unit);
    EXPECT_EQ(*counting->decoded, 1);
    PlatformVideoDecoder::setMake(nullptr); // back to the initial factory
    auto last = pipelineOn(context);
    last->receive(RtType::videoFragment, unit);
    EXPECT_EQ(*counting->decoded, 1);
}
