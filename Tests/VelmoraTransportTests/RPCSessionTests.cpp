/*
 * Drives an RPC session on a manual clock against a simulated phone at the far end of a memory
 * stream, and checks how replies find their requests, which inbound envelopes are offered to the
 * consumer, and when and why the session closes. Starting an operation gives an outcome;
 * harness.run(), or harness.advance() where time matters, lets it progress before the test looks.
 * A request for which the phone has no handler stays unanswered, which tests use to keep one
 * waiting. Offered envelopes sit in a bounded queue that the tests empty themselves; while it is
 * full, the session's read loop stands still.
 */
#include "Support/AsyncTesting.h"
#include "Support/EnvelopeTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"
#include "Support/ThrowCounter.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraTransport/RPCSession.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

VLEnvelope statusRequest() {
    VLEnvelope envelope;
    // Calling the mutable accessor is enough to mark the request as present in the envelope,
    // although no field of it is filled in.
    envelope.mutable_system_status_request();
    return envelope;
}

VLEnvelope statusReply() {
    VLEnvelope envelope;
    envelope.mutable_system_status();
    return envelope;
}

VLEnvelope pingEnvelope(std::uint64_t tUs) {
    VLEnvelope envelope;
    envelope.mutable_ping()->set_t_us(tUs);
    return envelope;
}

std::size_t countPings(const std::vector<VLEnvelope>& envelopes) {
    return static_cast<std::size_t>(
        std::count_if(envelopes.begin(), envelopes.end(), [](const VLEnvelope& e) { return e.has_ping(); }));
}

// The computer's session on the local end of a memory stream, the simulated phone on the other.
struct RPCSessionTests : ::testing::Test {
    AsyncHarness harness;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone =
        SimulatedPhone::create(harness.executor, pair.remote, harness.clock);
    std::shared_ptr<RPCSession> session;

    // Not part of SetUp, so that a test can first prepare the stream or the phone and choose
    // liveness and limits. The final run lets the session and the phone start reading before the
    // test sends anything.
    void open(std::optional<Liveness> liveness = std::nullopt, RPCSession::Limits limits = {}) {
        auto connection = std::make_shared<EnvelopeConnection>(harness.executor, pair.local);
        session = RPCSession::create(harness.executor, connection, harness.clock, liveness, limits);
        phone->start();
        harness.run();
    }

    void TearDown() override {
        // The session is null if a test never opened it. Closing one that is already closed does
        // no harm, since the first reason stays; the runs let the tasks woken by the close and the
        // stop finish.
        if (session) {
            harness.start([this]() { return session->close(CloseReason::local); });
            harness.run();
        }
        phone->stop();
        harness.run();
    }

    auto request(VLEnvelope envelope, Nanoseconds timeout = RPCTimeouts::defaultTimeout) {
        // The lambda keeps copies of the envelope and the time-out, because the request goes on in
        // later runs of the harness, after this helper has returned.
        return harness.start([this, envelope, timeout]() { return session->request(envelope, timeout); });
    }

    void phoneSends(VLEnvelope envelope) {
        harness.start([this, envelope]() { return phone->send(envelope); });
        // Running here means that successive calls deliver in order, and that the session has
        // dealt with the envelope, as far as its queue has room, when this returns.
        harness.run();
    }

    // The inbound requests and notices the session offers now (stops at the first wait or the end).
    std::vector<VLEnvelope> takeRequests(bool* ended = nullptr) {
        std::vector<VLEnvelope> got;
        for (;;) {
            auto next = harness.start([this]() { return session->requests().next(); });
            harness.run();
            // Still waiting after a run means that nothing is queued. The waiting call is
            // cancelled so that it cannot swallow the next envelope before a later caller asks for
            // it.
            if (!next->done) {
                harness.cancel(next);
                return got;
            }
            // The outcome's value holds an optional of its own, which is empty once the queue has
            // ended. The flag is only ever set to true, so the caller must start it at false.
            if (!*next->value) {
                if (ended) *ended = true;
                return got;
            }
            got.push_back(**next->value);
        }
    }

    std::optional<CloseReason> closeReason() { return session->closeReason(); }
};

} // namespace

