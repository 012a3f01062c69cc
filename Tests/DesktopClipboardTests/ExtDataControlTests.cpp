// The bridge's ext flavour, against a small compositor of the test's own (sway offers only the wlr
// protocol): two bridges on one seat copy to each other.
#include "ExtDataControlCompositor.h"
#include "WaylandClipboard.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int hangGuardMs = 20'000;

class ExtDataControlTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        compositor = std::make_unique<ExtDataControlCompositor>(runtime.path());
        ASSERT_FALSE(compositor->socketName().isEmpty());
        qputenv("WAYLAND_DISPLAY", compositor->socketName().toUtf8());
    }
    void TearDown() override {
        compositor.reset();
        qunsetenv("WAYLAND_DISPLAY");
    }

    QTemporaryDir runtime;
    std::unique_ptr<ExtDataControlCompositor> compositor;
};

TEST_F(ExtDataControlTest, BridgesCopyToEachOtherOverTheExtProtocol) {
    const QStringList globals = WaylandClipboard::globals();
    EXPECT_EQ(chooseClipboard({.wayland = true, .x11 = true, .globals = globals}),
              ClipboardRoute::ExtDataControl);
    EXPECT_EQ(WaylandClipboard::create(ClipboardRoute::WlrDataControl), nullptr);

    auto first = WaylandClipboard::create(ClipboardRoute::ExtDataControl);
    auto second = WaylandClipboard::create(ClipboardRoute::ExtDataControl);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    QSignalSpy firstTexts(first.get(), &WaylandClipboard::changed);
    QSignalSpy firstImages(first.get(), &WaylandClipboard::imageChanged);
    QSignalSpy secondTexts(second.get(), &WaylandClipboard::changed);

    // A sensitive text is concealed from the other bridge; the next one reaches it.
    first->setText("a password", true);
    first->setText("from the first bridge ✓", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondTexts.size() > 0; }, hangGuardMs));
    ASSERT_EQ(secondTexts.size(), 1);
    EXPECT_EQ(secondTexts.at(0).at(0).toString(), QStringLiteral("from the first bridge ✓"));
    EXPECT_EQ(second->text(), QStringLiteral("from the first bridge ✓"));

    const QByteArray picture(70'000, '\x5a');
    second->setImage(picture, "image/jpeg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstImages.size() > 0; }, hangGuardMs));
    EXPECT_EQ(firstImages.at(0).at(0).toByteArray(), picture);
    EXPECT_EQ(firstImages.at(0).at(1).toString(), "image/jpeg");

    second->setText("from the second bridge", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstTexts.size() > 0; }, hangGuardMs));
    // Each bridge passed on only the other's copies, never its own.
    EXPECT_EQ(firstTexts.size(), 1);
    EXPECT_EQ(firstTexts.at(0).at(0).toString(), "from the second bridge");
    EXPECT_EQ(secondTexts.size(), 1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
