// The mirroring settings document (mirroring.json) and the start request built from it.

#include "FeatureMirroring/MirrorSettings.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(MirrorSettings, ReadsBothKeysAndChecksTheirTypes) {
    struct Case {
        const char* json;
        std::optional<MirrorSettings> settings; // none: refused
    };
    const std::vector<Case> cases{
        {R"({"profile": 2, "maxFps": 60})", MirrorSettings{2, 60}},
        {R"({"maxFps": 0, "profile": 1, "other": true})", MirrorSettings{1, 0}},
        {R"({"profile": 7, "maxFps": 30})", MirrorSettings{7, 30}},   // an unknown profile is kept
        {R"({"profile": -3, "maxFps": 30})", MirrorSettings{-3, 30}}, // and so is a negative one
        // A profile that is no 32-bit integer reads as the default, lowest latency.
        {R"({"profile": 2.5, "maxFps": 30})", MirrorSettings{1, 30}},
        {R"({"profile": 4294967297, "maxFps": 30})", MirrorSettings{1, 30}},
        {R"({"profile": -4294967297, "maxFps": 30})", MirrorSettings{1, 30}},
        {R"({"profile": 1e300, "maxFps": 30})", MirrorSettings{1, 30}},
        {R"({"profile": 1})", std::nullopt},
        {R"({"maxFps": 60})", std::nullopt},
        {R"({"profile": "2", "maxFps": 60})", std::nullopt},
        {R"({"profile": 2, "maxFps": -1})", std::nullopt},
        {R"({"profile": 2, "maxFps": 60.5})", std::nullopt},
        {R"({"profile": 2, "maxFps": 4294967296})", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"({"profile": 2,)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = MirrorSettings::fromJSON(c.json);
        if (c.settings) {
            ASSERT_TRUE(read) << c.json << ": " << read.error().reason;
            EXPECT_EQ(*read, *c.settings) << c.json;
        } else {
            EXPECT_FALSE(read) << c.json;
        }
    }
}

TEST(MirrorSettings, WritesSortedKeysThatReadBack) {
    const MirrorSettings settings{3, 120};
    EXPECT_EQ(settings.toJSON(), R"({"maxFps":120,"profile":3})");
    EXPECT_EQ(MirrorSettings::fromJSON(settings.toJSON()), settings);
}

TEST(MirrorSettings, TheRequestCarriesProfileAndFrameRateOnly) {
    const auto request = MirrorSettings{2, 90}.request(true, 0);
    EXPECT_EQ(request, (MirrorRequest{2, 0, 90, true, 0, false}));
    // The default request of the feature asks for a 60 Hz display.
    EXPECT_EQ(MirrorRequest{}.displayRefreshHz, 60u);
    EXPECT_EQ(MirrorRequest{}.profile, v1::MIRROR_PROFILE_ULTRA_LOW_LATENCY);
}
