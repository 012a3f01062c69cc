/*
 * Maps each pairing failure to a fixed text name, which the thrown form of the failure also gives
 * as its message.
 */
#include "VelmoraSession/PairingOutcome.h"

namespace velmora {

std::string_view caseName(MacPairingFailure failure) {
    switch (failure) {
    case MacPairingFailure::rejected:
        return "rejected";
    case MacPairingFailure::badPhoneProof:
        return "badPhoneProof";
    case MacPairingFailure::declinedOnPhone:
        return "declinedOnPhone";
    case MacPairingFailure::declinedOnMac:
        return "declinedOnMac";
    case MacPairingFailure::commitmentMismatch:
        return "commitmentMismatch";
    case MacPairingFailure::phoneFull:
        return "phoneFull";
    case MacPairingFailure::timedOut:
        return "timedOut";
    case MacPairingFailure::protocolError:
        return "protocolError";
    case MacPairingFailure::storageFailed:
        return "storageFailed";
    }
    return "unknown";
}

// Handing out data() as a C string works because caseName returns views of whole string literals,
// which end in a zero byte and live as long as the program.
const char* MacPairingError::what() const noexcept {
    return caseName(failure_).data();
}

} // namespace velmora
