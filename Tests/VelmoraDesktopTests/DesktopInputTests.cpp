// The remote-input front end: host input in view coordinates becomes drafts for the control feature,
// computed under the front end's mutex and handed over outside it; without a control the translator
// still runs; coordinates and deltas that are not finite numbers are refused.

#include "VelmoraDesktop/DesktopInput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velmora;

namespace {

// Exercises the input front end by feeding it pointer, scroll, text, key and action calls and
// inspecting the drafts that come out. A recording control stands in for the control feature and
// collects the submitted drafts in order, so a test reads its result straight after the input
// call. Geometry tests share a rig with a fixed view and video size, while others build a bare
// front end to show what works without them. Pointer tests depend on call order, because moves and
// releases count only while a press is held.
class RecordingControl final : public InputControl {
public:
    explicit RecordingControl(DesktopInput* input = nullptr) : input_(input) {}
    // Calls back into the front end before recording. If drafts were handed over with its mutex
    // still held, every test using the rig would hang here.
    void submit(std::vector<InputDraft> drafts) override {
        // The front end's mutex is released before submit: touching the front end must not deadlock.
        if (input_) (void)input_->hasControl();
        for (auto& draft : drafts)
            received.push_back(std::move(draft));
    }
    // Read without a lock, so the tests rely on submit having run by the time the input call
    // returns.
    std::vector<InputDraft> received;

private:
    // Not owned, and null when a test does not need the callback. The front end must outlive any
    // submit made through it.
    DesktopInput* input_;
};

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();
using Action = DesktopInput::PointerAction;

struct Rig {
    DesktopInput input;
    // Declared after the front end, so the object whose address it takes is already constructed.
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>(&input);
    Rig() {
        input.setControl(control);
        input.setView(1000, 1000);
        // The fit scale is the smaller of 1000/500 and 1000/1000, which is 1. The picture is
        // therefore 500 wide and centred, leaving 250 empty on each side.
        input.setVideoSize(500, 1000); // the picture covers x 250..750
    }
};

} // namespace

TEST(DesktopInputTest, NothingMapsBeforeTheViewAndTheVideoAreKnown) {
    DesktopInput input;
    auto control = std::make_shared<RecordingControl>();
    input.setControl(control);
    input.pointer(Action::down, 10, 10, PointerButton::primary);
    input.pointer(Action::move, 20, 20, PointerButton::primary);
    input.pointer(Action::up, 20, 20, PointerButton::primary);
    EXPECT_TRUE(control->received.empty());
    // A scroll still goes out, at the picture's origin.
    input.scroll(5, 5, 0, 1, false);
    ASSERT_EQ(control->received.size(), 1u);
    const auto& scroll = std::get<InputDraft::Scroll>(control->received[0].value);
    EXPECT_EQ(scroll.x, 0);
    EXPECT_EQ(scroll.y, 0);
    // A delta of 1 passed with the last argument false arrives as 80.
    EXPECT_EQ(scroll.dy, 80);
}

TEST(DesktopInputTest, APressInsideThenMovesAndReleaseOutsideLandOnTheEdge) {
    Rig rig;
    rig.input.pointer(Action::move, 500, 500, PointerButton::primary); // no press: nothing
    rig.input.pointer(Action::down, 500, 500, PointerButton::secondary);
    // While a press is held, positions outside the picture are clamped instead of dropped. Here x
    // 2000 lies right of 750 and becomes 65535, and the release at -50 lies left of 250 and
    // becomes 0.
    rig.input.pointer(Action::move, 2000, 500, PointerButton::primary);
    rig.input.pointer(Action::up, -50, 500, PointerButton::primary);
    ASSERT_EQ(rig.control->received.size(), 3u);
    const auto down = std::get<InputDraft::Down>(rig.control->received[0].value);
    EXPECT_EQ(down.button, PointerButton::secondary);
    EXPECT_EQ(std::get<InputDraft::Move>(rig.control->received[1].value).x, 65535);
    EXPECT_EQ(std::get<InputDraft::Up>(rig.control->received[2].value).x, 0);
}

