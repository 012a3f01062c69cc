#include "VelmoraDesktop/TerminalText.h"

#include "VelmoraCore/TextEncoding.h"

#include <algorithm>

namespace velmora::TerminalText {

namespace {

constexpr char digits[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned value, int width) {
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
}

void appendEscaped(std::string_view text, std::string& out) {
    const std::string valid = validUTF8(text);
    out.reserve(out.size() + valid.size());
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
}

bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where a piece of `text` may end at or before `end` so that repairing and escaping it apart gives
// what the whole would: before a byte that cannot continue a sequence (every repaired subpart starts
// at one), or after three continuation bytes (no subpart holds more after its first byte).
std::size_t cutBefore(std::string_view text, std::size_t start, std::size_t end) {
    if (end >= text.size()) return text.size();
    if (!isContinuation(text[end])) return end;
    if (end - start >= 3 && isContinuation(text[end - 1]) && isContinuation(text[end - 2]) &&
        isContinuation(text[end - 3]))
        return end;
    for (std::size_t cut = end - 1; cut > start && cut + 3 >= end; --cut)
        if (!isContinuation(text[cut])) return cut;
    return end; // a piece this short holds its whole subpart either way
}

} // namespace

std::string escaped(std::string_view text) {
    std::string out;
    appendEscaped(text, out);
    return out;
}

bool escapedInPieces(std::string_view text, std::size_t chunk,
                     const std::function<bool(std::string_view piece)>& sink) {
    chunk = std::max<std::size_t>(chunk, 4);
    std::string piece;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t cut = cutBefore(text, start, std::min(text.size(), start + chunk));
        piece.clear();
        appendEscaped(text.substr(start, cut - start), piece);
        if (!sink(piece)) return false;
        start = cut;
    }
    return true;
}

} // namespace velmora::TerminalText
