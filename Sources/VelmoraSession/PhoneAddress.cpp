/*
 * Turns typed text into a host and port, and recognises addresses of one kind of private network
 * by their spelling alone, with no name lookup. Parsing first trims the ends, then refuses text
 * that still holds white space, and last lets brackets and the number of colons decide where the
 * host stops. One UTF-8 white-space matcher serves both trimming and the check inside the text,
 * and one strict number reader serves both ports and IPv4 parts. The functions share no state.
 */
#include "VelmoraSession/PhoneAddress.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace velmora::PhoneAddress {

namespace {

// Length of the white-space character at the start of `text`, or 0: ASCII space and tab and the
// Unicode space separators in UTF-8, and with `lineBreaks` also the ASCII line breaks, U+0085,
// U+2028 and U+2029.
std::size_t spaceAt(std::string_view text, bool lineBreaks) {
    if (text.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(text[0]);
    if (c0 == ' ' || c0 == '\t') return 1;
    // The range from '\n' to '\r' also takes in vertical tab and form feed.
    if (lineBreaks && c0 >= '\n' && c0 <= '\r') return 1;
    if (text.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(text[1]);
        if (c1 == 0xA0 || (lineBreaks && c1 == 0x85)) return 2; // U+00A0, U+0085
    }
    if (text.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(text[1]), c2 = static_cast<unsigned char>(text[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3; // U+1680
        // U+2000–200A, U+202F: the third byte is a continuation byte in 80–8A, or AF.
        if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF)) return 3;
        if (lineBreaks && c0 == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) return 3; // U+2028/9
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                               // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                               // U+3000
    }
    return 0;
}

} // namespace

// The front is trimmed by matching forwards. The end has no such anchor, so each pass tries the
// last one, two and three bytes as a character and starts again after a match, until a pass
// removes nothing.
std::string_view trimSpace(std::string_view text, bool lineBreaks) {
    while (auto n = spaceAt(text, lineBreaks))
        text.remove_prefix(n);
    // A character ending the text is one to three bytes long.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
            // The match must fill the whole width. For "a b" the last two bytes are " b", where
            // spaceAt gives 1, not 2; accepting that would cut off the "b".
            if (spaceAt(text.substr(text.size() - width), lineBreaks) == width) {
                text.remove_suffix(width);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

namespace {

// Testing at every byte is sound in UTF-8: the lead bytes spaceAt looks for never occur as
// continuation bytes, so no match can begin in the middle of a character.
bool containsWhiteSpace(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (spaceAt(text.substr(i), true) > 0) return true;
    return false;
}

// The standard integer reading: an optional sign, then decimal digits only, within [0, max].
std::optional<unsigned> readUnsigned(std::string_view text, unsigned max) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Checked after one sign is removed, so "+-5" and a lone "+" are refused.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too many for the 64-bit value end here with a range error instead of wrapping round.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // "-0" reads as 0; any other negative number is refused.
    if (negative) return value == 0 ? std::optional<unsigned>(0) : std::nullopt;
    if (value > max) return std::nullopt;
    return static_cast<unsigned>(value);
}

// Zero is refused here because readUnsigned accepts it. A plus sign passes, so "+80" is port 80.
std::optional<std::uint16_t> readPort(std::string_view text) {
    auto port = readUnsigned(text, 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

} // namespace

std::optional<HostPort> parse(std::string_view raw) {
    // Line breaks are not trimmed, so an address ending in one is refused by the check below.
    const auto text = trimSpace(raw, false);
    if (text.empty() || containsWhiteSpace(text)) return std::nullopt;

    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:5000" the bracket closes at index 4, so the host is "::1" and the rest is
        // ":5000".
        const auto host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (rest.empty()) {
            if (host.empty()) return std::nullopt;
            return HostPort{std::string(host), defaultPort};
        }
        if (rest.front() != ':') return std::nullopt;
        const auto port = readPort(rest.substr(1));
        if (!port || host.empty()) return std::nullopt;
        return HostPort{std::string(host), *port};
    }

    // Exactly one colon separates a host from a port. With none the text is a bare name or IPv4
    // address; with two or more, as in "fe80::1", it is a bare IPv6 address whose last group must
    // not be taken for a port.
    if (std::count(text.begin(), text.end(), ':') != 1) return HostPort{std::string(text), defaultPort};
    const auto colon = text.find(':');
    const auto host = text.substr(0, colon);
    if (host.empty()) return std::nullopt;
    // A colon with nothing after it gives no address rather than the default port.
    const auto port = readPort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return HostPort{std::string(host), *port};
}

bool isTailscale(std::string_view address) {
    std::string lower(address);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.ends_with(".ts.net")) return true;

    std::vector<std::string_view> pieces;
    std::string_view rest = lower;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto piece = rest.substr(0, dot);
        // Empty pieces are dropped, so a final dot does not change the count.
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() == 4) {
        std::vector<unsigned> numbers;
        for (auto p : pieces)
            if (auto n = readUnsigned(p, 255)) numbers.push_back(*n);
        if (numbers.size() == 4) return numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
    }
    // Three groups of 16 bits make up the 48-bit prefix. The comparison is textual, on the
    // lowercased address.
    return lower.starts_with("fd7a:115c:a1e0:");
}

} // namespace velmora::PhoneAddress
