/*
 * Tests the TLS dialer and its stream against a simulated phone on the loopback address: trust,
 * refused handshakes, time-outs, address fallback, ordered writes, closing and limits on
 * buffering. A test starts an operation on the harness, pumps until its outcome is done and then
 * compares the value or the error. Nothing on the computer's side happens between pumps, while the
 * phone goes on by itself, so checks on the phone wait for a condition instead of reading it once.
 * Several tests rely on this split to hold one side still while the other acts.
 */
#include "Support/AsyncTesting.h"
#include "Support/EnvelopeTesting.h"
#include "Support/SimulatedPhoneServer.h"

#include "VelmoraCrypto/SPKI.h"
#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Each call generates a new identity, so two of them have different fingerprints, whatever their
// names.
DeviceIdentity makeIdentity(const char* name) {
    SystemRandom random;
    return DeviceIdentity::generate(name, 1'700'000'000'000, random);
}

// The computer's side runs on a harness driven by the test thread, with a ManualClock for the dialer's
// time-outs (so they pass only when the test says); the simulated phone runs on its own thread.
struct TLSTest : ::testing::Test {
    AsyncHarness harness;
    DeviceIdentity identity = makeIdentity("Desk");

    // Builds a new dialer from the identity as it is at the time of the call, so a test may
    // replace the identity first. With the default empty resolver, service names cannot be
    // dialled.
    TLSDialer dialer(TLSDialer::Resolver resolver = {}) {
        return TLSDialer(identity, TLSDialer::defaultTimeout, harness.executor, harness.clock,
                         std::move(resolver));
    }

    // A failed fatal assertion leaves only this helper, not the test that called it, so the caller
    // still goes on to look at the outcome.
    template <class T>
    void finish(const std::shared_ptr<Outcome<T>>& outcome) {
        ASSERT_TRUE(harness.pumpUntil([&] { return outcome->done; })) << "the operation did not end";
    }

    std::shared_ptr<TLSStream> connect(const SimulatedPhoneServer& phone, PeerTrust trust) {
        auto outcome = harness.start([this, &phone, trust] {
            return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(), trust);
        });
        finish(outcome);
        // The failure is not reported here; callers assert that the pointer is not null.
        if (!outcome->succeeded()) return nullptr;
        return *outcome->value;
    }

    template <class T>
    static std::optional<TransportError> transportError(const std::shared_ptr<Outcome<T>>& outcome) {
        return outcome->template errorAs<TransportError>();
    }

    std::optional<Bytes> readOnce(const std::shared_ptr<TLSStream>& stream) {
        auto outcome = harness.start([stream] { return stream->read(); });
        finish(outcome);
        EXPECT_TRUE(outcome->succeeded());
        // The outcome wraps the read's own optional. Flattening the two gives nothing both for a
        // failed read, already reported above, and for the end of the stream.
        return outcome->value.value_or(std::nullopt);
    }

    // Reads control frames until one envelope is complete.
    std::optional<VLEnvelope> readEnvelope(const std::shared_ptr<TLSStream>& stream) {
        // The decoder lives only for this call and frames after the first are dropped, so this
        // suits an exchange in which a single envelope is expected.
        ControlFraming::Decoder decoder;
        for (int i = 0; i < 100; ++i) {
            auto block = readOnce(stream);
            if (!block) return std::nullopt;
            auto frames = decoder.feed(*block);
            // A block that completes no frame just leads to another read, up to the limit of 100.
            if (frames && !frames->empty()) return decodeEnvelope(frames->front()).value();
        }
        return std::nullopt;
    }

    // When failure is expected, any error other than closed fails the test too.
    void write(const std::shared_ptr<TLSStream>& stream, Bytes bytes, bool expectSuccess = true) {
        auto outcome = harness.start([stream, bytes] { return stream->write(bytes); });
        finish(outcome);
        EXPECT_EQ(outcome->succeeded(), expectSuccess);
        if (!expectSuccess) {
            EXPECT_EQ(transportError(outcome), TransportError::closed());
        }
    }
};

VLEnvelope helloEnvelope(std::uint64_t id) {
    VLEnvelope envelope;
    envelope.set_id(id);
    envelope.mutable_hello()->set_protocol_min(1);
    envelope.mutable_hello()->set_protocol_max(1);
    return envelope;
}

} // namespace

