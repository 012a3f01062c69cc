/*
 * Checks start-up decisions as plain functions over values, so no display or compositor is
 * involved. Tables of cases feed chooseClipboard, needsXcbPlatform and the two functions that
 * describe a route, and single checks cover the parsing of the background argument. Loops use
 * EXPECT and print the row, so one failing case does not hide the ones after it.
 */
#include "ClipboardRoute.h"

#include <gtest/gtest.h>

namespace {

struct RouteCase {
    const char* name;
    ClipboardEnvironment environment;
    ClipboardRoute route;
};

// The lists below are built from this one, which works because objects in one source file are
// initialised in the order they are defined.
const QStringList seatOnly{QStringLiteral("wl_compositor"), QStringLiteral("wl_seat")};
const QStringList seatAndWlr = seatOnly + QStringList{QStringLiteral("zwlr_data_control_manager_v1")};
const QStringList seatAndExt = seatOnly + QStringList{QStringLiteral("ext_data_control_manager_v1")};
// The wlr manager stands before the ext one here, so a result of ExtDataControl shows a preference
// and not merely the first match in the list.
const QStringList seatAndBoth = seatAndWlr + QStringList{QStringLiteral("ext_data_control_manager_v1")};
// Both managers but no seat: a data-control route chosen from this list would mean the seat was
// not required.
const QStringList managersNoSeat{QStringLiteral("ext_data_control_manager_v1"),
                                 QStringLiteral("zwlr_data_control_manager_v1")};

TEST(ClipboardRoute, FirstMatchingRuleDecides) {
    // The environment's values are Wayland present, X11 present, then the compositor's globals.
    // For example, {true, true, seatOnly} has a seat but no manager, so it falls back to XWayland;
    // with X11 false the same globals leave FocusedOnly.
    const RouteCase cases[] = {
        {"x11 only", {false, true, {}}, ClipboardRoute::X11},
        {"no display at all", {false, false, {}}, ClipboardRoute::FocusedOnly},
        {"globals ignored without wayland", {false, false, seatAndBoth}, ClipboardRoute::FocusedOnly},
        {"no seat, xwayland present", {true, true, managersNoSeat}, ClipboardRoute::XWayland},
        {"no seat, no x11", {true, false, managersNoSeat}, ClipboardRoute::FocusedOnly},
        {"compositor unreachable", {true, true, {}}, ClipboardRoute::XWayland},
        {"both managers prefer ext", {true, true, seatAndBoth}, ClipboardRoute::ExtDataControl},
        {"ext only", {true, false, seatAndExt}, ClipboardRoute::ExtDataControl},
        {"wlr only", {true, false, seatAndWlr}, ClipboardRoute::WlrDataControl},
        {"seat without manager, x11", {true, true, seatOnly}, ClipboardRoute::XWayland},
        {"seat without manager, no x11", {true, false, seatOnly}, ClipboardRoute::FocusedOnly},
        {"names compared case-sensitively",
         {true, false, {QStringLiteral("WL_SEAT"), QStringLiteral("ext_data_control_manager_v1")}},
         ClipboardRoute::FocusedOnly},
        {"manager name compared exactly",
         {true, false, seatOnly + QStringList{QStringLiteral("Ext_Data_Control_Manager_V1")}},
         ClipboardRoute::FocusedOnly},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseClipboard(c.environment), c.route) << c.name;
}

// A platform already named is left alone even on the XWayland route: both "wayland" and "xcb"
// expect false.
TEST(ClipboardRoute, OnlyXWaylandMovesQtToXcbAndOnlyWhenNoPlatformWasChosen) {
    const struct {
        ClipboardRoute route;
        const char* chosen;
        bool xcb;
    } cases[] = {
        {ClipboardRoute::XWayland, "", true},     {ClipboardRoute::XWayland, "wayland", false},
        {ClipboardRoute::XWayland, "xcb", false}, {ClipboardRoute::FocusedOnly, "", false},
        {ClipboardRoute::X11, "", false},         {ClipboardRoute::WlrDataControl, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needsXcbPlatform(c.route, QString::fromLatin1(c.chosen)), c.xcb)
            << static_cast<int>(c.route) << " '" << c.chosen << "'";
}

TEST(ClipboardRoute, LogLineSaysWhichClipboardAndWhetherItWorksInTheBackground) {
    const struct {
        ClipboardRoute route;
        bool dataControl;
        // The expected lines also pin each route's number, from 0 for ExtDataControl to 4 for
        // FocusedOnly.
        const char* line;
    } cases[] = {
        {ClipboardRoute::ExtDataControl, true, "velmora: clipboard route 0 data-control background"},
        {ClipboardRoute::WlrDataControl, true, "velmora: clipboard route 1 data-control background"},
        // The compositor offered a manager but our connection could not be made: Qt's, focused only.
        {ClipboardRoute::WlrDataControl, false, "velmora: clipboard route 1 Qt focused"},
        {ClipboardRoute::X11, false, "velmora: clipboard route 2 Qt background"},
        {ClipboardRoute::XWayland, false, "velmora: clipboard route 3 Qt background"},
        {ClipboardRoute::FocusedOnly, false, "velmora: clipboard route 4 Qt focused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboardRouteLogLine(c.route, c.dataControl), QString::fromLatin1(c.line));
        // The expected flag is read from the end of the expected line, so the log text and
        // clipboardInBackground cannot drift apart unnoticed.
        EXPECT_EQ(clipboardInBackground(c.route, c.dataControl),
                  QString::fromLatin1(c.line).endsWith("background"))
            << c.line;
    }
}

TEST(StartOptions, BackgroundIsOneExactArgument) {
    const auto args = [](std::initializer_list<const char*> words) {
        // The program name comes first, as in a real argument list, so args({}) still holds one
        // entry.
        QStringList list{QStringLiteral("velmora-desktop")};
        for (const char* word : words)
            list << QString::fromLatin1(word);
        return list;
    };
    EXPECT_TRUE(backgroundRequested(args({"--background"})));
    // The argument counts at a later position too, after options meant for Qt.
    EXPECT_TRUE(backgroundRequested(args({"-platform", "offscreen", "--background"})));
    EXPECT_FALSE(backgroundRequested(args({})));
    EXPECT_FALSE(backgroundRequested(args({"--Background"})));
    EXPECT_FALSE(backgroundRequested(args({"--background=1"})));
    EXPECT_FALSE(backgroundRequested(args({"-background"})));
}

} // namespace
