#include "FeatureSystemStatus/SystemStatusMacFeature.h"

#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraTransport/RPCSession.h"

namespace velmora::SystemStatusMacFeature {

bool supported(const PhoneSession& session) {
    return hasCapability(session.ack(), Capabilities::status) &&
           helloAckServes(session.ack().serves(), PeerServices::status);
}

Awaitable<std::optional<VLSystemStatus>> fetch(std::shared_ptr<PhoneSession> session, Nanoseconds timeout) {
    if (!session || !supported(*session)) co_return std::nullopt;
    try {
        const auto answer = co_await session->rpc()->request(makeSystemStatusRequestEnvelope(), timeout);
        co_return systemStatusFromAnswer(answer);
    } catch (const boost::system::system_error& error) {
        if (isCancellation(error)) throw;
    } catch (const std::exception&) {
        // A time-out, an error reply or a closed session: no reading.
    }
    co_return std::nullopt;
}

Awaitable<void> poll(Sleeper& clock, Nanoseconds pause, Fetch fetch, Publish publish) {
    try {
        for (;;) {
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            auto status = co_await fetch();
            if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
            co_await publish(std::move(status));
            co_await clock.sleep(pause);
        }
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
}

} // namespace velmora::SystemStatusMacFeature