TEST(CloseReasonTests, RawValuesRoundTripAndOtherTextsGiveNothing) {
    const std::pair<CloseReason, const char*> cases[] = {{CloseReason::local, "local"},
                                                         {CloseReason::peerClosed, "peerClosed"},
                                                         {CloseReason::livenessTimeout, "livenessTimeout"},
                                                         {CloseReason::protocolError, "protocolError"}};
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(rawValue(reason), text);
        EXPECT_EQ(closeReasonFromRaw(text), reason);
    }
    // The match is exact: a different case or a trailing space gives no reason, rather than the
    // nearest one.
    for (const char* other : {"", "Local", "peerclosed", "local "})
        EXPECT_EQ(closeReasonFromRaw(other), std::nullopt) << other;
    EXPECT_EQ(SessionClosed(CloseReason::local), SessionClosed(CloseReason::local));
    EXPECT_NE(SessionClosed(CloseReason::local), SessionClosed(CloseReason::peerClosed));
    EXPECT_STREQ(SessionClosed(CloseReason::livenessTimeout).what(), "session closed: livenessTimeout");
}

TEST(RPCErrorTests, CarriesCodeDetailAndHolderButNotTheMessage) {
    VLErrorReply reply;
    reply.set_code(v1::BUSY);
    reply.set_message("shown to nobody");
    reply.set_detail("held");
    reply.set_diagnostic_id("d-1");
    reply.set_holder_name("Office PC");
    // Message and diagnostic id are filled in above, yet the error equals one built from code,
    // detail and holder alone.
    const auto error = RPCError::from(reply);
    EXPECT_EQ(error, RPCError(v1::BUSY, "held", "Office PC"));
    EXPECT_NE(error, RPCError(v1::BUSY, "held", "Other PC"));
    // The text names the code but leaves out the detail and the holder's name.
    EXPECT_STREQ(error.what(), "RPCError BUSY");
}

TEST_F(RPCSessionTests, RequestGetsItsReplyAndEveryEnvelopeSentTakesTheNextId) {
    open();
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::reply(statusReply()); });
    auto first = request(statusRequest());
    harness.run();
    ASSERT_TRUE(first->succeeded());
    EXPECT_TRUE(first->value->has_system_status());
    // Numbering starts at 1, so the session's first request is the one answered here.
    EXPECT_EQ(first->value->reply_to(), 1u);

    // A reply to the phone's own request, a pong and a plain send continue the numbering.
    auto phoneRequest = harness.start([this]() { return phone->request(statusRequest()); });
    harness.run();
    auto inbound = takeRequests();
    ASSERT_EQ(inbound.size(), 1u);
    harness.start([this, inbound]() { return session->reply(inbound[0], statusReply()); });
    harness.run();
    ASSERT_TRUE(phoneRequest->succeeded());
    phoneSends(pingEnvelope(5));
    harness.start([this]() { return session->send(noticeEnvelope()); });
    harness.run();

    std::vector<std::uint64_t> ids;
    for (const auto& e : phone->received())
        ids.push_back(e.id());
    // One counter serves all kinds of envelope: the request is 1, the reply to the phone 2, the
    // pong 3 and the notice 4.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(phoneRequest->value->reply_to(), inbound[0].id());
}

TEST_F(RPCSessionTests, PhonesPingIsAnsweredWithItsTimeAndNeverOfferedAsARequest) {
    open();
    VLEnvelope ping = pingEnvelope(123);
    // The phone numbers its envelopes itself; make this one id 7.
    for (int i = 0; i < 6; ++i)
        phoneSends(noticeEnvelope());
    phoneSends(ping);
    const auto received = phone->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].has_pong());
    EXPECT_EQ(received[0].reply_to(), 7u);
    EXPECT_EQ(received[0].pong().t_us(), 123u);
    // The session had sent nothing before, so its pong takes its first id; the 7 in reply_to comes
    // from the phone's own numbering.
    EXPECT_EQ(received[0].id(), 1u);
    EXPECT_EQ(takeRequests().size(), 6u) << "only the notices are offered";
}

