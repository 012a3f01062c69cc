/*
 * Converts bytes to hexadecimal, Base64 and Base32 text, parses the first two back, and repairs
 * malformed UTF-8. The encoders walk their input once and look digits up in constant alphabets,
 * while the decoders return either the complete bytes or an error, never a partial result. Base64
 * parsing first rewrites the URL form into the padded standard form, so one strict decoder serves
 * both alphabets. The functions share nothing but compile-time constants, so they can be called in
 * any order and from several threads at once.
 */
#include "VelmoraCore/TextEncoding.h"

#include <array>
#include <cstdint>

namespace velmora {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverts kBase64 at compile time, with -1 for characters outside the alphabet. The 256 entries
// cover every unsigned char, so callers must cast first: a negative char would index before the
// array. "=" also maps to -1, so the decoder has to handle it before the lookup.
constexpr std::array<std::int8_t, 256> base64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (std::size_t i = 0; i < kBase64.size(); ++i)
        table[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kBase64Values = base64Table();

// Strict standard Base64: length a multiple of four, "=" only as the last one or two characters,
// nothing ignored. Leftover bits in the last character are accepted (they are simply dropped).
std::expected<Bytes, EncodingError> decodeStandardBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(EncodingError::invalidBase64);
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t acc = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only in the last quantum, only in its last two places, and nothing after it.
                if (!last || j < 2) return std::unexpected(EncodingError::invalidBase64);
                ++padding;
                // Padding shifts in six zero bits, which keeps the real bits where the byte
                // extraction below expects them. "TQ==" gives 19 and 16, so acc is 0x4D0000 and
                // only the top byte, 0x4D, is written.
                acc <<= 6;
                continue;
            }
            if (padding > 0) return std::unexpected(EncodingError::invalidBase64);
            const auto v = kBase64Values[static_cast<unsigned char>(c)];
            if (v < 0) return std::unexpected(EncodingError::invalidBase64);
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(acc));
    }
    return out;
}

} // namespace

std::string hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

std::expected<Bytes, EncodingError> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(EncodingError::invalidHex);
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        // Both digits are tested before they are combined, because -1 could still yield a
        // plausible byte: 1 * 16 - 1 is 15.
        if (high < 0 || low < 0) return std::unexpected(EncodingError::invalidHex);
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

std::string base64URL(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(kBase64[(v >> shift) & 0x3F]);
    }
    const auto rest = bytes.size() - i;
    // One leftover byte needs two characters and two bytes need three, with the unused low bits
    // zero. For the single byte 0xFF the indexes are 63 and 48, giving "/w", which the loop below
    // turns into "_w".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(kBase64[(v >> 18) & 0x3F]);
        out.push_back(kBase64[(v >> 12) & 0x3F]);
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kBase64[(v >> 18) & 0x3F]);
        out.push_back(kBase64[(v >> 12) & 0x3F]);
        out.push_back(kBase64[(v >> 6) & 0x3F]);
    }
    for (auto& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::expected<Bytes, EncodingError> fromBase64URL(std::string_view text) {
    std::string standard(text);
    for (auto& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // A length of 4n + 1 cannot be valid Base64. It receives three "=" here, and the decoder
    // rejects it because the first of them falls in the second place of its group.
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    return decodeStandardBase64(standard);
}

std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        // A lead byte that matches no range below (0x80 to 0xC1, or 0xF5 and up) leaves need at 0
        // and is replaced on its own.
        std::size_t need = 0;
        std::uint8_t low = 0x80, high = 0xBF; // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;  // no overlong forms
            if (lead == 0xED) high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;  // no overlong forms
            if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
        }
        // The subpart ends before the first byte that cannot continue it.
        std::size_t taken = 1;
        // Stops at the end of the text as well, so a truncated sequence is never read past. For E2
        // 82 41, taken ends at 2 where 3 were needed: one replacement is written and 41 is
        // examined afresh as a lead byte.
        for (std::size_t k = 0; k < need && i + taken < text.size(); ++k, ++taken) {
            const auto next = static_cast<std::uint8_t>(text[i + taken]);
            if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) break;
        }
        if (need > 0 && taken == need + 1)
            out.append(text.substr(i, taken));
        else
            out += "\xEF\xBF\xBD";
        i += taken;
    }
    return out;
}

std::string base32(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32[(acc >> bits) & 0x1F]);
        }
        // At most four unread bits remain here, so acc stays below 12 bits after the next byte,
        // however long the input is.
        acc &= (1u << bits) - 1;
    }
    // The last bits are moved to the top of a final digit. The byte 0xFF first yields 31, then its
    // remaining three bits become 7 << 2 = 28, giving "74".
    if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 0x1F]);
    return out;
}

std::string base32Grouped(ByteView bytes, std::size_t group) {
    const auto plain = base32(bytes);
    // A zero group would divide by zero in the reserve below and never advance the loop.
    if (group == 0) return plain;
    std::string out;
    out.reserve(plain.size() + plain.size() / group);
    for (std::size_t i = 0; i < plain.size(); i += group) {
        if (i > 0) out.push_back(' ');
        out.append(plain, i, group);
    }
    return out;
}

} // namespace velmora
