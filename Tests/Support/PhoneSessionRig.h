#pragma once

// One live phone session over in-memory streams, on the manual clock: the RPC session and the phone
// session on the computer's side, a scripted SimulatedPhone at the far end, the router the features
// register on, and bulk connections dialled into memory (MemoryBulkDialer) with the phone's channels
// at hand. For feature tests that want the real session, router and bulk channel without sockets.

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"
#include "Support/SimulatedPhoneBulk.h"

#include "VelmoraSession/PhoneSession.h"
#include "VelmoraTransport/EnvelopeConnection.h"

#include <memory>
#include <string>

namespace velmora::test {

struct PhoneSessionRig {
    AsyncHarness h;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone = SimulatedPhone::create(h.executor, pair.remote, h.clock);
    std::shared_ptr<RPCSession> rpc = RPCSession::create(
        h.executor, std::make_shared<EnvelopeConnection>(h.executor, pair.local), h.clock, std::nullopt);
    std::shared_ptr<MacRouter> router = std::make_shared<MacRouter>();
    std::shared_ptr<MemoryBulkDialer> dialer = std::make_shared<MemoryBulkDialer>(h.executor);

    PhoneSessionRig() { phone->start(); }
    ~PhoneSessionRig() {
        phone->stop();
        pair.local->close();
        h.run();
    }

    /// A session whose ack carries `ack`'s capabilities and services, with a bulk port.
    std::shared_ptr<PhoneSession> makeSession(VLHelloAck ack = {}) {
        ack.set_session_token("token-of-16bytes");
        ack.set_session_nonce(std::string(32, 'p'));
        ack.set_rt_secret(std::string(32, 's'));
        if (ack.bulk_port() == 0) ack.set_bulk_port(7001);
        std::array<std::uint8_t, 32> fingerprint{};
        fingerprint.fill(0x61);
        std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &h.clock};
        return PhoneSession::make({.executor = h.executor,
                                   .rpc = rpc,
                                   .ack = std::move(ack),
                                   .macNonce = Bytes(32, 0x0c),
                                   .target = DialTarget::hostPort({"10.0.0.5", 7000}),
                                   .route = Route::knownAddress,
                                   .router = router,
                                   .dialer = dialer,
                                   .phoneFingerprint = Fingerprint(fingerprint),
                                   .phoneHost = std::string("10.0.0.5"),
                                   .clock = clock});
    }

    /// Makes a session and starts serving the phone's inbound envelopes through the router.
    std::shared_ptr<PhoneSession> startSession(VLHelloAck ack = {}) {
        auto session = makeSession(std::move(ack));
        h.start([session]() -> Awaitable<void> { co_await session->run(); });
        h.run();
        return session;
    }

    std::shared_ptr<BulkChannel> phoneBulk(VLBulkAttach::Purpose purpose) {
        return dialer->endpoints.channel(purpose);
    }

    /// The phone sends `envelope` (a notice, or a request whose reply the test reads from `received`).
    void phoneSends(VLEnvelope envelope) {
        h.start([this, envelope]() { return phone->send(envelope); });
        h.run();
    }

    /// Envelopes with this body case the computer sent so far.
    std::vector<VLEnvelope> sent(VLEnvelope::BodyCase bodyCase) const {
        std::vector<VLEnvelope> found;
        for (auto& envelope : phone->received())
            if (envelope.body_case() == bodyCase) found.push_back(envelope);
        return found;
    }
};

} // namespace velmora::test
