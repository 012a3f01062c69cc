#pragma once

// The few Unicode operations remote input needs, over UTF-8 text: repairing ill-formed input,
// walking user-perceived characters (extended grapheme clusters) and upper-casing. Backed by ICU;
// safe from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace velmora::graphemes {

/// The text with every ill-formed UTF-8 sequence (each maximal ill-formed subpart) replaced by
/// U+FFFD; well-formed text comes back unchanged.
std::string wellFormed(std::string_view text);

/// Calls `visit` with each extended grapheme cluster of well-formed UTF-8 `text`, in order. The views
/// point into `text`; together they cover it exactly.
void forEach(std::string_view text, const std::function<void(std::string_view cluster)>& visit);

/// The first extended grapheme cluster of well-formed UTF-8 `text`; empty for an empty text.
std::string_view first(std::string_view text);

/// The full upper-case mapping of well-formed UTF-8 `text`, independent of any locale ("ß" becomes
/// "SS").
std::string upperCased(std::string_view text);

} // namespace velmora::graphemes
