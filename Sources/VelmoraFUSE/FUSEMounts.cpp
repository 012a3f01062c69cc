/*
 * Goes through the text of a mount table line by line, splits each line at spaces and keeps the
 * mount points of one file system type under a given folder. A mount point is unescaped before it
 * is compared, so the folder is given in its plain form. Unescaping takes two passes: octal
 * escapes become raw bytes first, and the whole byte string is then made valid UTF-8.
 */
#include "VelmoraFUSE/FUSEMounts.h"

#include <cstdint>
#include <optional>

namespace velmora {

namespace {

/// Three characters read as a number in base 8, the way a lenient text-to-integer conversion does:
/// an optional sign, then digits only; nothing when that fails or the value does not fit a byte.
std::optional<std::uint8_t> octalByte(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '7') return std::nullopt;
        // "040" runs through 0, 4 and 32, which is a space.
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    // Three octal digits reach 511, so "400" (256) is refused here. A minus sign passes only with
    // zero: "-00" gives 0, "-01" gives nothing.
    if (value > 255 || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

void appendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

/// `bytes` as UTF-8, each ill-formed sequence (its longest valid prefix) replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        const auto lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The limits narrow only the first byte after the lead: E0 needs at least A0 and F0 at
        // least 90 (lower ones are overlong forms), ED takes at most 9F (no surrogates) and F4 at
        // most 8F (nothing above U+10FFFF).
        std::size_t need = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            appendReplacement(out);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + taken >= bytes.size()) {
                ok = false;
                break;
            }
            const auto c = at(i + taken);
            const auto low = k == 0 ? lo : std::uint8_t{0x80};
            const auto high = k == 0 ? hi : std::uint8_t{0xBF};
            if (c < low || c > high) {
                ok = false;
                break;
            }
            ++taken;
        }
        if (ok) {
            out.append(bytes.substr(i, taken));
        } else {
            // `taken` leaves out the byte that failed, so that byte is read again as a lead: E2 82
            // 41 gives one U+FFFD and then "A".
            appendReplacement(out);
        }
        i += taken;
    }
    return out;
}

} // namespace

std::string FUSEMounts::unescape(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    std::size_t i = 0;
    while (i < field.size()) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            if (const auto value = octalByte(field.substr(i + 1, 3))) {
                bytes.push_back(static_cast<char>(*value));
                i += 4;
                continue;
            }
        }
        bytes.push_back(field[i]);
        ++i;
    }
    // Repaired only now, because one character may be spread over several escapes: "\303\251"
    // gives the bytes C3 A9, which are a single character.
    return repairedUTF8(bytes);
}

std::vector<std::string> FUSEMounts::velmora(std::string_view text, std::string_view folder) {
    std::string prefix(folder);
    // The closing slash keeps "/mnt/a" from matching "/mnt/ab" or the folder itself.
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    std::vector<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> fields;
        std::size_t position = 0;
        while (position < line.size()) {
            const auto space = line.find(' ', position);
            const auto field =
                line.substr(position, space == std::string_view::npos ? line.npos : space - position);
            if (!field.empty()) fields.push_back(field);
            if (space == std::string_view::npos) break;
            position = space + 1;
        }
        if (fields.size() < 3 || fields[2] != "fuse.velmora") continue;
        auto mountPoint = unescape(fields[1]);
        if (mountPoint.starts_with(prefix)) found.push_back(std::move(mountPoint));
    }
    return found;
}

} // namespace velmora
