/*
 * Maps each code to a fixed string literal, so what() allocates nothing and its result never
 * expires.
 */
#include "VelmoraLinux/SecretServiceError.h"

namespace velmora {

const char* SecretServiceError::what() const noexcept {
    switch (code_) {
    case Code::unavailable:
        return "the Secret Service is unavailable";
    case Code::unreadable:
        return "the stored secret is unreadable";
    }
    return "Secret Service failure";
}

} // namespace velmora
