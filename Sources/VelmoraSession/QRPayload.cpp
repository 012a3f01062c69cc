/*
 * Builds the text of a pairing QR code. A payload is created with two freshly drawn random values,
 * and its URI joins them with the name and fingerprint in a fixed order. Only the name goes
 * through the form encoder, because Base64URL and hexadecimal characters need no escaping in a
 * query.
 */
#include "VelmoraSession/QRPayload.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/PairingCrypto.h"

namespace velmora {

namespace {

bool passesUnencoded(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '*';
}

// Form encoding of a query value: a space is "+", every byte that does not pass is "%XX".
std::string formEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte becomes three characters, so the loop never reallocates.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative
        // index below.
        const auto c = static_cast<unsigned char>(ch);
        if (passesUnencoded(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High half first: byte 0xC3 gives "%C3".
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

} // namespace

QRPayload QRPayload::generate(std::string macName, const Fingerprint& fingerprint, RandomSource& random) {
    Bytes secret = random.bytes(PairingCrypto::secretBytes);
    Bytes sid = random.bytes(PairingCrypto::sidBytes);
    return QRPayload{std::move(macName), fingerprint, std::move(secret), std::move(sid)};
}

std::string QRPayload::sidHex() const {
    return hex(sid);
}

std::string QRPayload::uri() const {
    std::string text = "velmora://pair?v=1&n=";
    text += formEncoded(macName);
    text += "&fp=";
    text += base64URL(macFingerprint.bytes());
    text += "&s=";
    text += base64URL(secret);
    text += "&sid=";
    text += sidHex();
    return text;
}

} // namespace velmora
