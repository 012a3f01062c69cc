// The names dropped files get on the phone, and a drop into a folder the phone pages without end.

#include "FeatureFiles/FolderPaging.h"
#include "FeatureFiles/MirrorDrop.h"
#include "FilesTesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

using namespace velmora;
using namespace std::chrono_literals;

// Checks the pieces of a drop that need no live connection: the choice of a free name, the share
// of bytes sent, and the guards that end a folder walk. The first two are plain calls on values.
// The last runs a real upload over a ScriptedTransport that answers each listing from the page
// function of the current case, and then looks at both the error and the number of listings asked
// for.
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
        // Numbering starts at 2 and goes up to the first free name: with "photo.jpg" and "photo
        // 2.jpg" taken the result is "photo 3.jpg". The number goes before the last dot, except
        // when that dot is the first or last character, where it goes at the end. Names are
        // compared exactly, so another case is another name.
        EXPECT_EQ(MirrorDrop::uniqueName(c.wanted, c.taken), c.given);
    }
}

TEST(MirrorDrop, TheShareSentIsOneWhenThereIsNothingToSend) {
    // With a total of 0 a plain division would be 0 by 0; the share is defined as complete
    // instead.
    EXPECT_EQ((DropProgress{"a", 0, 1, 0, 0}).fraction(), 1.0);
    EXPECT_EQ((DropProgress{"a", 0, 1, 25, 100}).fraction(), 0.25);
}

// A phone whose folder pages never end: the drop fails after a few pages instead of asking forever.
TEST(MirrorDrop, PagingThatWouldNeverEndFailsTheDrop) {
    struct Case {
        const char* name;
        // The token and item count of the page answered to the request for `token`.
        std::function<std::pair<std::string, int>(const std::string& token)> page;
        // An upper bound on the listings, so a guard that stops earlier also passes.
        std::size_t mostRequests;
    };
    const Case cases[] = {
        {"the same token again",
         [](const std::string&) {
             // The first request, without a token, is answered with "t", and the request for "t"
             // with "t" again: the repeat is visible after two.
             return std::pair{std::string("t"), 1};
         },
         2},
        {"an empty page that promises more",
         [](const std::string& token) {
             // The token grows by one letter each time and never repeats, so only the limit on
             // empty pages can end this walk.
             return std::pair{token + "x", 0};
         },
         FolderPaging::maxEmptyPages},
        {"tokens that come round again",
         [](const std::string& token) {
             // The answers are "a", "b", "a". The third repeats a token that is not the latest
             // one, so comparing with the previous token alone would miss it, and the pages are
             // not empty either.
             return std::pair{std::string(token == "a" ? "b" : "a"), 1};
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AsyncHarness h;
        auto transport = std::make_shared<test::ScriptedTransport>();
        auto pool = std::make_shared<BlockingPool>(1);
        auto client = FilesClient::make(
            transport, {.timeout = 30s, .transferIdle = 30s, .sleeper = &h.clock, .pool = pool});
        // Capturing by reference keeps the transport from owning a shared pointer to itself
        // through its own answer function.
        transport->answer = [&](const VLEnvelope& request) {
            VLEnvelope reply;
            if (request.body_case() == VLEnvelope::kListRoots) {
                auto* root = reply.mutable_list_roots_reply()->add_roots();
                root->set_item_id("r");
                root->set_kind(VLRoot::INTERNAL);
            } else if (request.body_case() == VLEnvelope::kListDir) {
                // Ends a drop that would ask forever, so that such a fault fails the test instead of
                // hanging it.
                if (transport->requestsOf(VLEnvelope::kListDir).size() > 20)
                    throw std::runtime_error("endless");
                const auto [next, count] = c.page(request.list_dir().page_token());
                auto* page = reply.mutable_list_dir_reply();
                // The items get an id but no name, so none of them can be the folder the drop is
                // looking for and it has to go on to the next page.
                for (int i = 0; i < count; ++i)
                    page->add_items()->set_item_id("i" + next + std::to_string(i));
                page->set_next_page_token(next);
            }
            return reply;
        };
        // No files are needed: even an empty drop looks for its folder first, and that search is
        // what meets the endless pages.
        auto outcome = h.start([&] { return MirrorDrop::upload({}, *client, nullptr); });
        ASSERT_TRUE(h.pumpUntil([&] { return outcome->done; }));
        const auto error = outcome->errorAs<FilesError>();
        ASSERT_TRUE(error.has_value());
        // The walk must end through its own guard with a FilesError of this kind.
        EXPECT_EQ(error->kind(), FilesError::Kind::other);
        EXPECT_LE(transport->requestsOf(VLEnvelope::kListDir).size(), c.mostRequests);
        h.stopAll();
    }
}