TEST_F(RPCSessionTests, InboundEnvelopesAreSortedIntoRequestsRepliesAndDrops) {
    open();
    // A request (reply_to 0), an error reply with reply_to 0 (offered like any request), a pong that
    // answers nothing and a reply to an unknown request (both dropped).
    VLEnvelope errorNotice;
    errorNotice.mutable_error()->set_code(v1::INTERNAL);
    VLEnvelope strayPong;
    strayPong.mutable_pong()->set_t_us(1);
    phoneSends(statusRequest());
    phoneSends(errorNotice);
    phoneSends(strayPong);
    // 99 matches no request, for this session has sent none.
    phoneSends(noticeEnvelope(0, 99));
    bool ended = false;
    auto offered = takeRequests(&ended);
    // Four envelopes went in and two come out, in the order of arrival. The dropped ones neither
    // end the queue nor close the session.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_TRUE(offered[0].has_system_status_request());
    EXPECT_TRUE(offered[1].has_error());
    EXPECT_FALSE(ended);
    EXPECT_TRUE(session->isOpen());
}

TEST_F(RPCSessionTests, ErrorReplyFailsTheRequestWithRPCError) {
    open();
    // The phone's error reply is raised to the caller as an exception instead of being returned as
    // an envelope.
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::replyError(v1::BUSY, "mirroring", "Office PC"); });
    auto outcome = request(statusRequest());
    harness.run();
    EXPECT_EQ(outcome->errorAs<RPCError>(), RPCError(v1::BUSY, "mirroring", "Office PC"));
}

TEST_F(RPCSessionTests, NoReplyWithinTheTimeOutFailsWithTimedOutAndALateReplyIsDropped) {
    open();
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::reply(statusReply()).after(12s); });
    auto outcome = request(statusRequest());
    // Pins the limit to the nanosecond: still waiting just before 10 s, failed at exactly 10 s.
    harness.advance(10s - 1ns);
    EXPECT_FALSE(outcome->done);
    harness.advance(1ns);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorAs<TransportError>(), TransportError::timedOut());
    // Moves the clock to 15 s, past the phone's answer at 12 s. The finished outcome must not
    // change, and the reply must not turn up among the requests.
    harness.advance(5s);
    EXPECT_EQ(outcome->errorAs<TransportError>(), TransportError::timedOut());
    EXPECT_TRUE(takeRequests().empty()) << "the late reply is not offered as a request";
    EXPECT_TRUE(session->isOpen());
}

TEST_F(RPCSessionTests, TimeOutsAreTheNamedDurations) {
    EXPECT_EQ(RPCTimeouts::defaultTimeout, 10s);
    EXPECT_EQ(RPCTimeouts::files, 30s);
    EXPECT_EQ(RPCTimeouts::pairing, 120s);
    open();
    auto files = request(statusRequest(), RPCTimeouts::files);
    // Well past the default of 10 s, which shows that the time-out passed in is the one that
    // counts.
    harness.advance(29s);
    EXPECT_FALSE(files->done);
    harness.advance(1s);
    EXPECT_EQ(files->errorAs<TransportError>(), TransportError::timedOut());
}

TEST_F(RPCSessionTests, RequestFailsWithItsOwnSendErrorAndTheSessionStaysOpen) {
    open();
    // One byte above the largest frame allowed. The error belongs to this request alone and leaves
    // the session usable.
    auto tooLarge = request(envelopeOfEncodedSize(ControlFraming::maxFrameBytes + 1));
    harness.run();
    ASSERT_TRUE(tooLarge->done);
    EXPECT_TRUE(tooLarge->errorAs<FrameTooLarge>());

    // With a budget of 0 the next write already fails. The request and the plain send both get the
    // injected error itself, not a SessionClosed.
    pair.local->failWritesAfter(0, std::make_exception_ptr(std::runtime_error("write failed")));
    auto broken = request(statusRequest());
    auto plain = harness.start([this]() { return session->send(noticeEnvelope()); });
    harness.run();
    EXPECT_TRUE(broken->errorAs<std::runtime_error>());
    EXPECT_TRUE(plain->errorAs<std::runtime_error>());
    EXPECT_TRUE(session->isOpen());
}

TEST_F(RPCSessionTests, CloseFailsWaitingRequestsAndTheFirstReasonWins) {
    open();
    auto waiting = request(statusRequest());
    harness.run();
    harness.start([this]() { return session->close(CloseReason::local); });
    // Both closes are started before the harness runs. The later one must not replace the reason
    // that callers and waiting requests see.
    harness.start([this]() { return session->close(CloseReason::livenessTimeout); });
    harness.run();
    EXPECT_EQ(closeReason(), CloseReason::local);
    EXPECT_EQ(waiting->errorAs<SessionClosed>(), SessionClosed(CloseReason::local));
    // Closing the session also closes its stream, which is how the phone learns of it.
    EXPECT_TRUE(pair.local->isClosed());
    EXPECT_TRUE(phone->streamEnded());
}

