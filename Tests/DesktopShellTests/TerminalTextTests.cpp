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

namespace velmora {
namespace {

// A long text is escaped piece by piece as it is written; wherever the pieces are cut, and whatever
// the text holds there (sequences cut in two, ill-formed runs, C1 controls), the pieces joined are
// what escaping the whole gives.
TEST(TerminalText, PiecesJoinedAreTheWholeEscapeWhereverTheyAreCut) {
    const std::string texts[] = {
        "plain ascii text that runs past several pieces",
        "Ma\xC3\xAF"
        "a \xE2\x9C\x93 \xF0\x9F\x98\x80 end",
        "a\xC2\x9B"
        "2Jb\xC2\x85\xC2\x85\xC2\x85",
        "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
        "\xF0\x9F\x98\xF0\x9F\xE2\x9C\xC3(\xED\xA0\x80\xF4\x90\x80\x80x",
        std::string("\x00\x01\n\r\t\\\x7f", 7) + "\xE0\x80\xAF\xC0\xAF",
    };
    for (const auto& text : texts) {
        const std::string whole = TerminalText::escaped(text);
        for (std::size_t chunk = 4; chunk <= text.size() + 1; ++chunk) {
            std::string joined;
            int pieces = 0;
            const bool ended = TerminalText::escapedInPieces(text, chunk, [&](std::string_view piece) {
                joined.append(piece);
                ++pieces;
                return true;
            });
            EXPECT_TRUE(ended);
            EXPECT_EQ(joined, whole) << "chunk " << chunk;
            EXPECT_LE(pieces, static_cast<int>(text.size() / (chunk - 3) + 1)) << "chunk " << chunk;
        }
    }
}

TEST(TerminalText, ASinkThatRefusesEndsThePieces) {
    int pieces = 0;
    EXPECT_FALSE(TerminalText::escapedInPieces(std::string(100, 'x'), 10, [&](std::string_view) {
        ++pieces;
        return false;
    }));
    EXPECT_EQ(pieces, 1);
}

} // namespace
} // namespace velmora
