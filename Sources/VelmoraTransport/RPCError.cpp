/*
 * Turns an error reply into an exception whose what() text is built once, at construction, from
 * the code alone.
 */
#include "VelmoraTransport/RPCError.h"

namespace velmora {

namespace {
std::string describeCode(VLErrorCode code) {
    // A value outside the known codes has no name, so its number is printed instead.
    if (v1::ErrorCode_IsValid(code)) return v1::ErrorCode_Name(code);
    return std::to_string(static_cast<int>(code));
}
} // namespace

RPCError::RPCError(VLErrorCode errorCode, std::string errorDetail, std::string holder)
    : code(errorCode), detail(std::move(errorDetail)), holderName(std::move(holder)),
      description_("RPCError " + describeCode(errorCode)) {}

RPCError RPCError::from(const VLErrorReply& reply) {
    return RPCError(reply.code(), reply.detail(), reply.holder_name());
}

} // namespace velmora