TEST_F(RPCSessionTests, RequestAfterCloseFailsAtOnceAndSendsNothing) {
    open();
    harness.start([this]() { return session->close(CloseReason::local); });
    harness.run();
    // Taken after the close, so that an unchanged count proves that the refused request put no
    // bytes on the stream.
    const auto written = pair.local->bytesWritten();
    auto refused = request(statusRequest());
    harness.run();
    EXPECT_EQ(refused->errorAs<SessionClosed>(), SessionClosed(CloseReason::local));
    EXPECT_EQ(pair.local->bytesWritten(), written);
    // A plain send does not look at the close; it fails at the closed stream.
    auto plain = harness.start([this]() { return session->send(noticeEnvelope()); });
    harness.run();
    EXPECT_EQ(plain->errorAs<TransportError>(), TransportError::closed());
}

TEST_F(RPCSessionTests, ASuccessfulRoundTripRaisesNoException) {
    // The time-out of a request that got its reply is called off, not cancelled by an exception
    // through every frame of a timer task.
    open();
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::reply(statusReply()); });
    // One round trip before counting keeps anything that happens just on first use out of the
    // measured difference.
    auto warmUp = request(statusRequest());
    harness.run();
    ASSERT_TRUE(warmUp->succeeded());
    const auto before = test::exceptionsRaised();
    for (int i = 0; i < 20; ++i) {
        auto answered = request(statusRequest());
        harness.run();
        ASSERT_TRUE(answered->succeeded());
    }
    EXPECT_EQ(test::exceptionsRaised() - before, 0u);
    // Each answered request had a 10 s time-out, and the clock has not moved since. An empty list
    // of sleepers shows that they were called off and did not run out.
    EXPECT_EQ(harness.clock.pendingSleepers(), 0u) << "no time-out left waiting";

    // The counter sees what it should: an error reply is raised to its caller.
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::replyError(v1::BUSY, "mirroring", "Office PC"); });
    auto refused = request(statusRequest());
    harness.run();
    EXPECT_EQ(refused->errorAs<RPCError>(), RPCError(v1::BUSY, "mirroring", "Office PC"));
    EXPECT_GT(test::exceptionsRaised() - before, 0u);
}

TEST_F(RPCSessionTests, PeerEndingTheStreamClosesWithPeerClosedAfterTheBufferedRequests) {
    open();
    phone->on(VLEnvelope::kSystemStatusRequest, [](const VLEnvelope&) { return PhoneAction::closeStream(); });
    // Arrives before the phone ends the stream, so it is already queued when the session closes.
    phoneSends(noticeEnvelope());
    auto waiting = request(statusRequest());
    harness.run();
    EXPECT_EQ(closeReason(), CloseReason::peerClosed);
    EXPECT_EQ(waiting->errorAs<SessionClosed>(), SessionClosed(CloseReason::peerClosed));
    bool ended = false;
    // The close does not empty the queue: the consumer first gets the buffered notice and only
    // then the end.
    EXPECT_EQ(takeRequests(&ended).size(), 1u);
    EXPECT_TRUE(ended);
}

