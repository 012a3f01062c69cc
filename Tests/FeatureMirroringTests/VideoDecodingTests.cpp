// The decoder factory a pipeline is given: the do-nothing decoder of a client without video output,
// or the one its program passes in.

#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VideoPackets.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace velmora;
using namespace velmora::test;

namespace {

// Counts the units it is handed and never calls back, so the count shows whether a pipeline used
// the decoder from its factory.
struct CountingDecoder final : VideoDecoding {
    void decode(AccessUnit) override { ++*decoded; }
    void reset() override {}
    std::shared_ptr<int> decoded = std::make_shared<int>(0);
};

// The clock stands still at one second and outgoing packets are discarded. The test never runs
// `context`, so the decode it expects has to happen inside `receive`, not in a handler posted to
// the executor.
std::shared_ptr<MirrorPipeline> pipelineOn(asio::io_context& context, VideoDecoderFactory makeDecoder) {
    return MirrorPipeline::create(
        CodecKind::h264, context.get_executor(), nullptr, [](RtType, ByteView) {},
        [] { return std::uint64_t{1'000'000}; },
        FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true), MirrorPipeline::Timing{},
        std::move(makeDecoder));
}

} // namespace

TEST(NoVideoDecoder, NeverAnswersAndAPipelineDecodesOnlyThroughTheFactoryItIsGiven) {
    int answers = 0;
    // Both callbacks raise the same counter, so a frame or an error from the do-nothing decoder
    // would show.
    auto none = NoVideoDecoder::factory()(CodecKind::hevc, {.frame = [&](DecodedFrame) { ++answers; },
                                                            .error = [&](std::uint32_t) { ++answers; }});
    none->decode(AccessUnit{.frameID = 1, .data = Bytes(10, 0)});
    none->reset();
    EXPECT_EQ(answers, 0);

    asio::io_context context;
    auto counting = std::make_shared<CountingDecoder>();
    auto withNone = pipelineOn(context, NoVideoDecoder::factory());
    auto withCounting =
        pipelineOn(context, [counting](CodecKind, VideoDecoderCallbacks) { return counting; });
    // Index 0 of a count of 1 is a whole frame, so one `receive` completes it without waiting for
    // further fragments. Both pipelines get the same bytes, but only the counting one has a result
    // to check.
    const auto unit = videoPacket({.frameID = 1, .count = 1, .flags = VideoFlags::sync}, Bytes(4, 1));
    withNone->receive(RtType::videoFragment, unit);
    withCounting->receive(RtType::videoFragment, unit);
    EXPECT_EQ(*counting->decoded, 1);
}
