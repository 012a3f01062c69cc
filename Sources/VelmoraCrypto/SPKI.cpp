#include "VelmoraCrypto/SPKI.h"

#include "VelmoraCrypto/OpenSSLSupport.h"

#include <algorithm>
#include <climits>

namespace velmora {

Bytes SPKI::p256(ByteView x963) {
    Bytes out(p256Prefix.size() + x963.size());
    const auto rest = std::copy(p256Prefix.begin(), p256Prefix.end(), out.begin());
    std::copy(x963.begin(), x963.end(), rest);
    return out;
}

std::optional<Bytes> SPKI::of(ByteView certificateDER) noexcept {
    try {
        if (certificateDER.empty() || certificateDER.size() > static_cast<std::size_t>(LONG_MAX))
            return std::nullopt;
        const unsigned char* cursor = certificateDER.data();
        ossl::Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDER.size())));
        // Exactly one DER node: bytes left after the certificate make the input something else.
        if (!certificate || cursor != certificateDER.data() + certificateDER.size()) return std::nullopt;
        const auto point = ossl::p256Point(X509_get0_pubkey(certificate.get()));
        if (!point) return std::nullopt;
        return p256(*point);
    } catch (...) {
        // A certificate the library cannot take apart carries no key this system can use; the
        // caller refuses it (a failed handshake), so nothing is lost by not saying why.
        return std::nullopt;
    }
}

} // namespace velmora
