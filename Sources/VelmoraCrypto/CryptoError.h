#pragma once

#include <exception>

namespace velmora {

/// A failure of the cryptographic library while building a key or certificate or while sealing.
/// The reason texts are fixed English phrases: no key, nonce or other secret ever enters them.
class CryptoError : public std::exception {
public:
    enum class Code {
        keyGeneration,
        invalidKey,
        certificateName,
        certificateTime,
        certificateEncoding,
        certificateSigning,
        cipher,
    };

    explicit CryptoError(Code code) : code_(code) {}

    Code code() const { return code_; }
    const char* what() const noexcept override;

    friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

} // namespace velmora