TEST_F(TLSTest, PinnedDialAuthenticatesBothSidesAndCarriesEnvelopes) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->peerFingerprint(), phone.fingerprint());
    EXPECT_EQ(stream->remoteHost(), "127.0.0.1");
    // The phone may finish its handshake after the computer does, so its view of the client
    // certificate is read only after this wait.
    ASSERT_TRUE(phone.waitForPhone());
    // The phone saw our certificate: its key is our identity's.
    EXPECT_EQ(phone.clientFingerprint(), identity.fingerprint());

    // The id 7 has to come back as reply_to, which shows that the ack belongs to this Hello.
    write(stream, frameOf(helloEnvelope(7)));
    auto ack = readEnvelope(stream);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->reply_to(), 7u);
    ASSERT_TRUE(ack->has_hello_ack());
    EXPECT_EQ(ack->hello_ack().session_token(), phone.helloAck().session_token());
    EXPECT_EQ(ack->hello_ack().control_port(), phone.port());
    EXPECT_TRUE(phone.lastHello().has_value());
}

TEST_F(TLSTest, TrustIsDecidedInsideTheHandshake) {
    SimulatedPhoneServer phone;
    const auto stranger = makeIdentity("Stranger").fingerprint();
    std::vector<Fingerprint> asked;
    struct Case {
        const char* what;
        PeerTrust trust;
    };
    const Case refused[] = {
        {"pinned to another key", PeerTrust::pinned(stranger)},
        {"custom check says no", PeerTrust::custom([&asked](const Fingerprint& f) {
             asked.push_back(f);
             return false;
         })},
    };
    // The phone's failure count runs on over both cases, so the expected number has to grow with
    // it: 1 after the first case and 2 after the second.
    std::size_t failures = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto outcome = harness.start([this, &phone, trust = c.trust] {
            return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(), trust);
        });
        finish(outcome);
        EXPECT_EQ(transportError(outcome), TransportError::untrustedPeer());
        // The phone's handshake failed: it never got a finished handshake, let alone application data.
        ++failures;
        EXPECT_TRUE(phone.waitUntil([&] { return phone.handshakesFailed() == failures; }));
        EXPECT_EQ(phone.handshakesCompleted(), 0u);
        EXPECT_TRUE(phone.received().empty());
    }
    // The custom check ran exactly once and was shown the phone's real key. The pinned case adds
    // nothing to the list.
    EXPECT_EQ(asked, std::vector<Fingerprint>{phone.fingerprint()});

    // The same phone accepts a dial after two refusals, so a refused handshake leaves nothing
    // behind that blocks the next one.
    auto accepted =
        connect(phone, PeerTrust::custom([&](const Fingerprint& f) { return f == phone.fingerprint(); }));
    EXPECT_NE(accepted, nullptr);
}

TEST_F(TLSTest, AcceptAnyRecordsThePhonesFingerprint) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::acceptAnyAndRecord());
    ASSERT_NE(stream, nullptr);
    // The SHA-256 of the phone's SubjectPublicKeyInfo, as taken from its certificate.
    const auto spki = SPKI::of(phone.identity().certificateDER());
    // The expected fingerprint is worked out from the certificate itself, not taken from the
    // phone's own fingerprint(), so the two routes check each other.
    ASSERT_TRUE(spki.has_value());
    EXPECT_EQ(stream->peerFingerprint(), Fingerprint::ofSPKI(*spki));
}

TEST_F(TLSTest, PhoneWithoutP256KeyIsUntrustedEvenWhenAcceptingAny) {
    // Accepting any peer waives the choice of key but not its type: an Ed25519 certificate is
    // still turned down, with the same error as a wrong pin.
    SimulatedPhoneServer phone({.ed25519Certificate = true});
    auto outcome = harness.start([this, &phone] {
        return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                     PeerTrust::acceptAnyAndRecord());
    });
    finish(outcome);
    EXPECT_EQ(transportError(outcome), TransportError::untrustedPeer());
}

TEST_F(TLSTest, PhoneOfferingOnlyTLS12IsRefused) {
    SimulatedPhoneServer phone({.tls12Only = true});
    auto outcome = harness.start([this, &phone] {
        return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                     PeerTrust::pinned(phone.fingerprint()));
    });
    finish(outcome);
    // The handshake already fails on the protocol version, before the phone's key is judged, so
    // the error is closed and not untrustedPeer, even though the pin is right.
    EXPECT_EQ(transportError(outcome), TransportError::closed());
    EXPECT_EQ(phone.handshakesCompleted(), 0u);
}

TEST_F(TLSTest, PhoneRefusingOurCertificateEndsTheStreamAfterTheHandshake) {
    // With TLS 1.3 the computer's handshake is over before the phone judges its certificate, so the
    // refusal arrives as the end of the stream.
    SimulatedPhoneServer phone({.rejectClientCertificate = true});
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    // The dial itself succeeded, so a caller learns of the refusal only from its first read.
    EXPECT_FALSE(readOnce(stream).has_value());
    // The phone notes the client's key even though it then refuses the certificate.
    EXPECT_EQ(phone.clientFingerprint(), identity.fingerprint());
    EXPECT_TRUE(phone.waitUntil([&] { return phone.handshakesFailed() == 1; }));
}

