// The lists a phone describes a camera or microphone stream with are kept for the stream's life: what
// the desktop keeps of them is bounded, measured on the heap, however long the phone makes them.

#include "VelmoraProtocol/CameraMessages.h"
#include "VelmoraProtocol/MicMessages.h"

#include "Support/HeapUsage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {
namespace {

// The index after the padding keeps ids distinct, and each zoom stop is one higher than the last,
// so nothing can be dropped as a duplicate; any cut must come from a limit.
VLCameraStarted cameraWith(int lenses, int stops, std::size_t idBytes) {
    VLCameraStarted started;
    for (int i = 0; i < lenses; ++i) {
        auto* lens = started.add_lenses();
        lens->set_id(std::string(idBytes, 'a') + std::to_string(i));
        for (int s = 0; s < stops; ++s)
            lens->add_lens_zooms_milli(1'000 + static_cast<std::uint32_t>(s));
    }
    return started;
}

// The cases dereference the result of micStreamInfo without a check, so the format fields are
// filled in from MicStreamLimits. Only the input list is unusual.
VLMicStarted micWith(int inputs, std::size_t textBytes) {
    VLMicStarted started;
    started.set_codec(static_cast<VLAudioCodec>(1)); // Opus
    started.set_sample_rate(MicStreamLimits::sampleRate);
    started.set_channels(1);
    started.set_frame_samples(MicStreamLimits::frameSamples);
    for (int i = 0; i < inputs; ++i) {
        auto* input = started.add_inputs();
        input->set_id(std::string(textBytes, 'i') + std::to_string(i));
        input->set_name(std::string(textBytes, 'n'));
    }
    return started;
}

} // namespace

TEST(StreamListBounds, WhatIsKeptOfAPhonesLensAndInputListsStaysSmall) {
    struct Case {
        const char* name;
        std::function<std::size_t()> keep; // builds what is kept; gives how many entries it holds
        std::size_t entries;
    };
    // The oversized messages are built before any measurement, so their own memory is in both heap
    // readings and cancels out.
    const auto manyLenses = cameraWith(4'000, 0, 8);
    const auto manyStops = cameraWith(4, 20'000, 8);
    const auto longIDs = cameraWith(200, 0, 4'096);
    const auto manyInputs = micWith(4'000, 8);
    const auto longNames = micWith(200, 4'096);
    // Declared outside the cases so that what keep() stores is still alive when the heap is read
    // the second time.
    CameraStartedInfo camera;
    MicStreamInfo mic;
    const Case cases[] = {
        {"4,000 lenses",
         [&] {
             camera = cameraStartedInfo(manyLenses);
             return camera.lenses.size();
         },
         CameraStartedInfo::maxLenses},
        {"20,000 zoom stops a lens",
         [&] {
             camera = cameraStartedInfo(manyStops);
             // Packs two counts into one number: four lenses with n stops on the first give 4,000
             // + n. Without a limit this would be 24,000.
             return camera.lenses.size() * 1'000 + camera.lenses.front().stops.size();
         },
         4 * 1'000 + CameraStartedInfo::maxZoomStops},
        {"lens ids of 4 KiB",
         [&] {
             // The expected count is 0: a lens with an overlong id is left out, not kept with a
             // shortened id.
             camera = cameraStartedInfo(longIDs);
             return camera.lenses.size();
         },
         0},
        {"4,000 inputs",
         [&] {
             mic = *micStreamInfo(manyInputs);
             return mic.inputs.size();
         },
         MicStreamInfo::maxInputs},
        {"input names of 4 KiB",
         [&] {
             mic = *micStreamInfo(longNames);
             return mic.inputs.size();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's lists are dropped before the first reading; otherwise replacing them
        // during keep() would hide part of the growth.
        camera = {};
        mic = {};
        const auto before = velmora::test::heapInUse();
        EXPECT_EQ(c.keep(), c.entries);
        // Signed, because the heap may shrink and an unsigned difference would then wrap to a huge
        // value.
        const auto kept =
            static_cast<std::int64_t>(velmora::test::heapInUse()) - static_cast<std::int64_t>(before);
        // The limit is 16,384 bytes, while 200 ids of 4,096 bytes would need over 800,000.
        EXPECT_LT(kept, 16 << 10) << "bytes kept";
    }
}

} // namespace velmora
