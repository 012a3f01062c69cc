#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCrypto/Fingerprint.h"

#include <string>

namespace velmora {

/// What this computer shows as its pairing QR code: its name, its fingerprint, a fresh 16-byte
/// secret and a fresh 8-byte pairing session id. The phone that scans it proves knowledge of the
/// secret; the session id lets the phone announce itself ("ps" in its mDNS record).
///
/// The secret is what makes the pairing safe: the payload and its `uri` must never reach a log.
struct QRPayload {
    std::string macName;
    Fingerprint macFingerprint;
    Bytes secret; ///< 16 bytes
    Bytes sid;    ///< 8 bytes

    /// A new payload: the secret is drawn first, then the session id.
    static QRPayload generate(std::string macName, const Fingerprint& fingerprint, RandomSource& random);

    /// The session id as 16 lowercase hexadecimal characters.
    std::string sidHex() const;

    /// The QR text: "velmora://pair?v=1&n=" + the name, percent-encoded (letters, digits and "-_.*"
    /// pass, a space becomes "+", every other byte of its UTF-8 form "%XX") + "&fp=" + the
    /// fingerprint in Base64URL + "&s=" + the secret in Base64URL + "&sid=" + `sidHex`. Apart from
    /// the name it is always 114 characters long.
    std::string uri() const;

    bool operator==(const QRPayload&) const = default;
};

} // namespace velmora
