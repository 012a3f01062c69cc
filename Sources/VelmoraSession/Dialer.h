#pragma once

#include "VelmoraSession/DialTarget.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/PeerTrust.h"

#include <memory>

namespace velmora {

/// Dialling the phone: an open byte stream to `target` whose peer certificate satisfied `trust`.
///
/// Every failure is a thrown error (normally `TransportError`: unreachable, time-out, untrusted peer,
/// or a target this dialer cannot reach such as USB); callers treat any failure as a target that did
/// not answer. A stream handed out belongs to the caller, who closes it. Implementations accept calls
/// from any thread and from several callers at once.
class Dialer {
public:
    virtual ~Dialer() = default;
    virtual Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) = 0;
};

} // namespace velmora
