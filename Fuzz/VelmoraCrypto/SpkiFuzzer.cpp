// The phone's certificate as it arrives in the TLS handshake or a pairing record: any bytes. Nothing
// crashes; a key is found only in exactly one DER certificate, and what comes out is always the
// canonical 91-byte P-256 SubjectPublicKeyInfo (the prefix, then an uncompressed point), the same
// every time and the same as rebuilding it from its own point.

#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraCrypto/SPKI.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const auto spki = SPKI::of(input);
    if (!spki) return 0;
    if (spki->size() != SPKI::p256Prefix.size() + 65) std::abort();
    if (!std::equal(SPKI::p256Prefix.begin(), SPKI::p256Prefix.end(), spki->begin())) std::abort();
    const ByteView point = ByteView(*spki).subspan(SPKI::p256Prefix.size());
    if (point[0] != 0x04) std::abort(); // uncompressed, whatever form the certificate held
    if (SPKI::p256(point) != *spki) std::abort();
    if (SPKI::of(input) != spki) std::abort();
    // The fingerprint of what came out names the device: computing it never fails.
    (void)Fingerprint::ofSPKI(*spki);
    return 0;
}
