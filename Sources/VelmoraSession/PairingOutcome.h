#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/Fingerprint.h"

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

/// What a successful pairing exchange leaves: the shared pairing key and who the phone is.
struct PairingOutcome {
    Bytes kPair; ///< 32 bytes; a secret, stored only in the secure store
    std::string phoneName;
    std::string phoneModel;
    /// The key the phone presented in the TLS handshake of the pairing connection; never a value
    /// taken from a message.
    Fingerprint phoneFingerprint;

    bool operator==(const PairingOutcome&) const = default;
};

/// Why a pairing exchange ended without a paired phone.
enum class MacPairingFailure {
    rejected,           ///< the phone refused the computer's QR proof, or the proof request failed
    badPhoneProof,      ///< the phone's QR proof has the wrong role or does not verify
    declinedOnPhone,    ///< the phone's user declined
    declinedOnMac,      ///< this computer's user declined (code exchange)
    commitmentMismatch, ///< the phone's revealed nonce does not match its commitment
    phoneFull,          ///< the phone takes no further paired computer
    timedOut,           ///< the phone's answer never came
    protocolError,      ///< a message was missing or of the wrong kind, a request or the final reply failed
    storageFailed,      ///< the phone paired, but the keyring or the phones file refused to store it
};

/// The case name ("rejected", "badPhoneProof", …).
std::string_view caseName(MacPairingFailure failure);
/// The case name, for log lines.
inline std::string_view rawValue(MacPairingFailure failure) {
    return caseName(failure);
}

/// The result of a pairing exchange: the outcome, or why there is none.
using PairingResult = std::expected<PairingOutcome, MacPairingFailure>;

/// A pairing failure in thrown form, for callers that report it as an error.
class MacPairingError : public std::exception {
public:
    explicit MacPairingError(MacPairingFailure failure) : failure_(failure) {}
    MacPairingFailure failure() const { return failure_; }
    /// The case name.
    const char* what() const noexcept override;
    friend bool operator==(const MacPairingError& a, const MacPairingError& b) {
        return a.failure_ == b.failure_;
    }

private:
    MacPairingFailure failure_;
};

} // namespace velmora
