#include "ClipboardRoute.h"

#include <gtest/gtest.h>

namespace {

struct RouteCase {
    const char* name;
    ClipboardEnvironment environment;
    ClipboardRoute route;
};

const QStringList seatOnly{QStringLiteral("wl_compositor"), QStringLiteral("wl_seat")};
const QStringList seatAndWlr = seatOnly + QStringList{QStringLiteral("zwlr_data_control_manager_v1")};
const QStringList seatAndExt = seatOnly + QStringList{QStringLiteral("ext_data_control_manager_v1")};
const QStringList seatAndBoth = seatAndWlr + QStringList{QStringLiteral("ext_data_control_manager_v1")};
const QStringList managersNoSeat{QStringLiteral("ext_data_control_manager_v1"),
                                 QStringLiteral("zwlr_data_control_manager_v1")};

TEST(ClipboardRoute, FirstMatchingRuleDecides) {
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

} // namespace
