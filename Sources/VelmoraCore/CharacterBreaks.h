#pragma once

// Grapheme-cluster segmentation shared by the logger's event-name sanitiser and the remote-control
// text path. Backed by ICU: users of this header link ICU themselves.

#include <unicode/brkiter.h>

#include <string_view>

namespace velmora::characterBreaks {

/// Whether every byte of `text` is ASCII (below 0x80).
bool isAscii(std::string_view text);

/// This thread's character (extended grapheme cluster) break iterator over the root locale, or null
/// when ICU has no segmentation data. The iterator belongs to the calling thread; a caller that sets
/// a text on it resets it to an empty text before it returns, so that nothing refers to the caller's
/// bytes afterwards.
icu::BreakIterator* threadIterator();

} // namespace velmora::characterBreaks
