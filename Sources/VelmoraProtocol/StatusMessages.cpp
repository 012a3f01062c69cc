/*
 * Selects the status body of a request envelope by mutable access alone, and copies the reading
 * out of an answer.
 */
#include "VelmoraProtocol/StatusMessages.h"

namespace velmora {

VLEnvelope makeSystemStatusRequestEnvelope() {
    VLEnvelope envelope;
    envelope.mutable_system_status_request();
    return envelope;
}

std::optional<VLSystemStatus> systemStatusFromAnswer(const VLEnvelope& answer) {
    if (answer.body_case() != VLEnvelope::kSystemStatus) return std::nullopt;
    return answer.system_status();
}

} // namespace velmora
