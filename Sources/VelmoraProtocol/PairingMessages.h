#pragma once

// The pairing messages under the names the rest of the system uses, and the computer's answer in the
// confirmation step that ends both pairing exchanges.

#include "VelmoraProtocol/Generated/pairing.pb.h"
#include "VelmoraProtocol/WireEnum.h"
#include "VelmoraProtocol/WireMessage.h"

#include <string_view>

namespace velmora {

using VLPairProof = v1::PairProof;
using VLPairCommit = v1::PairCommit;
using VLPairNonce = v1::PairNonce;
using VLPairReveal = v1::PairReveal;
using VLPairConfirm = v1::PairConfirm;
using VLUnpair = v1::Unpair;
using VLBusy = v1::Busy;
using VLSwitchRequest = v1::SwitchRequest;

/// The computer's reply to the phone's confirmation: accepted only when both sides accepted (so a
/// phone that declines hears a refusal too), with the computer's name and model.
VLPairConfirm makePairConfirmReply(bool macAccepted, const VLPairConfirm& phone, std::string_view displayName,
                                   std::string_view model);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::PairProof::Role);
