#pragma once

// The clipboard values the desktop client hands its host: a text copied on the phone, with the
// phone's sensitivity mark, and a picture.

#include "VelmoraCore/Bytes.h"

#include <string>

namespace velmora {

/// A clipboard picture: its encoded bytes and MIME type ("image/png" or "image/jpeg" when it comes
/// from the pasteboard).
struct ClipImage {
    Bytes bytes;
    std::string mime;
    friend bool operator==(const ClipImage&, const ClipImage&) = default;
};

/// A text copied on the phone. `sensitive` is the phone's mark (a password, say): the host keeps
/// such a text concealed.
struct PhoneText {
    std::string text;
    bool sensitive = false;
    friend bool operator==(const PhoneText&, const PhoneText&) = default;
};

} // namespace velmora
