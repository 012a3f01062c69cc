#pragma once

// What the feature tests of screen mirroring and the camera share: the phone session rig's scripted
// SimulatedPhone over an in-memory RPC session on the manual clock, fake realtime links through a hub,
// decoders that record what they are given, a presenter that drops every frame, and the feature's log. A
// test's rig derives from it, makes its feature with the dependencies here and closes it through `shutDown`.

#include "FeatureMirroringTests/MediaFeatureTesting.h"
#include "FeatureMirroringTests/RealtimeTesting.h"

#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/RecordingLogSink.h"

#include "Support/PhoneSessionRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

/// A decoder that keeps the frame identifiers it was given and counts its resets.
class RecordingDecoder final : public VideoDecoding {
public:
    explicit RecordingDecoder(CodecKind c) : codec(c) {}
    void decode(AccessUnit unit) override { units.push_back(unit.frameID); }
    void reset() override { ++resets; }
    CodecKind codec;
    std::vector<std::uint32_t> units;
    int resets = 0;
};

class NullPresenter final : public FramePresenting {
public:
    void submit(DecodedFrame) override {}
};

struct VideoFeatureRig : PhoneSessionRig {
    FakeLinkFactory links{h.executor};
    std::shared_ptr<RealtimeHub> hub = RealtimeHub::create(links.factory());
    std::vector<std::shared_ptr<RecordingDecoder>> decoders;
    std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
    std::shared_ptr<FramePresenting> presenter = std::make_shared<NullPresenter>();

    /// Decoders that land in `decoders`.
    VideoDecoderFactory recordingDecoders() {
        return [this](CodecKind codec, VideoDecoderCallbacks) -> std::shared_ptr<VideoDecoding> {
            auto decoder = std::make_shared<RecordingDecoder>(codec);
            decoders.push_back(decoder);
            return decoder;
        };
    }
    /// Runs `session` on the harness.
    void runSession(const std::shared_ptr<PhoneSession>& session) {
        h.start([s = session]() -> Awaitable<void> { co_await s->run(); });
    }

    /// Closes the feature with `close`, then the phone and every task. A diagnostics read may still
    /// be on the blocking pool's thread: closing ends only once it is back, so that is waited for (in
    /// real time) before anything it touches goes away.
    void shutDown(const std::function<Awaitable<void>()>& close) {
        auto closed = h.start(close);
        EXPECT_TRUE(h.pumpUntil([&] { return closed->done; }));
        phone->stop();
        pair.local->close();
        h.stopAll();
    }

    template <class Body>
    void run(Body body) {
        h.start(std::move(body));
        h.run();
    }
    /// Body cases of everything the phone received, apart from the session's own traffic.
    std::vector<int> phoneReceived() const { return bodyCases(phone->received()); }
    std::shared_ptr<FakeLink> link() const { return links.last(); }
    bool logged(const std::string& prefix) const { return loggedPrefix(*logSink, prefix); }
};

} // namespace velmora::test
