// The simulated phone's scripting, seen from a real TLS connection: what the end-to-end tests of the
// session rely on.

#include "Support/AsyncTesting.h"
#include "Support/EnvelopeTesting.h"
#include "Support/SimulatedPhoneServer.h"

#include "VelmoraTransportTLS/TLSDialer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The computer's side moves only while the test thread pumps the harness, so each helper that
// waits for the stream has to go through run or pumpUntil.
struct PhoneScriptTest : ::testing::Test {
    AsyncHarness harness;
    SimulatedPhoneServer phone;
    // Members are initialised in the order they are declared, so the harness must stay above the
    // dialer, which takes its executor and clock.
    TLSDialer dialer{[] {
                         SystemRandom random;
                         return DeviceIdentity::generate("Desk", 1'700'000'000'000, random);
                     }(),
                     TLSDialer::defaultTimeout, harness.executor, harness.clock};

    template <class T>
    std::optional<detail::ValueOf<T>> run(Awaitable<T> body) {
        // The closure moves the awaitable out of the local body, so it can be called only once.
        auto outcome = harness.start([&body]() { return std::move(body); });
        EXPECT_TRUE(harness.pumpUntil([&] { return outcome->done; }));
        EXPECT_TRUE(outcome->succeeded());
        return std::move(outcome->value);
    }

    // A failed dial is already reported by run and then comes back as null, so callers assert on
    // the pointer before they use it.
    std::shared_ptr<TLSStream> connect() {
        return run(dialer.dialHostPort(SimulatedPhoneServer::host, phone.port(),
                                       PeerTrust::pinned(phone.fingerprint())))
            .value_or(nullptr);
    }

    // The next envelope on the stream; nothing at its end.
    std::optional<VLEnvelope> next(const std::shared_ptr<TLSStream>& stream, ControlFraming::Decoder& decoder,
                                   std::vector<Bytes>& pending) {
        // One block may hold several frames or only part of one. Surplus frames wait in pending
        // and a partial one in the decoder, so a caller must pass the same two objects for as long
        // as it reads from a stream.
        while (pending.empty()) {
            auto block = run(stream->read());
            // The outer optional is empty when the read failed, the inner one when the stream has
            // ended; both count as the end here.
            if (!block || !*block) return std::nullopt;
            auto frames = decoder.feed(**block);
            if (!frames) return std::nullopt;
            pending = std::move(*frames);
        }
        auto envelope = decodeEnvelope(pending.front());
        pending.erase(pending.begin());
        return envelope ? std::optional(*envelope) : std::nullopt;
    }

    // Sends a Hello with id 1 and returns the first envelope that follows. The decoder is local,
    // so anything received after that envelope is lost, and the stream should not be read further
    // by a caller that expects more.
    std::optional<VLEnvelope> hello(const std::shared_ptr<TLSStream>& stream) {
        VLEnvelope request;
        request.set_id(1);
        request.mutable_hello()->set_protocol_max(1);
        run(stream->write(frameOf(request)));
        ControlFraming::Decoder decoder;
        std::vector<Bytes> pending;
        return next(stream, decoder, pending);
    }
};

} // namespace

