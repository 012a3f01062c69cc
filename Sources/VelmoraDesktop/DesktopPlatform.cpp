/*
 * Gives each failure code a fixed name, which also serves as the exception's text.
 */
#include "VelmoraDesktop/DesktopPlatform.h"

namespace velmora {

std::string_view rawValue(DesktopError::Code code) {
    switch (code) {
    case DesktopError::Code::notPaired:
        return "notPaired";
    case DesktopError::Code::noPhoneCertificate:
        return "noPhoneCertificate";
    case DesktopError::Code::notConnected:
        return "notConnected";
    case DesktopError::Code::noFolders:
        return "noFolders";
    }
    return "unknown";
}

const char* DesktopError::what() const noexcept {
    // Valid as a C string only because `rawValue` returns views of whole string literals.
    return rawValue(code_).data();
}

} // namespace velmora
