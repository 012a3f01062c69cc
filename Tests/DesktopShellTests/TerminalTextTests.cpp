// Texts from the phone (names, clipboard texts) printed to a terminal: nothing in them can end the
// line, move the cursor or change the terminal's state.

#include "VelmoraDesktop/TerminalText.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TerminalText, ControlsAreWrittenAsEscapesAndTheRestPassesUnchanged) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Pixel 8 Pro", "Pixel 8 Pro"},
        {"unicode",
         "Ma\xC3\xAF"
         "a's phone \xE2\x9C\x93",
         "Ma\xC3\xAF"
         "a's phone \xE2\x9C\x93"},
        {"empty", "", ""},
        {"a line break cannot inject a reply line", "x\nevent state connected y",
         "x\\nevent state connected y"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"backslash doubled, so escapes stay readable back", "C:\\Users\\n", "C:\\\\Users\\\\n"},
        {"CSI sequence that clears the screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"OSC that sets the window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"other C0 and DEL", std::string("\x00\x01\x7f", 3), "\\x00\\x01\\x7f"},
        {"C1 controls (CSI, NEL)",
         "a\xC2\x9B"
         "2Jb\xC2\x85",
         "a\\u009b2Jb\\u0085"},
        {"no-break space is text",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"a raw 0x9B byte is no CSI either",
         "a\x9B"
         "2J",
         "a\xEF\xBF\xBD"
         "2J"},
        {"ill-formed UTF-8 becomes U+FFFD", "\xC3(\xF0\x9F", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalText::escaped(c.in), c.out) << c.name;
}

} // namespace
} // namespace velmora
