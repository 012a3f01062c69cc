/*
 * Checks how posters made for separate phones feed one base poster. Category lists are merged
 * across phones before the base sees them, while posting, removing and asking for delivered
 * notifications go through as they are. Each test drives its calls to completion on the rig's
 * harness, then reads what the recording base was handed, so expectations describe the merged
 * result.
 */
#include "FeatureNotifications/SharedNotificationPoster.h"

#include "NotificationTesting.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

CategorySpec category(std::string id, std::string title) {
    return {std::move(id), {{0, std::move(title), std::nullopt}}};
}

struct SharedRig {
    AsyncHarness h;
    std::shared_ptr<RecordingPoster> base = std::make_shared<RecordingPoster>();
    std::shared_ptr<SharedNotificationPoster> shared =
        std::make_shared<SharedNotificationPoster>(h.executor, base);

    template <class Body>
    void run(Body body) {
        h.start(std::move(body));
        h.run();
    }
    // Needs at least one category call on the base first, since back() on an empty list is
    // undefined.
    std::vector<CategorySpec> last() const { return base->categoryCalls().back(); }
};

} // namespace

TEST(SharedNotificationPoster, CombinesPhonesInDeviceOrderAndTheFirstIdWins) {
    SharedRig rig;
    auto b = rig.shared->forPhone("b");
    auto a = rig.shared->forPhone("a");
    rig.run([&] { return b->setCategories({category("X", "x"), category("Y", "y")}); });
    EXPECT_EQ(rig.last(), (std::vector<CategorySpec>{category("X", "x"), category("Y", "y")}));
    // a was created after b, yet its list leads, and its Y hides b's Y, so only X is left to take
    // from b.
    rig.run([&] { return a->setCategories({category("Y", "y'"), category("Z", "z")}); });
    EXPECT_EQ(rig.last(),
              (std::vector<CategorySpec>{category("Y", "y'"), category("Z", "z"), category("X", "x")}));
    // Emptying a's list uncovers b's Y again, with b's title y: a hidden entry is kept, not lost.
    rig.run([&] { return a->setCategories({}); });
    EXPECT_EQ(rig.last(), (std::vector<CategorySpec>{category("X", "x"), category("Y", "y")}));
    auto b2 = rig.shared->forPhone("b"); // a second poster of one phone shares its list
    rig.run([&] { return b2->setCategories({category("W", "w")}); });
    EXPECT_EQ(rig.last(), (std::vector<CategorySpec>{category("W", "w")}));
    rig.run([&] { return rig.shared->forget("b"); });
    EXPECT_TRUE(rig.last().empty());
    // Forgetting an unknown phone still hands the base a list: five calls came before this one,
    // and it makes six.
    rig.run([&] { return rig.shared->forget("nobody"); });
    EXPECT_EQ(rig.base->categoryCalls().size(), 6u);
}

TEST(SharedNotificationPoster, NotificationsPassStraightToTheBase) {
    SharedRig rig;
    auto y = rig.shared->forPhone("y");
    rig.base->show("x", "n:shown-for-x");
    // The phone asked about is the argument x, not the poster's own y.
    auto delivered = rig.h.start([&] { return y->deliveredIdentifiers("x"); });
    rig.h.run();
    EXPECT_EQ(*delivered->value, std::set<std::string>{"n:shown-for-x"});
    MacNotificationRequest request;
    request.identifier = "n:1";
    request.deviceID = "y";
    rig.run([&] { return y->post(request); });
    rig.run([&] { return y->remove({"n:1"}); });
    EXPECT_EQ(rig.base->calls(), (std::vector<std::string>{"delivered x", "post n:1", "remove n:1"}));
}

// A phone's change reaches the base as the change of the combined list.
TEST(SharedNotificationPoster, APhonesChangeReachesTheBaseAsTheCombinedChange) {
    SharedRig rig;
    auto a = rig.shared->forPhone("a");
    auto b = rig.shared->forPhone("b");
    rig.run([&] { return b->setCategories({category("X", "x"), category("Y", "y")}); });
    rig.base->clearCalls();
    rig.run([&] { return a->changeCategories({category("Y", "y'")}, {}); }); // a's comes first
    // Dropping a's Y lets b's Y through, so the base gets no removal but two entries to set: Y
    // with title y, and Z.
    rig.run([&] { return a->changeCategories({category("Z", "z")}, {"Y"}); });
    rig.run([&] { return b->changeCategories({}, {"X"}); });
    rig.run([&] { return b->changeCategories({}, {"nothing"}); }); // no change: nothing handed on
    EXPECT_EQ(rig.base->calls(),
              (std::vector<std::string>{"categories 1", "categories 2", "categories 0 -X"}));
    // Indexed from the end, so lists recorded before clearCalls() don't shift the positions.
    const auto handed = rig.base->categoryCalls();
    EXPECT_EQ(handed.at(handed.size() - 3), std::vector<CategorySpec>{category("Y", "y'")});
    EXPECT_EQ(handed.at(handed.size() - 2),
              (std::vector<CategorySpec>{category("Y", "y"), category("Z", "z")}));
}
