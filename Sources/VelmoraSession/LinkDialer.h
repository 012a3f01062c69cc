#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/ByteStream.h"

#include <memory>

namespace velmora {

/// Opening one raw link to the paired phone over Wi-Fi or USB, on which the link manager runs the
/// link handshake. Failures are thrown (a `LinkError` or the transport's error). Implementations
/// accept calls from several tasks at once.
class LinkDialer {
public:
    virtual ~LinkDialer() = default;
    virtual Awaitable<std::shared_ptr<ByteStream>> dial(VLLinkKind kind) = 0;
};

} // namespace velmora
