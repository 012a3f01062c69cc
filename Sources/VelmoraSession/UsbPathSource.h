#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCrypto/Fingerprint.h"
#include "VelmoraSession/UsbLinkSpeed.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/DatagramMux.h"

#include <memory>
#include <optional>

namespace velmora {

/// A USB path to the paired phone, for sessions that run with link resumption. Nothing in the
/// shipped program implements it. `isUsable` answers at once; `usableUpdates` reports every change
/// of usability to one consumer; `connect` opens a raw byte stream on which the link handshake can
/// run; `realtimeMux` is the USB multiplexer (a `UsbMux` the source keeps running over its USB
/// connection) whose datagram frames carry the realtime path while a session's active link is USB,
/// none by default; `linkSpeed` is the negotiated speed, when known. Calls may come from several
/// tasks at once; `realtimeMux` and `isUsable` answer at once.
class UsbPathSource {
public:
    virtual ~UsbPathSource() = default;
    virtual bool isUsable(const Fingerprint& phone) = 0;
    virtual AsyncStream<bool> usableUpdates(const Fingerprint& phone) = 0;
    virtual Awaitable<std::shared_ptr<ByteStream>> connect(const Fingerprint& phone) = 0;
    virtual std::shared_ptr<DatagramMux> realtimeMux(const Fingerprint& /*phone*/) { return nullptr; }
    virtual std::optional<UsbLinkSpeed> linkSpeed(const Fingerprint& phone) = 0;
};

/// The current Wi-Fi transmit rate in Mbit/s, when known. Nothing in the shipped program implements
/// it.
class WifiRateSource {
public:
    virtual ~WifiRateSource() = default;
    virtual std::optional<double> txMbps() = 0;
};

} // namespace velmora