TEST(RPCSessionReading, TheSessionWorksAlikeWhetherItReadsTheStreamOrTheConnectionsReaderStartedFirst) {
    // The session reads the stream in its own read loop unless the connection's reader task got to
    // it first (possible on a pool of threads); then it takes from the connection's queue.
    for (const bool readerStartedFirst : {false, true}) {
        SCOPED_TRACE(readerStartedFirst ? "the connection's reader started first" : "the session reads");
        AsyncHarness harness;
        auto pair = MemoryStreamPair::make();
        auto phone = SimulatedPhone::create(harness.executor, pair.remote, harness.clock);
        phone->on(VLEnvelope::kSystemStatusRequest,
                  [](const VLEnvelope&) { return PhoneAction::reply(statusReply()); });
        phone->start();
        auto connection = std::make_shared<EnvelopeConnection>(harness.executor, pair.local);
        // Running the harness before a session exists lets the connection's reader take the stream
        // first. Without this run, the session is created before the reader has had a turn.
        if (readerStartedFirst) harness.run();
        auto session = RPCSession::create(harness.executor, connection, harness.clock, std::nullopt);
        harness.run();

        auto answered = harness.start([&]() { return session->request(statusRequest(), 1s); });
        harness.run();
        ASSERT_TRUE(answered->succeeded());
        EXPECT_TRUE(answered->value->has_system_status());

        harness.start([&]() { return phone->send(noticeEnvelope()); });
        harness.run();
        auto notice = harness.start([&]() { return session->requests().next(); });
        harness.run();
        // Checks both layers: the call succeeded, and it brought an envelope rather than the end
        // of the queue.
        ASSERT_TRUE(notice->succeeded() && *notice->value);
        EXPECT_TRUE((*notice->value)->has_feature_resync());

        // The peer's close has to come through as peerClosed on both reading paths, and close the
        // local stream too.
        phone->close();
        harness.run();
        EXPECT_EQ(session->closeReason(), CloseReason::peerClosed);
        EXPECT_TRUE(pair.local->isClosed());
        phone->stop();
        harness.run();
    }
}