TEST_F(TLSTest, SilentPhoneTimesOutAfterTheConnectAndIsClosed) {
    SimulatedPhoneServer phone({.silentHandshake = true});
    auto outcome = harness.start([this, &phone] {
        return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                     PeerTrust::pinned(phone.fingerprint()));
    });
    // The TCP connect is done and the ClientHello sent: only the handshake's deadline is left.
    ASSERT_TRUE(harness.pumpUntil([&] { return phone.silentBytesReceived() > 0; }));
    // Only the manual clock jumps by 2900 ms; the pump below then gives the dial 50 ms of real
    // time to show that it has not timed out yet.
    harness.advance(2900ms);
    EXPECT_FALSE(harness.pumpUntil([&] { return outcome->done; }, 50ms));
    // The clock moves on in steps of 100 ms with a short pump after each, so that a timer that has
    // come due can run its handler. The loop ends as soon as the dial does and gives up after 100
    // steps, ten seconds of manual time.
    for (int i = 0; i < 100 && !outcome->done; ++i) {
        harness.advance(100ms);
        harness.pumpUntil([&] { return outcome->done; }, 5ms);
    }
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(transportError(outcome), TransportError::timedOut());
    EXPECT_TRUE(phone.waitUntil([&] {
        // The close may still need the harness to run before the phone can see it. The condition
        // that is never true makes the pump last its full millisecond.
        harness.pumpUntil([] { return false; }, 1ms);
        return phone.silentConnectionsClosed() == 1;
    }));
}

TEST_F(TLSTest, ConnectFailuresNameTheSocketError) {
    SimulatedPhoneServer phone;
    // The port is noted while the phone still listens; once it has stopped, nothing accepts there
    // and the connect is refused.
    const auto port = phone.port();
    phone.stop();
    auto refused = harness.start([this, port] {
        return dialer().dialHostPort(SimulatedPhoneServer::host, port, PeerTrust::acceptAnyAndRecord());
    });
    finish(refused);
    EXPECT_EQ(transportError(refused), TransportError::connectFailed("connectionRefused"));

    auto unknown = harness.start([this] {
        // The .invalid domain is reserved and never resolves. The text of a lookup error can
        // differ between systems, so only the error code is compared.
        return dialer().dialHostPort("no-such-host.invalid", 47390, PeerTrust::acceptAnyAndRecord());
    });
    finish(unknown);
    ASSERT_TRUE(transportError(unknown).has_value());
    EXPECT_EQ(transportError(unknown)->code(), TransportError::Code::connectFailed);
}

TEST_F(TLSTest, DialledByNameTheRemoteHostIsTheAddress) {
    SimulatedPhoneServer phone;
    auto outcome = harness.start([this, &phone] {
        return dialer().dialHostPort("localhost", phone.port(), PeerTrust::acceptAnyAndRecord());
    });
    finish(outcome);
    ASSERT_TRUE(outcome->succeeded());
    // The stream reports the address that the name led to, not the name that was dialled.
    EXPECT_EQ((*outcome->value)->remoteHost(), "127.0.0.1");
}

TEST_F(TLSTest, DataBeforeThePhoneClosesIsReadThenTheEndForEver) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(phone.waitForPhone());
    ASSERT_TRUE(phone.sendBytes(toBytes("first")));
    ASSERT_TRUE(phone.sendBytes(toBytes("second")));
    // Closing straight after the two sends checks that data already on its way is delivered before
    // the end is reported.
    phone.closeConnections();
    std::string got;
    // TCP keeps no message boundaries, so the two texts may arrive in one block or several; they
    // are joined and compared as a whole.
    for (int i = 0; i < 10; ++i) {
        auto block = readOnce(stream);
        if (!block) break;
        EXPECT_FALSE(block->empty());
        got += asText(*block);
    }
    EXPECT_EQ(got, "firstsecond");
    // The end is a lasting state: each further read reports it again instead of waiting or
    // failing.
    EXPECT_FALSE(readOnce(stream).has_value());
    EXPECT_FALSE(readOnce(stream).has_value());
    write(stream, toBytes("late"), false);
}