TEST(DesktopInputTest, NonFiniteInputIsRefusedButAReleaseStillEndsThePress) {
    Rig rig;
    rig.input.pointer(Action::down, notANumber, 500, PointerButton::primary);
    rig.input.pointer(Action::down, 500, infinite, PointerButton::primary);
    rig.input.scroll(500, 500, notANumber, 1, true);
    rig.input.scroll(500, 500, 1, infinite, true);
    rig.input.scroll(infinite, 500, 1, 1, true);
    EXPECT_TRUE(rig.control->received.empty());
    // A refused press must leave no held state, or later moves would go out without a press before
    // them.
    EXPECT_FALSE(rig.input.translator().pressed());

    rig.input.pointer(Action::down, 500, 500, PointerButton::primary);
    // The move is dropped but the release still goes out, so two drafts arrive: the press and its
    // release. Dropping the release too would leave the button held.
    rig.input.pointer(Action::move, notANumber, notANumber, PointerButton::primary);
    rig.input.pointer(Action::up, notANumber, notANumber, PointerButton::primary);
    ASSERT_EQ(rig.control->received.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<InputDraft::Up>(rig.control->received[1].value));
    EXPECT_FALSE(rig.input.translator().pressed());
}

TEST(DesktopInputTest, ANonFiniteViewCoversNothing) {
    Rig rig;
    // Replaces the rig's valid view. Had the old geometry stayed in force, the press at 500, 500
    // would have landed in the picture.
    rig.input.setView(notANumber, 1000);
    rig.input.pointer(Action::down, 500, 500, PointerButton::primary);
    EXPECT_TRUE(rig.control->received.empty());
}

TEST(DesktopInputTest, TextIsCutIntoChunksOfAtMost200Bytes) {
    Rig rig;
    rig.input.text("");
    EXPECT_TRUE(rig.control->received.empty());
    // One byte over the limit, so it splits into 200 and 1.
    rig.input.text(std::string(201, 'x'));
    ASSERT_EQ(rig.control->received.size(), 2u);
    EXPECT_EQ(std::get<InputDraft::Text>(rig.control->received[0].value).text.size(), 200u);
    EXPECT_EQ(std::get<InputDraft::Text>(rig.control->received[1].value).text.size(), 1u);
}

TEST(DesktopInputTest, ActionsNeedNoGeometryAndShortcutsFollowTheTable) {
    DesktopInput input;
    auto control = std::make_shared<RecordingControl>();
    input.setControl(control);
    input.action(GlobalAction::recents);
    input.key(PCKey::named(VelmoraKey::escape), KeyModifiers{}, true); // default: back
    PCShortcutMap map;
    ASSERT_TRUE(map.setOnly(GlobalAction::home, PCKey::letter("h"), KeyModifiers::control));
    // With this map in force Control+H gives home, and Escape, which gave back under the defaults,
    // goes out as a plain key.
    input.setShortcuts(map);
    input.key(PCKey::letter("h"), KeyModifiers::control, true);
    input.key(PCKey::named(VelmoraKey::escape), KeyModifiers{}, true); // no longer bound: the key itself
    ASSERT_EQ(control->received.size(), 4u);
    EXPECT_EQ(control->received[0], InputDraft(InputDraft::Global{GlobalAction::recents}));
    EXPECT_EQ(control->received[1], InputDraft(InputDraft::Global{GlobalAction::back}));
    EXPECT_EQ(control->received[2], InputDraft(InputDraft::Global{GlobalAction::home}));
    EXPECT_TRUE(std::holds_alternative<InputDraft::Key>(control->received[3].value));
}

TEST(DesktopInputTest, WithoutAControlInputIsDroppedButAHeldPressIsRemembered) {
    Rig rig;
    rig.input.setControl(nullptr);
    rig.input.pointer(Action::down, 500, 500, PointerButton::primary);
    EXPECT_TRUE(rig.input.translator().pressed());
    auto next = std::make_shared<RecordingControl>();
    rig.input.setControl(next);
    // The press was dropped for lack of a control, yet its release reaches the new one, which
    // never saw the press begin.
    rig.input.pointer(Action::up, 500, 500, PointerButton::primary);
    ASSERT_EQ(next->received.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<InputDraft::Up>(next->received[0].value));
    EXPECT_TRUE(rig.control->received.empty());
}
