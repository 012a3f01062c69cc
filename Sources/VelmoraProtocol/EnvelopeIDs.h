#pragma once

#include <cstdint>
#include <exception>
#include <mutex>

namespace velmora {

/// Every id after the largest 64-bit value has been handed out: the session that owns the counter
/// can number no further envelope and must end.
class EnvelopeIDsExhausted : public std::exception {
public:
    const char* what() const noexcept override { return "envelope ids exhausted"; }
};

/// Numbers the outgoing envelopes of one RPC session. Ids increase by one per call, are never
/// repeated and never wrap to 0. Safe to call from several tasks at once.
class EnvelopeIDs {
public:
    explicit EnvelopeIDs(std::uint64_t start) : nextID_(start) {}
    EnvelopeIDs(const EnvelopeIDs&) = delete;
    EnvelopeIDs& operator=(const EnvelopeIDs&) = delete;

    /// The next id. Throws `EnvelopeIDsExhausted` once the largest 64-bit value has been handed out.
    std::uint64_t next();

private:
    std::mutex lock_;
    std::uint64_t nextID_;
    bool exhausted_ = false;
};

} // namespace velmora
