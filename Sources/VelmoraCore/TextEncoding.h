#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

/// Why a text could not be parsed back into bytes.
enum class EncodingError { invalidHex, invalidBase64 };

/// Lowercase hexadecimal, two digits per byte.
std::string hex(ByteView bytes);
/// Parses hexadecimal of either case; an odd length or any other character fails.
std::expected<Bytes, EncodingError> fromHex(std::string_view text);

/// Base64 with the URL alphabet ("-" and "_") and no padding.
std::string base64URL(ByteView bytes);
/// Parses the URL or the standard alphabet, padded or not; white space or a bad length fails.
std::expected<Bytes, EncodingError> fromBase64URL(std::string_view text);

/// `text` as well-formed UTF-8: each maximal ill-formed subpart (a stray byte, a sequence cut short,
/// an overlong form, a surrogate, a value above U+10FFFF) is replaced by one U+FFFD, as the Unicode
/// standard recommends; well-formed text comes back unchanged.
std::string validUTF8(std::string_view text);

/// RFC 4648 Base32 without padding.
std::string base32(ByteView bytes);
/// Base32 cut into groups of `group` characters joined by single spaces.
std::string base32Grouped(ByteView bytes, std::size_t group);

} // namespace velmora
