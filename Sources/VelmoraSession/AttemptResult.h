#pragma once

#include "VelmoraSession/DialTarget.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class PhoneSession;

/// The outcome of one branch of a connection attempt, and of the whole attempt.
struct AttemptResult {
    enum class Kind {
        connected,         ///< a phone session (`session`)
        candidate,         ///< discovery found a target to dial (`target`)
        updateRequired,    ///< the phone refused the Hello as an unsupported protocol version
        busy,              ///< the phone serves another computer (`activeMac`)
        revoked,           ///< the phone closed the connection instead of answering the Hello
        failed,            ///< nothing conclusive
        windowElapsed,     ///< the attempt window ended
        poked,             ///< a poke asked for a fresh start
        headStartElapsed,  ///< the head start of the primary targets is over
        failedOpeningLink, ///< the link road could not open its control stream (never here)
    };

    Kind kind = Kind::failed;
    std::shared_ptr<PhoneSession> session;
    std::optional<DialTarget> target;
    std::string activeMac;

    static AttemptResult connected(std::shared_ptr<PhoneSession> session) {
        return {Kind::connected, std::move(session), std::nullopt, {}};
    }
    static AttemptResult candidate(DialTarget target) {
        return {Kind::candidate, nullptr, std::move(target), {}};
    }
    static AttemptResult busy(std::string activeMac) {
        return {Kind::busy, nullptr, std::nullopt, std::move(activeMac)};
    }
    static AttemptResult of(Kind kind) { return {kind, nullptr, std::nullopt, {}}; }
    static AttemptResult failed() { return of(Kind::failed); }
};

/// The kind word: "connected", "candidate", "updateRequired", "busy", "revoked", "failed",
/// "windowElapsed", "poked", "headStartElapsed" or "failedOpeningLink".
std::string_view rawValue(AttemptResult::Kind kind);

} // namespace velmora
