#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmora {

/// A refused or broken bulk transfer: which rule it broke (`code`) and a short English reason
/// ("sha-256 mismatch", "out-of-order chunk", "bulk connection closed", ...). Callers that act on the
/// kind of failure test the code, never the words. Sinks of other modules raise it with reasons of
/// their own, as the case `refused`.
class BulkIntegrityError : public std::exception {
public:
    enum class Code {
        badHeaderLength,  ///< a frame's header length is 0 or too large
        chunkTooLarge,    ///< a frame announces, or a sender offers, more than one chunk's bytes
        connectionClosed, ///< the channel ended before the transfer did
        outOfOrder,       ///< a chunk's offset is not the count of bytes received so far
        exceedsLimit,     ///< the transfer would grow beyond the receiver's limit
        checksumMismatch, ///< the final digest differs from that of the bytes received
        alreadyEnded,     ///< a chunk came after the transfer's outcome
        earlyOverCap,     ///< the chunks held for nobody would exceed the channel's memory cap
        tooManyEarly,     ///< too many transfers are held for nobody already
        droppedUnclaimed, ///< the transfer was held for nobody and let go of to make room
        startOutsideData, ///< a send's start offset lies outside its data
        startOutsideFile, ///< a file send's start offset lies beyond the file's end
        fileShrank,       ///< a file being sent ended before the size it had at the start
        abandoned,        ///< the receiver stopped waiting; what more arrives is dropped
        claimedAgain,     ///< another claim of the same transfer took this one's place
        refused,          ///< a sink of another module refused with a reason of its own
    };

    /// The case `refused`, with the sink's own reason.
    explicit BulkIntegrityError(std::string reason) : BulkIntegrityError(Code::refused, std::move(reason)) {}

    static BulkIntegrityError badHeaderLength() { return {Code::badHeaderLength, "bad header length"}; }
    static BulkIntegrityError chunkTooLarge() { return {Code::chunkTooLarge, "chunk too large"}; }
    /// The reason every registered sink hears when the channel ends.
    static BulkIntegrityError connectionClosed() {
        return {Code::connectionClosed, "bulk connection closed"};
    }
    static BulkIntegrityError outOfOrder() { return {Code::outOfOrder, "out-of-order chunk"}; }
    /// A transfer that would grow beyond `limit` bytes.
    static BulkIntegrityError exceeds(std::uint64_t limit) {
        return {Code::exceedsLimit, "transfer exceeds " + std::to_string(limit) + " bytes"};
    }
    static BulkIntegrityError checksumMismatch() { return {Code::checksumMismatch, "sha-256 mismatch"}; }
    static BulkIntegrityError alreadyEnded() { return {Code::alreadyEnded, "transfer already ended"}; }
    /// Early buffers that would hold more than `cap` bytes in all.
    static BulkIntegrityError earlyOverCap(std::uint64_t cap) {
        return {Code::earlyOverCap, "early transfers exceed " + std::to_string(cap) + " bytes"};
    }
    static BulkIntegrityError tooManyEarly() { return {Code::tooManyEarly, "too many early transfers"}; }
    static BulkIntegrityError droppedUnclaimed() {
        return {Code::droppedUnclaimed, "early transfer dropped unclaimed"};
    }
    static BulkIntegrityError startOutsideData() {
        return {Code::startOutsideData, "start offset outside the data"};
    }
    static BulkIntegrityError startOutsideFile() {
        return {Code::startOutsideFile, "start offset outside the file"};
    }
    static BulkIntegrityError fileShrank() { return {Code::fileShrank, "file shrank during upload"}; }
    static BulkIntegrityError abandoned() { return {Code::abandoned, "transfer abandoned by its receiver"}; }
    static BulkIntegrityError claimedAgain() { return {Code::claimedAgain, "transfer claimed again"}; }

    Code code() const { return code_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    /// The case name ("badHeaderLength", "checksumMismatch", ...), for log lines.
    static std::string_view caseName(Code code) {
        switch (code) {
        case Code::badHeaderLength:
            return "badHeaderLength";
        case Code::chunkTooLarge:
            return "chunkTooLarge";
        case Code::connectionClosed:
            return "connectionClosed";
        case Code::outOfOrder:
            return "outOfOrder";
        case Code::exceedsLimit:
            return "exceedsLimit";
        case Code::checksumMismatch:
            return "checksumMismatch";
        case Code::alreadyEnded:
            return "alreadyEnded";
        case Code::earlyOverCap:
            return "earlyOverCap";
        case Code::tooManyEarly:
            return "tooManyEarly";
        case Code::droppedUnclaimed:
            return "droppedUnclaimed";
        case Code::startOutsideData:
            return "startOutsideData";
        case Code::startOutsideFile:
            return "startOutsideFile";
        case Code::fileShrank:
            return "fileShrank";
        case Code::abandoned:
            return "abandoned";
        case Code::claimedAgain:
            return "claimedAgain";
        case Code::refused:
            return "refused";
        }
        return "unknown";
    }
    friend std::string_view rawValue(Code code) { return caseName(code); }

    /// Same case and same reason.
    friend bool operator==(const BulkIntegrityError& a, const BulkIntegrityError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_;
    }

private:
    BulkIntegrityError(Code code, std::string reason) : code_(code), reason_(std::move(reason)) {}

    Code code_;
    std::string reason_;
};

} // namespace velmora
