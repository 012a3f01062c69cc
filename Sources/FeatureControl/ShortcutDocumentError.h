#pragma once

#include <string>

namespace velmora {

/// Why a shortcut map document was refused. The whole document is refused: no part of it is used.
/// `reason` is an English sentence naming the key or binding at fault; it never repeats the
/// document's content.
struct ShortcutDocumentError {
    std::string reason;
    friend bool operator==(const ShortcutDocumentError&, const ShortcutDocumentError&) = default;
};

} // namespace velmora
