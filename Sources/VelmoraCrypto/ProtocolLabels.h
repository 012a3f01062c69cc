#pragma once

// The fixed ASCII labels mixed into the pairing, presence, discovery and realtime derivations.
// They are constants of the protocol shared with the phone: each value must equal the phone's byte
// for byte, or pairing, presence recognition, discovery and the realtime path stop interoperating.
// The lengths are fixed by the protocol; the static_asserts below keep them. They are public
// constants, not secrets.

#include <string_view>

namespace velmora {

class ProtocolLabels {
public:
    ProtocolLabels() = delete;

    /// QR pairing proof label (15 bytes). Must equal the phone's value.
    static constexpr std::string_view pairLabel = "velmora-pair-v1";
    /// Short authentication string label (14 bytes). Must equal the phone's value.
    static constexpr std::string_view sasLabel = "velmora-sas-v1";
    /// HKDF info of both pairing-key derivations, QR secret and code nonces (16 bytes). Must equal the
    /// phone's value.
    static constexpr std::string_view kPairInfo = "velmora-kpair-v1";
    /// Hourly presence token label (8 bytes). Must equal the phone's value.
    static constexpr std::string_view presenceLabel = "vl-pres1";
    /// Discovery query tag label for a paired phone (21 bytes). Must equal the phone's value.
    static constexpr std::string_view queryTagLabel = "velmora-disc-query-v1";
    /// Discovery reply proof label for a paired phone (21 bytes). Must equal the phone's value.
    static constexpr std::string_view replyProofLabel = "velmora-disc-reply-v1";
    /// Discovery query tag label for QR pairing (24 bytes). Must equal the phone's value.
    static constexpr std::string_view pairTagLabel = "velmora-disc-pair-tag-v1";
    /// Discovery reply proof label for QR pairing (26 bytes). Must equal the phone's value.
    static constexpr std::string_view pairReplyProofLabel = "velmora-disc-pair-reply-v1";

    /// Realtime key derivation label (13 bytes), followed in the HKDF info by a direction word. Must
    /// equal the phone's value.
    static constexpr std::string_view realtimeLabel = "velmora-rt-v1";
    /// Direction word of the computer-to-phone key (3 bytes). Must equal the phone's value.
    static constexpr std::string_view macToPhoneWord = "m2p";
    /// Direction word of the phone-to-computer key (3 bytes). Must equal the phone's value.
    static constexpr std::string_view phoneToMacWord = "p2m";
};

static_assert(ProtocolLabels::pairLabel.size() == 15);
static_assert(ProtocolLabels::sasLabel.size() == 14);
static_assert(ProtocolLabels::kPairInfo.size() == 16);
static_assert(ProtocolLabels::presenceLabel.size() == 8);
static_assert(ProtocolLabels::queryTagLabel.size() == 21);
static_assert(ProtocolLabels::replyProofLabel.size() == 21);
static_assert(ProtocolLabels::pairTagLabel.size() == 24);
static_assert(ProtocolLabels::pairReplyProofLabel.size() == 26);
static_assert(ProtocolLabels::realtimeLabel.size() == 13);
static_assert(ProtocolLabels::macToPhoneWord.size() == 3);
static_assert(ProtocolLabels::phoneToMacWord.size() == 3);

} // namespace velmora
