#pragma once

#include "VelmoraProtocol/Envelope.h"

#include <exception>
#include <string>

namespace velmora {

/// The phone's error reply to a request: its code, its detail text and, when a resource is busy, the
/// name of the computer that holds it. The reply's `message` and `diagnostic_id` are not carried.
class RPCError : public std::exception {
public:
    RPCError(VLErrorCode errorCode, std::string errorDetail, std::string holder = {});
    /// The error carried by an error reply.
    static RPCError from(const VLErrorReply& reply);

    VLErrorCode code;
    std::string detail;
    std::string holderName;

    /// "RPCError " and the code's name (or number); never the phone's texts.
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RPCError& a, const RPCError& b) {
        return a.code == b.code && a.detail == b.detail && a.holderName == b.holderName;
    }

private:
    std::string description_;
};

} // namespace velmora
