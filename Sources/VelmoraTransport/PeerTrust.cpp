/*
 * Builds the three kinds of trust and judges a fingerprint by the stored kind; each factory fills
 * just the field that its branch in accepts reads.
 */
#include "VelmoraTransport/PeerTrust.h"

#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

PeerTrust PeerTrust::pinned(const Fingerprint& expected) {
    return PeerTrust(Kind::pinned, expected, nullptr);
}

PeerTrust PeerTrust::custom(Predicate predicate) {
    return PeerTrust(Kind::custom, std::nullopt, std::make_shared<const Predicate>(std::move(predicate)));
}

PeerTrust PeerTrust::acceptAnyAndRecord() {
    return PeerTrust(Kind::acceptAnyAndRecord, std::nullopt, nullptr);
}

bool PeerTrust::accepts(const Fingerprint& candidate) const {
    switch (kind_) {
    case Kind::pinned:
        return VLCrypto::equal(expected_->bytes(), candidate.bytes());
    case Kind::custom:
        // An empty function is tested for first and refuses the peer, since calling it would throw
        // std::bad_function_call.
        return *predicate_ && (*predicate_)(candidate);
    case Kind::acceptAnyAndRecord:
        return true;
    }
    return false;
}

} // namespace velmora
