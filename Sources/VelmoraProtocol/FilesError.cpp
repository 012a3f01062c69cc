/*
 * Translates failures of the files requests in two steps: an error reply's code becomes a
 * FilesError case, and that case is then narrowed to the fewer answers the mounted folder can
 * give.
 */
#include "VelmoraProtocol/FilesError.h"

#include "VelmoraProtocol/Generated/envelope.pb.h"

namespace velmora {

FilesError FilesError::fromErrorReply(std::int32_t code, std::string detail) {
    switch (code) {
    case v1::NOT_FOUND:
    case v1::GONE:
        // The detail is dropped, so a NOT_FOUND and a GONE reply compare equal whatever text came
        // with them.
        return notFound();
    case v1::ANCHOR_EXPIRED:
        return anchorExpired();
    case v1::UNAUTHORIZED:
    case v1::PERMISSION_REQUIRED:
        return permission();
    case v1::BUSY:
    case v1::UNAVAILABLE:
        return unreachable();
    case v1::CONFLICT:
        return conflict(std::move(detail));
    case v1::INVALID_ARGUMENT:
        return invalidName(std::move(detail));
    default:
        return other(std::move(detail));
    }
}

const char* FilesError::what() const noexcept {
    // Each branch returns a string literal, so the pointer stays valid after the error is gone and
    // nothing here can throw.
    switch (kind_) {
    case Kind::conflict:
        return "conflict";
    case Kind::invalidName:
        return "invalid name";
    case Kind::other:
        return "files request failed";
    case Kind::notFound:
        return "not found";
    case Kind::anchorExpired:
        return "anchor expired";
    case Kind::unreachable:
        return "phone unreachable";
    case Kind::permission:
        return "permission denied";
    case Kind::integrity:
        return "transfer failed its integrity check";
    }
    return "files request failed";
}

NFSSourceError nfsSourceError(const FilesError& error) {
    switch (error.kind()) {
    case FilesError::Kind::conflict:
        return NFSSourceError::exists;
    case FilesError::Kind::invalidName:
        return NFSSourceError::notSupported;
    case FilesError::Kind::notFound:
        return NFSSourceError::noEntry;
    // anchorExpired, unreachable, permission, integrity and other merge here; code that must tell
    // them apart has to look at the FilesError first.
    default:
        return NFSSourceError::io;
    }
}

} // namespace velmora
