// The names dropped files get on the phone.

#include "FeatureFiles/MirrorDrop.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(MirrorDrop, UniqueNamesNumberTheStemAndKeepTheExtension) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        std::string wanted;
        std::string given;
    };
    const Case cases[] = {
        {"a free name stays", {"other.jpg"}, "photo.jpg", "photo.jpg"},
        {"a taken name gets 2", {"photo.jpg"}, "photo.jpg", "photo 2.jpg"},
        {"and 3 when 2 is taken", {"photo.jpg", "photo 2.jpg"}, "photo.jpg", "photo 3.jpg"},
        {"no extension", {"notes"}, "notes", "notes 2"},
        {"only the last extension", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar 2.gz"},
        {"a leading dot only", {".profile"}, ".profile", ".profile 2"},
        {"a trailing dot", {"end."}, "end.", "end. 2"},
        {"case matters", {"Photo.jpg"}, "photo.jpg", "photo.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MirrorDrop::uniqueName(c.wanted, c.taken), c.given);
    }
}

TEST(MirrorDrop, TheShareSentIsOneWhenThereIsNothingToSend) {
    EXPECT_EQ((DropProgress{"a", 0, 1, 0, 0}).fraction(), 1.0);
    EXPECT_EQ((DropProgress{"a", 0, 1, 25, 100}).fraction(), 0.25);
}
