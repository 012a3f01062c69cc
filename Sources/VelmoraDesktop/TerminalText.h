#pragma once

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

} // namespace velmora::TerminalText