TEST(RPCSessionProtocolErrors, BytesThatBreakTheFrameFormatOrDoNotDecodeCloseWithProtocolError) {
    // Only the peer's own close is "peerClosed": callers read meaning into it (a phone that closes
    // instead of answering the Hello no longer knows this computer).
    struct Case {
        const char* name;
        Bytes bytes;
        bool brokeFraming; // found by the connection's reader; the others when the session decodes
    };
    // In the first and last case the announced length matches the bytes that follow (2 and 7), so
    // the frame is whole and its content is at fault. The middle case announces 1,048,577 bytes,
    // one more than 1 MiB, and sends the header alone.
    const Case cases[] = {
        {"an envelope that does not decode", joined({headerAnnouncing(2), {0xFF, 0xFF}}), true},
        {"a frame announcing more than 1 MiB", headerAnnouncing(1'048'577), true},
        // A hello whose device id is the byte 0xFF: sound wire format, text that is no UTF-8.
        {"text that is not UTF-8", joined({headerAnnouncing(7), {0x52, 0x05, 0x1A, 0x03, 0x0A, 0x01, 0xFF}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncHarness harness;
        auto pair = MemoryStreamPair::make();
        auto phone = SimulatedPhone::create(harness.executor, pair.remote, harness.clock);
        auto connection = std::make_shared<EnvelopeConnection>(harness.executor, pair.local);
        auto session = RPCSession::create(harness.executor, connection, harness.clock, std::nullopt);
        phone->start();
        // A request is left in flight, since a protocol error has to fail the waiting callers as
        // well as close the session.
        auto waiting = harness.start(
            [session]() { return session->request(statusRequest(), RPCTimeouts::defaultTimeout); });
        harness.run();
        // Raw bytes bypass the phone's own encoding, which could not produce these frames from an
        // envelope.
        harness.start([phone, bytes = c.bytes]() { return phone->sendBytes(bytes); });
        harness.run();
        // Where the fault was found differs between the cases, but the session reports the same
        // reason for all of them.
        EXPECT_EQ(connection->peerBrokeFormat(), c.brokeFraming);
        EXPECT_EQ(session->closeReason(), CloseReason::protocolError);
        EXPECT_EQ(session->requests().size(), 0u) << "nothing undecodable reaches the consumer";
        EXPECT_EQ(waiting->errorAs<SessionClosed>(), SessionClosed(CloseReason::protocolError));
        phone->stop();
        harness.run();
    }
}

TEST_F(RPCSessionTests, CancellingTheCallerWithdrawsTheRequest) {
    open();
    phone->on(VLEnvelope::kSystemStatusRequest,
              [](const VLEnvelope&) { return PhoneAction::reply(statusReply()).after(1s); });
    auto outcome = request(statusRequest());
    harness.run();
    // Cancelled while the phone still holds its answer back for a second, so the reply later finds
    // no request waiting for it.
    harness.cancel(outcome);
    EXPECT_TRUE(outcome->wasCancelled());
    harness.advance(2s);
    EXPECT_TRUE(session->isOpen());
    EXPECT_TRUE(takeRequests().empty()) << "the late reply is dropped";
}

TEST_F(RPCSessionTests, ReplyAndReplyErrorAnswerTheRequestById) {
    open();
    auto asked = harness.start([this]() { return phone->request(statusRequest()); });
    harness.run();
    auto inbound = takeRequests();
    ASSERT_EQ(inbound.size(), 1u);
    // Takes the inbound request itself, as the answer must carry that request's id in reply_to.
    harness.start(
        [this, inbound]() { return session->replyError(inbound[0], v1::PERMISSION_REQUIRED, "camera"); });
    harness.run();
    ASSERT_TRUE(asked->succeeded());
    const auto& reply = *asked->value;
    EXPECT_EQ(reply.reply_to(), inbound[0].id());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code(), v1::PERMISSION_REQUIRED);
    EXPECT_EQ(reply.error().detail(), "camera");
    // replyError was given a code and a detail; the remaining text fields stay empty instead of
    // being filled with made-up values.
    EXPECT_EQ(reply.error().message(), "");
    EXPECT_EQ(reply.error().diagnostic_id(), "");
    EXPECT_EQ(reply.error().holder_name(), "");
}

TEST_F(RPCSessionTests, ClosedWaitsForTheCloseIgnoringCancellation) {
    open();
    std::optional<CloseReason> early;
    bool cancelledWaiterDone = false;
    auto waiter =
        Task::spawn(harness.executor, [&]() -> Awaitable<void> { early = co_await session->closed(); });
    // Waits exactly like the task above but is cancelled below, so any difference between the two
    // comes from the cancellation.
    auto stubborn = Task::spawn(harness.executor, [&]() -> Awaitable<void> {
        co_await session->closed();
        cancelledWaiterDone = true;
    });
    harness.run();
    stubborn.cancel();
    // An hour passes after the cancellation without releasing either waiter; it takes the close to
    // do that.
    harness.advance(1h);
    EXPECT_FALSE(early);
    EXPECT_FALSE(cancelledWaiterDone) << "a cancelled waiter keeps waiting for the close";
    EXPECT_FALSE(stubborn.done());

    harness.start([this]() { return session->close(CloseReason::local); });
    harness.run();
    EXPECT_EQ(early, CloseReason::local);
    EXPECT_TRUE(cancelledWaiterDone);

    auto late = harness.start([this]() { return session->closed(); });
    harness.run();
    EXPECT_EQ(late->value, CloseReason::local) << "on a closed session it returns at once";
}

TEST_F(RPCSessionTests, WithoutLivenessTheSessionNeverPingsNorClosesByItself) {
    open();
    // Far beyond any liveness interval used in these tests, with no traffic at all.
    harness.advance(24h);
    EXPECT_EQ(countPings(phone->received()), 0u);
    EXPECT_TRUE(session->isOpen());
}

TEST_F(RPCSessionTests, SilentPeerGetsThreePingsAndTheSessionClosesAtTheFifthCheck) {
    // Set before the session opens, so that no pong can count as a sign of life.
    phone->answerPings(false);
    open(Liveness::phoneSession());
    harness.advance(1s);
    phoneSends(noticeEnvelope()); // the last sign of life, at 1 s
    // Checks fall every 15 s from the opening. The notice at 1 s satisfies the one at 15 s; those
    // at 30, 45 and 60 s find silence and ping, and the one at 75 s closes because three pings
    // went unanswered. The row at 74 s shows that it does not close early.
    const struct {
        Nanoseconds at;
        std::size_t pings;
        bool open;
    } timeline[] = {{15s, 0, true}, {30s, 1, true}, {45s, 2, true},
                    {60s, 3, true}, {74s, 3, true}, {75s, 3, false}};
    Nanoseconds now = 1s;
    for (const auto& step : timeline) {
        // advance() takes a duration, not a point in time, so each step moves by the difference
        // from the one before.
        harness.advance(step.at - now);
        now = step.at;
        EXPECT_EQ(countPings(phone->received()), step.pings) << step.at.count();
        EXPECT_EQ(session->isOpen(), step.open) << step.at.count();
    }
    EXPECT_EQ(closeReason(), CloseReason::livenessTimeout);
    for (const auto& e : phone->received()) {
        if (e.has_ping()) {
            // A ping opens an exchange of its own and answers nothing.
            EXPECT_EQ(e.reply_to(), 0u);
        }
    }
}

TEST_F(RPCSessionTests, AnsweredPingsKeepTheSessionOpen) {
    open(Liveness::phoneSession());
    // Many times the 75 s after which a silent phone is cut off, so the pongs must keep clearing
    // the count of missed checks.
    harness.advance(10min);
    EXPECT_TRUE(session->isOpen());
    EXPECT_GT(countPings(phone->received()), 0u);
}

TEST_F(RPCSessionTests, AnyInboundEnvelopeCountsAsTrafficForTheLivenessCheck) {
    // A stray pong (dropped otherwise) arriving in every interval keeps the session open without a
    // single ping.
    phone->answerPings(false);
    // With no missed check allowed, a single interval without traffic would close the session, so
    // staying open proves that each pong counted.
    open(Liveness{15s, 0});
    VLEnvelope strayPong;
    strayPong.mutable_pong()->set_t_us(1);
    // Each round is one 15 s interval with the pong at its tenth second: ten rounds cover 150 s,
    // or ten checks.
    for (int i = 0; i < 10; ++i) {
        harness.advance(10s);
        phoneSends(strayPong);
        harness.advance(5s);
    }
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(countPings(phone->received()), 0u);
}

TEST_F(RPCSessionTests, WithMaxMissedZeroTheFirstQuietCheckClosesWithoutAPing) {
    open(Liveness{15s, 0});
    harness.advance(15s);
    EXPECT_EQ(closeReason(), CloseReason::livenessTimeout);
    EXPECT_EQ(countPings(phone->received()), 0u);
}

TEST_F(RPCSessionTests, ABurstBeyondTheBoundHoldsThePhoneBackAndLosesNothing) {
    // By number and by weight: the read loop waits for the consumer instead of cutting off. (What
    // the weight holds on the heap is measured where the phone session reads: InboundHeapTests.)
    const struct {
        const char* name;
        RPCSession::Limits limits;
        std::function<VLEnvelope()> make;
    } cases[] = {
        {"count", {.requests = {.maxValues = 4}}, [] { return noticeEnvelope(); }},
        {"bytes", {.requests = {.maxWeight = 4096}}, [] { return envelopeOfEncodedSize(3000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own streams, phone and session, so the fixture's session stays null
        // and is not involved.
        MemoryStreamPair streams = MemoryStreamPair::make();
        auto peer = SimulatedPhone::create(harness.executor, streams.remote, harness.clock);
        auto connection = std::make_shared<EnvelopeConnection>(harness.executor, streams.local);
        auto rpc = RPCSession::create(harness.executor, connection, harness.clock, std::nullopt, c.limits);
        peer->start();
        constexpr int burst = 500;
        for (int i = 0; i < burst; ++i)
            harness.start([peer, envelope = c.make()]() { return peer->send(envelope); });
        harness.run();
        EXPECT_TRUE(rpc->isOpen());
        // Checked before anything is taken, when the pressure of the 500 sends is greatest. What
        // does not fit waits further back instead of being queued or dropped.
        EXPECT_LE(rpc->requests().size(), 4u) << "the bound holds";
        int taken = 0;
        for (;;) {
            auto next = harness.start([rpc]() { return rpc->requests().next(); });
            // Taking an envelope frees room, and this run lets the read loop and the held-back
            // sends move up before the next one is asked for.
            harness.run();
            // Ends the loop both when nothing more arrives and when the queue has ended; the
            // cancel is for the first case, where the call is still waiting.
            if (!next->done || !*next->value) {
                harness.cancel(next);
                break;
            }
            ++taken;
        }
        EXPECT_EQ(taken, burst);
        EXPECT_TRUE(rpc->isOpen());
        harness.start([rpc]() { return rpc->close(CloseReason::local); });
        peer->stop();
        harness.run();
    }
}

TEST_F(RPCSessionTests, AReplyBehindHeldBackNoticesIsMatchedOnceTheConsumerMakesRoom) {
    RPCSession::Limits limits;
    // Room for two, so ten notices fill the queue and stop the read loop before it gets to the
    // reply sent after them.
    limits.requests.maxValues = 2;
    open(std::nullopt, limits);
    auto pending = request(statusRequest());
    harness.run();
    for (int i = 0; i < 10; ++i)
        phoneSends(noticeEnvelope());
    // The session has sent nothing but its request, so that is the last envelope the phone
    // received. The reply is built by hand to control its place behind the notices.
    const auto requestID = phone->received().back().id();
    VLEnvelope reply = statusReply();
    reply.set_reply_to(requestID);
    phoneSends(reply);
    EXPECT_FALSE(pending->done) << "the reply waits behind the notices";
    // Emptying the queue lets the read loop advance to the reply, which goes to its request and is
    // not counted among the ten.
    EXPECT_EQ(takeRequests().size(), 10u);
    harness.run();
    ASSERT_TRUE(pending->succeeded());
    EXPECT_TRUE(pending->value->has_system_status());
}

TEST_F(RPCSessionTests, AReadLoopHeldBackBySlowConsumerIsNotASilentPeer) {
    RPCSession::Limits limits;
    // With room for one envelope, the three notices below leave the read loop stuck with traffic
    // it has not passed on.
    limits.requests.maxValues = 1;
    open(Liveness{15s, 3}, limits);
    phone->answerPings(false);
    for (int i = 0; i < 3; ++i)
        phoneSends(noticeEnvelope());
    // Longer than the 75 s that close the session on a silent phone; time during which the read
    // loop is held back must not count as silence.
    harness.advance(120s);
    EXPECT_TRUE(session->isOpen()) << "the phone spoke; this side was too slow to listen";
    EXPECT_EQ(takeRequests().size(), 3u);
    // The notices were taken at 120 s, so the check at 135 s still sees traffic. Those at 150, 165
    // and 180 s ping in vain, and the one at 195 s closes, which is 75 s on.
    harness.advance(75s);
    EXPECT_EQ(closeReason(), CloseReason::livenessTimeout) << "once caught up, silence counts again";
}

TEST_F(RPCSessionTests, AConsumerThatKeepsUpIsNeverCutOff) {
    RPCSession::Limits limits;
    limits.requests.maxValues = 4;
    open(std::nullopt, limits);
    std::size_t taken = 0;
    // Three notices a round stay below the bound of 4. The total of 150 is far above it, so the
    // limit applies to what is waiting and not to what has passed through.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 3; ++i)
            phoneSends(noticeEnvelope());
        taken += takeRequests().size();
    }
    EXPECT_EQ(taken, 150u);
    EXPECT_TRUE(session->isOpen());
}

TEST_F(RPCSessionTests, PeerFingerprintIsTheStreams) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    bytes.fill(0x5A);
    // Set on the local stream before the session opens; the session passes on what its stream
    // reports.
    pair.local->setPeerFingerprint(Fingerprint(bytes));
    open();
    EXPECT_EQ(session->peerFingerprint(), Fingerprint(bytes));
}

TEST_F(RPCSessionTests, APongOrPingThatCannotBeWrittenIsLoggedOnceAndTheSessionGoesOn) {
    auto sink = std::make_shared<RecordingLogSink>();
    // Put together by hand because open() has no parameter for a logger. The session still goes
    // into the fixture's member, so TearDown closes it.
    auto connection = std::make_shared<EnvelopeConnection>(harness.executor, pair.local);
    session = RPCSession::create(harness.executor, connection, harness.clock, Liveness{15s, 3}, {},
                                 RedactingLogger(sink, "rpc"));
    phone->start();
    harness.run();
    // The failure is set after the session is running, and its budget of 0 affects the pong first
    // and the ping later.
    pair.local->failWritesAfter(0, std::make_exception_ptr(TransportError::closed()));
    phoneSends(pingEnvelope(7));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"I rpc rpc.pong_not_sent error=closed"});
    // The phone's ping counts as traffic at the 15 s check even though its pong could not be
    // written, so the session's own ping is first due at 30 s.
    harness.advance(30s); // the first quiet check pings
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"I rpc rpc.pong_not_sent error=closed",
                                                       "I rpc rpc.ping_not_sent error=closed"}));
    // A write that fails is not a reason to close: the session leaves that to the end of the
    // stream or the liveness check.
    EXPECT_TRUE(session->isOpen());
}
