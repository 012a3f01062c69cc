/*
 * Maps each attempt outcome to its fixed word through one switch without a default, so a compiler
 * that checks enum switches can point out a kind added without a word.
 */
#include "VelmoraSession/AttemptResult.h"

namespace velmora {

std::string_view rawValue(AttemptResult::Kind kind) {
    using Kind = AttemptResult::Kind;
    switch (kind) {
    case Kind::connected:
        return "connected";
    case Kind::candidate:
        return "candidate";
    case Kind::updateRequired:
        return "updateRequired";
    case Kind::busy:
        return "busy";
    case Kind::revoked:
        return "revoked";
    case Kind::failed:
        return "failed";
    case Kind::windowElapsed:
        return "windowElapsed";
    case Kind::poked:
        return "poked";
    case Kind::headStartElapsed:
        return "headStartElapsed";
    case Kind::failedOpeningLink:
        return "failedOpeningLink";
    }
    // Reached only for a number outside the enumerators.
    return "";
}

} // namespace velmora
