/*
 * Supplies the factory that wraps a new realtime client in the link interface for each call.
 */
#include "FeatureMirroring/RealtimeLink.h"

namespace velmora {

RealtimeLinkFactory RealtimeClientLink::factory(Sleeper& sleeper, RedactingLogger log) {
    return [&sleeper, log = std::move(log)](const std::optional<std::string>& host, std::uint16_t port,
                                            const RealtimeKeys& keys, ByteView sessionToken,
                                            std::shared_ptr<DatagramMux> usb,
                                            std::shared_ptr<RealtimeCounter> counter,
                                            RealtimeLink::Inbound inbound) -> std::shared_ptr<RealtimeLink> {
        // `usb`, `counter` and `inbound` belong to this call and are moved on; `log` stays in the
        // closure, since the factory may be called again for the next link.
        auto client = RealtimeClient::make(
            host, port, keys, sessionToken, std::move(usb), std::move(counter), [] {}, std::move(inbound),
            sleeper, log);
        return std::make_shared<RealtimeClientLink>(std::move(client));
    };
}

} // namespace velmora
