/*
 * Maps each failure code to a string literal, so what() allocates nothing and its pointer stays
 * valid after the exception object is gone.
 */
#include "VelmoraCrypto/CryptoError.h"

namespace velmora {

const char* CryptoError::what() const noexcept {
    switch (code_) {
    case Code::keyGeneration:
        return "key generation failed";
    case Code::invalidKey:
        return "not a valid P-256 private key";
    case Code::certificateName:
        return "could not build the certificate name";
    case Code::certificateTime:
        return "could not encode the certificate validity";
    case Code::certificateEncoding:
        return "could not encode the certificate";
    case Code::certificateSigning:
        return "could not sign the certificate";
    case Code::cipher:
        return "the cipher failed";
    }
    // Reached only by a value with no case above, so what() never returns null.
    return "cryptographic failure";
}

} // namespace velmora
