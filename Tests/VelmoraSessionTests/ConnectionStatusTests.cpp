/*
 * Pins down the diagnostic line made from a ConnectionStatus, the conversion between Route and its
 * raw text, and the equality of states and attentions. Diagnostics are compared as whole strings,
 * so a change of wording or separator fails here. The tests share no state and can run in any
 * order.
 */
#include "VelmoraSession/ConnectionStatus.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(ConnectionStatus, DiagnosticTexts) {
    auto connected = [](Route route, std::optional<VLLinkKind> link) {
        return ConnectionState::connected(PhoneInfo{"Pixel", "P8", "15", route, "10.0.0.2:47390", link});
    };
    struct Case {
        ConnectionStatus status;
        const char* text;
    };
    // An unspecified or unknown link kind, such as 9, reads as wifi, while an absent one leaves
    // the link part out. A true flag appends the multicast note after the state's own text.
    // Quotes, backslashes and newlines in a name are escaped, which keeps the diagnostic on one
    // line.
    const Case cases[] = {
        {{connected(Route::bonjour, v1::WIFI), false}, "connected via bonjour \u00B7 link wifi"},
        {{connected(Route::usb, v1::USB), false}, "connected via usb \u00B7 link usb"},
        {{connected(Route::manual, v1::LINK_KIND_UNSPECIFIED), false},
         "connected via manual \u00B7 link wifi"},
        {{connected(Route::knownAddress, static_cast<VLLinkKind>(9)), false},
         "connected via knownAddress \u00B7 link wifi"},
        {{connected(Route::lastKnownAddress, std::nullopt), false}, "connected via lastKnownAddress"},
        {{ConnectionState::waitingToRetry(250), true}, "retry in 250 ms \u00B7 multicast likely blocked"},
        {{ConnectionState::attention(Attention::revoked()), false}, "attention: revoked"},
        {{ConnectionState::attention(Attention::switchedAway()), false}, "attention: switchedAway"},
        {{ConnectionState::attention(Attention::busy("Desk \"A\"\\\n")), false},
         "attention: busy(activeMac: \"Desk \\\"A\\\"\\\\\\n\")"},
        {{ConnectionState::attention(Attention::updateRequired("Pixel")), false},
         "attention: updateRequired(deviceName: \"Pixel\")"},
        {{ConnectionState::idle(), false}, "idle"},
        {{ConnectionState::connecting(), true}, "connecting \u00B7 multicast likely blocked"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status.diagnostic(), c.text);
}

TEST(ConnectionStatus, RouteRawValuesAreExactAndCaseSensitive) {
    // A new route has to be added to this list by hand to be covered.
    for (auto route : {Route::lastKnownAddress, Route::bonjour, Route::manual, Route::usb,
                       Route::knownAddress, Route::broadcast}) {
        EXPECT_EQ(routeFromRaw(rawValue(route)), route);
    }
    EXPECT_EQ(routeFromRaw("Bonjour"), std::nullopt);
    EXPECT_EQ(routeFromRaw("USB"), std::nullopt);
    EXPECT_EQ(routeFromRaw(""), std::nullopt);
}

TEST(ConnectionStatus, EqualityComparesCaseAndValue) {
    EXPECT_EQ(ConnectionState::waitingToRetry(5), ConnectionState::waitingToRetry(5));
    EXPECT_NE(ConnectionState::waitingToRetry(5), ConnectionState::waitingToRetry(6));
    // Same text in both, so only the case tells them apart.
    EXPECT_NE(Attention::busy("a"), Attention::updateRequired("a"));
    // A default status is idle with the flag off.
    EXPECT_EQ(ConnectionStatus{}, (ConnectionStatus{ConnectionState::idle(), false}));
}
