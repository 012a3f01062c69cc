#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::TerminalText {

/// `text` made safe to print as one argument of one line on a terminal: it can no longer end the
/// line, move the cursor or change the terminal's state, and the original stays recoverable.
/// Ill-formed UTF-8 becomes U+FFFD first; then a backslash is written "\\", line feed "\n", carriage
/// return "\r", tab "\t", every other C0 control and DEL "\xNN" (lower-case hex), and each C1
/// control (U+0080 to U+009F, which some terminals take for ESC sequences) "\uNNNN". Everything else
/// passes unchanged.
std::string escaped(std::string_view text);

/// `escaped(text)` handed to `sink` piece by piece, each the escape of about `chunk` bytes of `text`
/// (at least 4), so that a long text is never held escaped as a whole: the pieces joined are
/// `escaped(text)`. Stops early when `sink` returns false, and returns false then.
bool escapedInPieces(std::string_view text, std::size_t chunk,
                     const std::function<bool(std::string_view piece)>& sink);

} // namespace velmora::TerminalText
