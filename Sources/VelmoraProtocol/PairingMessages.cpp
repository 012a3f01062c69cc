/*
 * Merges the computer's verdict with the phone's into one reply, whose name and model are filled
 * in whether or not the pairing was accepted.
 */
#include "VelmoraProtocol/PairingMessages.h"

#include <string>

namespace velmora {

VLPairConfirm makePairConfirmReply(bool macAccepted, const VLPairConfirm& phone, std::string_view displayName,
                                   std::string_view model) {
    VLPairConfirm reply;
    reply.set_accepted(macAccepted && phone.accepted());
    reply.set_display_name(std::string(displayName));
    reply.set_model(std::string(model));
    return reply;
}

} // namespace velmora
