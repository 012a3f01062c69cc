/*
 * Follows a phone's error reply through its two translations: a numeric code and detail become a
 * FilesError, and a FilesError becomes the error that the NFS side reports. Both steps are checked
 * by tables with a row for each kind of outcome. The file ids used on the NFS side are checked
 * here too, against fixed hash values of the node id.
 */
#include "VelmoraProtocol/FilesError.h"

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/NFSFileID.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The code is a plain integer, so numbers outside the enum such as 42 and -1 must also give a
// result, and they fall into other. Only other, conflict and invalidName keep the detail "why";
// the remaining kinds drop it, and NOT_FOUND and GONE end up as the same error.
TEST(FilesError, FromEveryErrorReplyCode) {
    const std::pair<std::int32_t, FilesError> cases[] = {
        {v1::ERROR_CODE_UNSPECIFIED, FilesError::other("why")},
        {v1::VERSION_UNSUPPORTED, FilesError::other("why")},
        {v1::UNAUTHORIZED, FilesError::permission()},
        {v1::BUSY, FilesError::unreachable()},
        {v1::NOT_FOUND, FilesError::notFound()},
        {v1::GONE, FilesError::notFound()},
        {v1::PERMISSION_REQUIRED, FilesError::permission()},
        {v1::CONFLICT, FilesError::conflict("why")},
        {v1::INVALID_ARGUMENT, FilesError::invalidName("why")},
        {v1::ANCHOR_EXPIRED, FilesError::anchorExpired()},
        {v1::RATE_LIMITED, FilesError::other("why")},
        {v1::UNAVAILABLE, FilesError::unreachable()},
        {v1::INTERNAL, FilesError::other("why")},
        {42, FilesError::other("why")},
        {-1, FilesError::other("why")},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(FilesError::fromErrorReply(code, "why"), expected) << "code " << code;
}

// Two errors are equal only when both the kind and the detail match, so the tables in this file
// compare the two at once.
TEST(FilesError, EqualityAndReasonText) {
    EXPECT_EQ(FilesError::conflict("a"), FilesError::conflict("a"));
    EXPECT_NE(FilesError::conflict("a"), FilesError::conflict("b"));
    EXPECT_NE(FilesError::conflict("a"), FilesError::invalidName("a"));
    EXPECT_EQ(FilesError::fromErrorReply(v1::NOT_FOUND, "ignored").detail(), "");
    // The reason text never repeats the phone's detail, which may name a file.
    EXPECT_EQ(std::string(FilesError::conflict("secret.txt").what()), "conflict");
}

// Three kinds have an NFS error of their own, and the other five collapse into io.
TEST(FilesError, AsTheMountedFolderSeesIt) {
    const std::pair<FilesError, NFSSourceError> cases[] = {
        {FilesError::conflict("x"), NFSSourceError::exists},
        {FilesError::invalidName("x"), NFSSourceError::notSupported},
        {FilesError::notFound(), NFSSourceError::noEntry},
        {FilesError::other("x"), NFSSourceError::io},
        {FilesError::anchorExpired(), NFSSourceError::io},
        {FilesError::unreachable(), NFSSourceError::io},
        {FilesError::permission(), NFSSourceError::io},
        {FilesError::integrity(), NFSSourceError::io},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(nfsSourceError(error), expected) << error.what();
}

// The hash is 64-bit FNV-1a, which mixes each byte in by xor before it multiplies; the reverse
// order would give another value for "a".
TEST(NFSFileID, FnvOfTheNodeID) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"", 0xcbf29ce484222325u},   {"a", 0xaf63dc4c8601ec8cu},        {"f1", 0x08988b07b5422838u},
        {"d1", 0x08917f07b53bf526u}, {"\xc3\xa9", 0x0ac21707b7181e01u}, // bytes above 0x7F count as unsigned
    };
    for (const auto& [id, fileID] : cases)
        EXPECT_EQ(NFSFileID::of(id), fileID) << '"' << id << '"';
    // This fails the build, not the test run, if the function can no longer be evaluated at
    // compile time.
    static_assert(NFSFileID::of("a") == 0xaf63dc4c8601ec8cu);
}

} // namespace
} // namespace velmora
