#pragma once

#include <string>

namespace velmora {

/// Why a camera settings document (orientation, controls) was refused. The whole document is
/// refused: no part of it is used. `reason` is an English sentence naming the key at fault; it never
/// repeats the document's content.
struct CameraDocumentError {
    std::string reason;
    friend bool operator==(const CameraDocumentError&, const CameraDocumentError&) = default;
};

} // namespace velmora