TEST_F(TLSTest, CancelledReadClosesTheStream) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    auto server = phone.waitForPhone();
    ASSERT_TRUE(server);
    auto read = harness.start([stream] { return stream->read(); });
    // Gives the read time to start and wait for data, so that the cancellation hits a read in
    // progress.
    harness.pumpUntil([] { return false; }, 20ms);
    EXPECT_FALSE(read->done);
    harness.stopAll();
    ASSERT_TRUE(read->done);
    // Cancellation is not an error to the reader: the read succeeds and reports the end of the
    // stream.
    EXPECT_TRUE(read->succeeded());
    // The non-empty fallback matters: if the outcome held no value at all, value_or would return a
    // Bytes and the check would fail.
    EXPECT_FALSE(read->value.value_or(Bytes{}).has_value());
    EXPECT_TRUE(phone.waitUntil([&] { return server->streamEnded(); }));
    write(stream, toBytes("after"), false);
}

TEST_F(TLSTest, CloseAndDestructionCloseTheConnection) {
    SimulatedPhoneServer phone;
    struct Case {
        const char* what;
        bool explicitClose;
    };
    for (const Case c : {Case{"close", true}, Case{"destroyed without close", false}}) {
        SCOPED_TRACE(c.what);
        auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
        ASSERT_NE(stream, nullptr);
        // Both cases use one phone, whose connections are numbered from 0 in the order they
        // arrive, so the second case waits for number 1.
        auto server = phone.waitForPhone(c.explicitClose ? 0 : 1);
        ASSERT_TRUE(server);
        if (c.explicitClose) {
            stream->close();
            // A second close must be harmless, as more than one owner may end the same stream.
            stream->close();
            write(stream, toBytes("x"), false);
            EXPECT_FALSE(readOnce(stream).has_value());
        } else {
            // Gives up the test's reference without calling close, so the connection has to end
            // through the stream's destruction.
            stream.reset();
        }
        EXPECT_TRUE(phone.waitUntil([&] {
            // The computer's side gets a moment to run on every check, because the phone cannot
            // see an end that has not been carried out yet.
            harness.pumpUntil([] { return false; }, 1ms);
            return server->streamEnded();
        }));
    }
}

TEST_F(TLSTest, ConcurrentWritesArriveWholeAndInCallOrder) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(phone.waitForPhone());
    // All twenty writes are started before any is waited for, so they overlap and the stream
    // itself has to keep them in order.
    std::vector<std::shared_ptr<Outcome<void>>> writes;
    for (std::uint64_t id = 1; id <= 20; ++id) {
        Bytes frame = frameOf(noticeEnvelope(id));
        if (id % 2 == 0) {
            // Every other frame as a gather write: its first bytes, then the rest from a shared buffer.
            Bytes head(frame.begin(), frame.begin() + 5);
            // The head is copied first because the frame is moved away here. The slice then owns
            // the whole frame, and moving its offset on by 5 while shortening it by 5 keeps the
            // head from being sent twice: a frame of 40 bytes goes out as 5 and 35.
            auto body = SharedByteSlice::of(std::move(frame));
            body.offset = 5;
            body.length -= 5;
            writes.push_back(
                harness.start([stream, head, body] { return stream->writeGathered(head, body); }));
            continue;
        }
        writes.push_back(harness.start([stream, frame] { return stream->write(frame); }));
    }
    for (auto& w : writes)
        finish(w);
    ASSERT_TRUE(phone.waitUntil([&] { return phone.received().size() == 20; }));
    // Whole frames in call order mean that id 1 sits at index 0 and id 20 at index 19, with plain
    // and gathered writes taking turns.
    const auto received = phone.received();
    for (std::uint64_t id = 1; id <= 20; ++id)
        EXPECT_EQ(received[id - 1].id(), id);
}

