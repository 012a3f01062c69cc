/*
 * Builds the computer's end of a files session in one coroutine. The TLS stream becomes an RPC
 * session, the phone session is made on that same RPC session, and the files transport gets both,
 * so its requests and its bulk channel belong to one session. The order matters, since each object
 * is built from the one before it.
 */
#include "Support/PhoneFilesLink.h"

#include "VelmoraCore/DeviceClock.h"
#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransportTLS/TLSDialer.h"

namespace velmora::test {

Awaitable<PhoneFilesLink> PhoneFilesLink::connect(Executor executor, DeviceIdentity identity,
                                                  SimulatedPhoneServer& server) {
    // The ack comes straight from the server object; no hello is exchanged on the connection
    // dialled below.
    const auto ack = server.helloAck();
    const auto port = server.port();
    TLSDialer dialer(identity, TLSDialer::defaultTimeout, executor);
    auto trust = PeerTrust::pinned(server.fingerprint());
    auto stream = co_await dialer.dialHostPort(SimulatedPhoneServer::host, port, std::move(trust));
    PhoneFilesLink link;
    link.rpc = RPCSession::create(executor, std::make_shared<EnvelopeConnection>(executor, stream),
                                  SystemSleeper::shared(), std::nullopt);
    auto target = DialTarget::hostPort({SimulatedPhoneServer::host, port});
    link.session = PhoneSession::make(
        {.executor = executor,
         .rpc = link.rpc,
         .ack = ack,
         .macNonce = Bytes(32, 0x0c),
         .target = std::move(target),
         .route = Route::manual,
         .router = std::make_shared<MacRouter>(),
         .dialer = std::make_shared<TLSTargetDialer>(identity, TLSDialer::defaultTimeout, executor,
                                                     SystemSleeper::shared(), nullptr),
         .phoneFingerprint = server.fingerprint(),
         .phoneHost = std::string(SimulatedPhoneServer::host),
         .clock = std::make_shared<SystemClock>()});
    // The session was given a copy of the ack, so it can still be read here.
    std::vector<std::string> capabilities(ack.capabilities().begin(), ack.capabilities().end());
    // The lambda holds its own pointer to the session and opens the bulk channel only when it is
    // called.
    link.transport = std::make_shared<RPCFilesTransport>(
        executor, link.rpc, std::move(capabilities),
        [session = link.session]() { return session->openBulk(VLBulkAttach::FILES); });
    co_return link;
}

} // namespace velmora::test
