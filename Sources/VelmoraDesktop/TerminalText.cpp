#include "VelmoraDesktop/TerminalText.h"

#include "VelmoraCore/TextEncoding.h"

namespace velmora::TerminalText {

namespace {

constexpr char digits[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned value, int width) {
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
}

} // namespace

std::string escaped(std::string_view text) {
    const std::string valid = validUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // Well-formed UTF-8: the byte after 0xC2 is a continuation byte, so 0x80–0x9F is C1.
            out += "\\u";
            appendHex(out, static_cast<unsigned char>(valid[i + 1]), 4);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

} // namespace velmora::TerminalText
