#pragma once

// A clipboard picture as the desktop client hands it to its host (texts from the phone are
// `PhoneText`).

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/SharedBytes.h"
#include "VelmoraDesktop/PhoneText.h"

#include <string>

namespace velmora {

/// A clipboard picture: its encoded bytes and MIME type ("image/png" or "image/jpeg" when it comes
/// from the pasteboard). The bytes are shared with the pasteboard's item, not copied from it.
struct ClipImage {
    SharedBytes bytes;
    std::string mime;
    friend bool operator==(const ClipImage&, const ClipImage&) = default;
};

} // namespace velmora