TEST_F(PhoneScriptTest, HelloIsAnsweredAsScripted) {
    phone.setBusyName("Office");
    struct Case {
        HelloAnswer answer;
        std::function<void(const std::optional<VLEnvelope>&)> check;
    };
    const Case cases[] = {
        {HelloAnswer::ack,
         [&](const auto& reply) {
             ASSERT_TRUE(reply && reply->has_hello_ack());
             EXPECT_EQ(reply->reply_to(), 1u);
             EXPECT_EQ(reply->hello_ack().control_port(), phone.port());
             EXPECT_EQ(reply->hello_ack().session_token().size(), 32u);
             // The device id in the ack must be the one derived from the key the phone showed in
             // the handshake, which ties the two together.
             EXPECT_EQ(reply->hello_ack().device().device_id(), phone.fingerprint().deviceID());
         }},
        {HelloAnswer::busy,
         [](const auto& reply) {
             ASSERT_TRUE(reply && reply->has_busy());
             EXPECT_EQ(reply->busy().active_mac_name(), "Office");
         }},
        {HelloAnswer::versionUnsupported,
         [](const auto& reply) {
             ASSERT_TRUE(reply && reply->has_error());
             EXPECT_EQ(reply->error().code(), v1::VERSION_UNSUPPORTED);
         }},
        {HelloAnswer::close, [](const auto& reply) { EXPECT_FALSE(reply.has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // The answer is set before connecting, so the script is in place by the time the Hello
        // arrives.
        phone.answerHello(c.answer);
        auto stream = connect();
        ASSERT_NE(stream, nullptr);
        c.check(hello(stream));
        stream->close();
    }
    EXPECT_EQ(phone.lastHello()->protocol_max(), 1u);

    // Silence: the Hello arrives and nothing comes back.
    phone.answerHello(HelloAnswer::silence);
    auto stream = connect();
    VLEnvelope request;
    request.set_id(9);
    request.mutable_hello();
    run(stream->write(frameOf(request)));
    // The four rounds above have each sent a Hello already, which the 4 accounts for; this wait is
    // for the new one.
    EXPECT_TRUE(phone.waitForEnvelope(VLEnvelope::kHello, 4).has_value());
    auto read = harness.start([stream] { return stream->read(); });
    // A read still pending after 100 ms shows the silence. Closing our own end then has to
    // complete it, so that no read is left hanging.
    EXPECT_FALSE(harness.pumpUntil([&] { return read->done; }, 100ms));
    stream->close();
    EXPECT_TRUE(harness.pumpUntil([&] { return read->done; }));
}

TEST_F(PhoneScriptTest, PhoneSendsRequestsAndNoticesAndComesBackAfterARestart) {
    auto stream = connect();
    ASSERT_NE(stream, nullptr);
    // With TLS 1.3 the computer can finish its handshake before the phone does, so the phone must
    // be up before it is told to send.
    ASSERT_TRUE(phone.waitForPhone());
    const auto sync = phone.sendClockSyncRequest(1234);
    ASSERT_TRUE(sync.has_value());
    ASSERT_TRUE(phone.sendBye(VLBye::SWITCHED));
    ASSERT_TRUE(phone.sendUnpair());
    // The three messages were sent back to back and may arrive in one block, so one decoder and
    // one pending list serve the whole stream.
    ControlFraming::Decoder decoder;
    std::vector<Bytes> pending;
    auto first = next(stream, decoder, pending);
    ASSERT_TRUE(first && first->has_clock_sync_request());
    EXPECT_EQ(first->id(), *sync);
    EXPECT_EQ(first->clock_sync_request().t0_us(), 1234u);

    // The computer's reply is seen as a reply to the phone's request.
    VLEnvelope reply;
    reply.set_id(2);
    reply.set_reply_to(*sync);
    reply.mutable_clock_sync_reply()->set_t0_us(1234);
    run(stream->write(frameOf(reply)));
    EXPECT_TRUE(phone.waitForReply(*sync).has_value());

    auto bye = next(stream, decoder, pending);
    ASSERT_TRUE(bye && bye->has_bye());
    EXPECT_EQ(bye->bye().reason(), VLBye::SWITCHED);
    auto unpair = next(stream, decoder, pending);
    EXPECT_TRUE(unpair && unpair->has_unpair());

    // Scripts for other envelopes apply to every connection.
    phone.on(VLEnvelope::kFeatureResync,
             [](const VLEnvelope&) { return PhoneAction::reply(noticeEnvelope()); });
    // The port is noted before the restart because the same port has to be dialled afterwards.
    const auto port = phone.port();
    phone.restart();
    // The restart drops the open connection, which the old stream sees as its end.
    EXPECT_FALSE(next(stream, decoder, pending).has_value());
    EXPECT_EQ(phone.port(), port);
    auto again = connect();
    ASSERT_NE(again, nullptr);
    // The notice is a feature resync, the kind scripted before the restart, so an answer with
    // reply_to 5 shows that the script outlived both the restart and the old connection.
    run(again->write(frameOf(noticeEnvelope(5))));
    // A new stream starts at a frame boundary, so it gets its own decoder and pending list.
    ControlFraming::Decoder decoder2;
    std::vector<Bytes> pending2;
    auto answered = next(again, decoder2, pending2);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->reply_to(), 5u);
    // The count runs on across the restart: one handshake before it and one after.
    EXPECT_EQ(phone.handshakesCompleted(), 2u);
}

// The computer connects, says Hello and leaves, again and again: once a newer connection is up, the
// phone lets go of each one the computer has ended (its phone and stream), and still reports what
// every one of them received.
TEST_F(PhoneScriptTest, EndedConnectionsAreLetGoOfButWhatTheyReceivedStays) {
    // Weak pointers let the test see when a phone is let go without keeping it alive itself. The
    // strong phoneSide below ends with each pass of the loop for the same reason.
    std::vector<std::weak_ptr<SimulatedPhone>> phones;
    for (std::size_t i = 0; i < 4; ++i) {
        auto stream = connect();
        ASSERT_NE(stream, nullptr);
        auto phoneSide = phone.waitForPhone(i);
        ASSERT_NE(phoneSide, nullptr);
        phones.push_back(phoneSide);
        const auto reply = hello(stream);
        ASSERT_TRUE(reply && reply->has_hello_ack());
        stream->close();
        // The phone must have noticed the end before the next connection comes up, since that is
        // when ended ones are let go. The harness is pumped meanwhile so that the computer's side
        // can finish closing.
        ASSERT_TRUE(harness.pumpUntil([&] { return phoneSide->streamEnded(); }));
    }
    EXPECT_EQ(phone.handshakesCompleted(), 4u);
    // Leaving out the last element means that, of four phones, the first three must be gone.
    EXPECT_TRUE(phone.waitUntil([&] {
        return std::all_of(phones.begin(), phones.end() - 1, [](const auto& p) { return p.expired(); });
    }));
    // The newest stays, ended or not.
    EXPECT_EQ(phone.phone(), phones.back().lock());
    // Three of the four phones no longer exist, yet all four Hellos are still counted.
    const auto received = phone.received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const auto& e) { return e.has_hello(); }),
              4);
}
