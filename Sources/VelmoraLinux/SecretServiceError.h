#pragma once

#include "VelmoraSession/SecureStore.h"

#include <exception>
#include <string_view>

namespace velmora {

/// A failure of the Secret Service store. It carries no detail of the service's own error, which is
/// never read.
class SecretServiceError : public SecureStoreError {
public:
    enum class Code {
        /// The Secret Service could not be asked or did not answer (no service, no bus, a locked or
        /// hung keyring).
        unavailable,
        /// The stored item exists but its text is not the Base64 that the store writes.
        unreadable,
    };

    explicit SecretServiceError(Code code) : code_(code) {}

    Code code() const { return code_; }
    int failureCode() const noexcept override { return static_cast<int>(code_); }
    const char* what() const noexcept override;

    friend bool operator==(const SecretServiceError& a, const SecretServiceError& b) {
        return a.code_ == b.code_;
    }

private:
    Code code_;
};

/// The code's name, for log lines.
constexpr std::string_view rawValue(SecretServiceError::Code code) {
    return code == SecretServiceError::Code::unavailable ? "unavailable" : "unreadable";
}

} // namespace velmora
