#pragma once

// The one error of every operation on the phone's files, how an error reply's code becomes it, and
// how it reaches the mounted folder.

#include <cstdint>
#include <exception>
#include <string>

namespace velmora {

/// The files client's error. `conflict`, `invalidName` and `other` carry a text (the error reply's
/// detail, or the client's own words); the other cases carry none. Two errors are equal when they are
/// the same case with the same text.
class FilesError : public std::exception {
public:
    enum class Kind {
        conflict,
        invalidName,
        other,
        notFound,
        anchorExpired,
        unreachable,
        permission,
        integrity
    };

    static FilesError conflict(std::string detail) { return {Kind::conflict, std::move(detail)}; }
    static FilesError invalidName(std::string detail) { return {Kind::invalidName, std::move(detail)}; }
    static FilesError other(std::string detail) { return {Kind::other, std::move(detail)}; }
    static FilesError notFound() { return {Kind::notFound, {}}; }
    static FilesError anchorExpired() { return {Kind::anchorExpired, {}}; }
    static FilesError unreachable() { return {Kind::unreachable, {}}; }
    static FilesError permission() { return {Kind::permission, {}}; }
    static FilesError integrity() { return {Kind::integrity, {}}; }

    /// The error for an error reply with this code (a number the code enumeration does not list
    /// included) and detail text: NOT_FOUND and GONE are not found, ANCHOR_EXPIRED anchor expired,
    /// UNAUTHORIZED and PERMISSION_REQUIRED permission, BUSY and UNAVAILABLE unreachable, CONFLICT a
    /// conflict and INVALID_ARGUMENT an invalid name (both with the detail), anything else other (with
    /// the detail).
    static FilesError fromErrorReply(std::int32_t code, std::string detail);

    Kind kind() const { return kind_; }
    /// The text of `conflict`, `invalidName` and `other`; empty for every other case.
    const std::string& detail() const { return detail_; }
    /// A short English reason naming the case; never the detail, which comes from the phone.
    const char* what() const noexcept override;

    friend bool operator==(const FilesError& a, const FilesError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    FilesError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

/// The error of a file source towards the mounted folder.
enum class NFSSourceError { noEntry, notDir, io, exists, notEmpty, isDir, notSupported };

/// How the phone volume source reports a files error: a conflict as exists, an invalid name as not
/// supported, not found as no entry, everything else as an I/O error.
NFSSourceError nfsSourceError(const FilesError& error);

} // namespace velmora
