// The desktop client's small blocks: the fan-out without replay, the open stream, the in-memory
// pasteboard the clipboard feature polls, the camera fan-out and the standard-error log sink.

#include "VelmoraDesktop/CameraFanOut.h"
#include "VelmoraDesktop/DesktopPlatform.h"
#include "VelmoraDesktop/Events.h"
#include "VelmoraDesktop/MemoryPasteboard.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

ClipContent contentOf(std::vector<Rep> reps) {
    return ClipContent{std::move(reps)};
}

// Keeps the IDs of the frames in the order they were submitted, so a test can compare both which
// frames arrived and their order.
class CountingPresenter final : public FramePresenting {
public:
    void submit(DecodedFrame frame) override { frames.push_back(frame.frameID); }
    std::vector<std::uint32_t> frames;
};

} // namespace

TEST(EventsTest, StreamsSeeOnlyWhatIsPublishedAfterThemEachOnce) {
    AsyncHarness harness;
    Events<int> events;
    events.publish(1);
    // The stream joins the fan-out when it is made: 1 came before and is lost to it, while 2 and 3
    // reach it. The second stream joins after 2 and gets 3 alone.
    auto first = collect(harness, events.stream());
    events.publish(2);
    auto second = collect(harness, events.stream());
    events.publish(3);
    harness.run();
    EXPECT_EQ(first->values, (std::vector<int>{2, 3}));
    EXPECT_EQ(second->values, (std::vector<int>{3}));
}

TEST(EventsTest, AStreamWhoseReaderStopsLeavesTheFanOut) {
    AsyncHarness harness;
    Events<int> events;
    {
        // The inner scope destroys the stream, and that alone takes it out of the fan-out; no
        // explicit call is needed.
        auto stream = events.stream();
        EXPECT_EQ(events.streamCount(), 1u);
    }
    EXPECT_EQ(events.streamCount(), 0u);
    events.publish(1); // reaches nobody, fails nothing
}

TEST(OpenStreamTest, YieldsTheFirstValueOnlyAndNeverEnds) {
    AsyncHarness harness;
    auto empty = collect(harness, OpenStream::make<int>());
    auto one = collect(harness, OpenStream::make<int>(7));
    harness.run();
    EXPECT_TRUE(empty->values.empty());
    // No end is seen even once the harness has run, so a reader goes on waiting instead of taking
    // the missing value for the end of the stream.
    EXPECT_FALSE(empty->ended);
    EXPECT_EQ(one->values, (std::vector<int>{7}));
    EXPECT_FALSE(one->ended);
}

TEST(NoPlatformSourcesTest, DiscoveryGivesOneEmptyListAndNetworkNothing) {
    AsyncHarness harness;
    // The source is a temporary that is gone after this statement, and its stream still stays
    // open.
    auto lists = collect(harness, NoDiscovery().browse());
    auto changes = collect(harness, NoNetworkEvents().changes());
    EXPECT_EQ(lists->values.size(), 1u);
    EXPECT_TRUE(lists->values.front().empty());
    EXPECT_TRUE(changes->values.empty());
    EXPECT_FALSE(lists->ended || changes->ended);
}

TEST(LockedTest, ReadsCopyAndWritesReplace) {
    Locked<std::shared_ptr<int>> cell;
    EXPECT_EQ(cell.get(), nullptr);
    auto value = std::make_shared<int>(4);
    cell.set(value);
    EXPECT_EQ(cell.get(), value);
    cell.set(nullptr);
    // Storing null must release the old pointer. Only the local variable still owns the value
    // then, so the count is 1.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(MemoryPasteboardTest, AFreshPasteboardIsEmptyButListsPlainText) {
    MemoryPasteboard pasteboard;
    EXPECT_EQ(pasteboard.changeCount(), 0);
    EXPECT_FALSE(pasteboard.read());
    EXPECT_FALSE(pasteboard.text());
    EXPECT_FALSE(pasteboard.image());
    // The type is listed although read() gives nothing, so a listed type does not prove that there
    // is content.
    EXPECT_EQ(pasteboard.types(), (std::vector<std::string>{"public.utf8-plain-text"}));
    EXPECT_EQ(pasteboard.accessBehaviorRawValue(), 2);
}