TEST_F(TLSTest, InboundQueueStopsReadingWhenFull) {
    SimulatedPhoneServer phone;
    auto stream = connect(phone, PeerTrust::pinned(phone.fingerprint()));
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(phone.waitForPhone());
    // Far more than the socket buffers and the queue together can hold.
    constexpr std::size_t total = 64 * 1024 * 1024;
    Bytes payload(total);
    // The first term repeats every 256 bytes, so the second adds one for each 64 KiB: byte 0 is 0
    // and byte 65536 is 1. Neighbouring stretches of 64 KiB therefore differ, and a lost or
    // swapped one would be noticed.
    for (std::size_t i = 0; i < total; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
    // False means that the send did not finish within 10 ms, which is expected since nobody is
    // reading. The bytes are not given up: the loop at the end receives all of them.
    EXPECT_FALSE(phone.sendBytes(payload, 10ms));

    ASSERT_TRUE(harness.pumpUntil([&] { return stream->bufferedBytes() >= TLSStream::inboundHighWater; }));
    // The mark has been reached; a further 200 ms of pumping gives the stream every chance to go
    // past it if it kept on reading.
    harness.pumpUntil([] { return false; }, 200ms);
    // The bound allows 64 KiB above the mark, room for a last block that crosses it.
    EXPECT_LE(stream->bufferedBytes(), TLSStream::inboundHighWater + 64 * 1024);

    // Reading drains the queue and the rest follows, complete and in order.
    std::size_t offset = 0;
    // One flag gathers the result for all blocks, so a mismatch gives a single failure rather than
    // one for each block that follows.
    bool intact = true;
    while (offset < total) {
        auto block = readOnce(stream);
        ASSERT_TRUE(block.has_value());
        // This has to be fatal and come before the comparison, which would otherwise run past the
        // end of the payload.
        ASSERT_LE(offset + block->size(), total);
        intact = intact && std::equal(block->begin(), block->end(),
                                      payload.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += block->size();
    }
    EXPECT_TRUE(intact);
}

TEST_F(TLSTest, IdentityTheTLSLibraryRefusesFailsBeforeConnecting) {
    SimulatedPhoneServer phone;
    const auto other = makeIdentity("Other");
    // A key with another key's certificate.
    identity = DeviceIdentity(identity.privateKey(), other.certificateDER());
    auto outcome = harness.start([this, &phone] {
        return dialer().dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                     PeerTrust::acceptAnyAndRecord());
    });
    finish(outcome);
    // The mismatch surfaces as the library's own system_error and not as a TransportError, so a
    // caller that handles only the latter would miss it.
    EXPECT_TRUE(outcome->errorAs<boost::system::system_error>().has_value());
    // A connection attempt would need a moment to show up, so the harness runs on a little before
    // the count is checked.
    harness.pumpUntil([] { return false; }, 20ms);
    EXPECT_EQ(phone.connectionsAccepted(), 0u);
}

TEST_F(TLSTest, ServiceAddressesAreTriedInTurnUntilOneConnects) {
    SimulatedPhoneServer phone;
    SimulatedPhoneServer old;
    // The two bad addresses fail at different stages: this port refuses the TCP connect, while the
    // legacy phone accepts it and then fails in the TLS handshake.
    const auto closedPort = old.port();
    old.stop();
    SimulatedPhoneServer legacy({.tls12Only = true});
    std::vector<std::string> resolved;
    auto resolver = [&](std::vector<TLSDialer::Address> answer) {
        // The captures of a coroutine lambda live in the closure and not in the coroutine's frame,
        // so the closure must exist until the lookup has ended. The name is a parameter taken by
        // value and is therefore kept in the frame.
        return [&resolved, answer](std::string name) -> Awaitable<std::vector<TLSDialer::Address>> {
            resolved.push_back(name);
            co_return answer;
        };
    };
    const auto trust = PeerTrust::pinned(phone.fingerprint());

    auto first = harness.start([&, this] {
        return dialer(resolver({{"127.0.0.1", closedPort}, {"127.0.0.1", phone.port()}}))
            .dialService("Pixel", trust);
    });
    finish(first);
    ASSERT_TRUE(first->succeeded());
    EXPECT_EQ((*first->value)->peerFingerprint(), phone.fingerprint());
    // The name was looked up once for the whole attempt, not again for the second address.
    EXPECT_EQ(resolved, std::vector<std::string>{"Pixel"});

    // Every address fails: the last one's error is reported.
    auto none = harness.start([&, this] {
        return dialer(resolver({{"127.0.0.1", closedPort}, {"127.0.0.1", legacy.port()}}))
            .dialService("Pixel", trust);
    });
    finish(none);
    // The refused port alone would have given connectFailed; closed comes from the legacy phone,
    // which was tried last.
    EXPECT_EQ(transportError(none), TransportError::closed());

    // A resolver that finds no address and a dialer without a resolver give different messages, so
    // the two causes can be told apart.
    auto empty = harness.start([&, this] { return dialer(resolver({})).dialService("Pixel", trust); });
    finish(empty);
    EXPECT_EQ(transportError(empty), TransportError::connectFailed("not resolved: bonjour"));

    auto unresolvable = harness.start([&, this] { return dialer().dialService("Pixel", trust); });
    finish(unresolvable);
    EXPECT_EQ(transportError(unresolvable), TransportError::connectFailed("not dialable here: bonjour"));

    auto usb = harness.start([&, this] { return dialer().dialUSB(); });
    finish(usb);
    EXPECT_EQ(transportError(usb), TransportError::connectFailed("not dialable here: usb"));
}
