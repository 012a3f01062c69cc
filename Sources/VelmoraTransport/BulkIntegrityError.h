#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velmora {

/// A refused or broken bulk transfer, with a short English reason ("sha-256 mismatch",
/// "out-of-order chunk", "bulk connection closed", ...). Sinks of other modules raise it with
/// reasons of their own.
class BulkIntegrityError : public std::exception {
public:
    explicit BulkIntegrityError(std::string reason) : reason_(std::move(reason)) {}

    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    friend bool operator==(const BulkIntegrityError& a, const BulkIntegrityError& b) {
        return a.reason_ == b.reason_;
    }

    /// The reason every registered sink hears when the channel ends.
    static BulkIntegrityError connectionClosed() { return BulkIntegrityError("bulk connection closed"); }
    /// The reason of a transfer that would grow beyond `limit` bytes.
    static BulkIntegrityError exceeds(std::uint64_t limit) {
        return BulkIntegrityError("transfer exceeds " + std::to_string(limit) + " bytes");
    }

private:
    std::string reason_;
};

} // namespace velmora