TEST(MemoryPasteboardTest, EveryStoreCountsAlsoAnUnchangedOne) {
    MemoryPasteboard pasteboard;
    const auto text = contentOf({{ClipKind::plainText, bytesOf("same")}});
    pasteboard.set(text);
    pasteboard.set(text);
    // An empty plain-text representation is still text: text() gives "" here, whereas a fresh
    // pasteboard gives nullopt.
    pasteboard.set(contentOf({{ClipKind::plainText, {}}}));
    EXPECT_EQ(pasteboard.changeCount(), 3);
    EXPECT_EQ(pasteboard.text(), "");
}

TEST(MemoryPasteboardTest, TextAndImageAreReadFromTheirFirstRepresentation) {
    struct Case {
        const char* name;
        std::vector<Rep> reps;
        std::optional<std::string> text;
        std::optional<ClipImage> image;
    };
    const Bytes png{0x89, 'P', 'N', 'G'};
    const Bytes jpeg{0xff, 0xd8};
    // The order of the representations decides which image is taken: with JPEG before PNG, the
    // JPEG is returned along with its own MIME type. HTML alone is not turned into text. In
    // ill-formed text the byte 0xff becomes U+FFFD, the bytes EF BF BD. That literal is split in
    // two because the b would otherwise be read as another hex digit of the escape before it.
    const std::vector<Case> cases{
        {"text and png",
         {{ClipKind::plainText, bytesOf("hi")}, {ClipKind::png, png}},
         "hi",
         ClipImage{png, "image/png"}},
        {"html only", {{ClipKind::html, bytesOf("<b>x</b>")}}, std::nullopt, std::nullopt},
        {"jpeg before png",
         {{ClipKind::jpeg, jpeg}, {ClipKind::png, png}},
         std::nullopt,
         ClipImage{jpeg, "image/jpeg"}},
        {"ill-formed UTF-8",
         {{ClipKind::plainText, Bytes{'a', 0xff, 'b'}}},
         "a\xEF\xBF\xBD"
         "b",
         std::nullopt},
    };
    for (const auto& c : cases) {
        MemoryPasteboard pasteboard;
        pasteboard.set(contentOf(c.reps));
        EXPECT_EQ(pasteboard.text(), c.text) << c.name;
        EXPECT_EQ(pasteboard.image(), c.image) << c.name;
    }
}

TEST(MemoryPasteboardTest, AConcealedItemListsTheConcealedTypeUntilReplaced) {
    MemoryPasteboard pasteboard;
    pasteboard.set(contentOf({{ClipKind::plainText, bytesOf("secret")}}), /*concealed=*/true);
    EXPECT_TRUE(PasteboardPolicy::isSensitive(pasteboard.types()));
    // Concealment belongs to a single store. Leaving the argument out stores an ordinary item, and
    // the types must then no longer carry the mark of the previous one.
    pasteboard.set(contentOf({{ClipKind::plainText, bytesOf("plain")}}));
    EXPECT_FALSE(PasteboardPolicy::isSensitive(pasteboard.types()));
}

TEST(CameraFanOutTest, FramesGoToTheCameraThenToWhateverPreviewIsInTheSlot) {
    auto camera = std::make_shared<CountingPresenter>();
    auto preview = std::make_shared<CountingPresenter>();
    auto slot = std::make_shared<PreviewSlot>();
    // Both fan-outs share one slot and look into it at each submit, so changing the preview
    // affects them at once without building them again.
    CameraFanOut both(camera, slot);
    CameraFanOut previewOnly(nullptr, slot);

    // The slot is still empty, so frame 1 reaches the camera alone. Frame 2 goes to both, and
    // frame 3 only to the preview because its fan-out has no camera.
    both.submit({.frameID = 1});
    slot->set(preview);
    both.submit({.frameID = 2});
    previewOnly.submit({.frameID = 3});
    slot->set(nullptr);
    previewOnly.submit({.frameID = 4}); // nobody takes it

    EXPECT_EQ(camera->frames, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(preview->frames, (std::vector<std::uint32_t>{2, 3}));
}
