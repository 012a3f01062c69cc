// The files transport over whichever phone session is current, on a manual clock: phone sessions
// over in-memory streams (a scripted phone answering requests, bulk connections dialled into
// memory), published and replaced by the test.

#include "FeatureFiles/SessionFilesTransport.h"

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

/// Dials bulk connections into memory, each taking `dialTime` on the manual clock.
class BulkDialer final : public Dialer {
public:
    explicit BulkDialer(ManualClock& clock) : clock_(clock) {}
    // The dial is counted before the wait, so a refused or unfinished one shows in `dials` too. A
    // refusal comes only after `dialTime` has passed, so on the manual clock nothing is decided
    // until the test advances it.
    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget, PeerTrust) override {
        ++dials;
        co_await clock_.sleep(dialTime);
        if (refuseNext > 0) {
            --refuseNext;
            throw TransportError::connectFailed("refused");
        }
        auto pair = MemoryStreamPair::make();
        // Only successful dials are kept, so after a refusal an index here no longer matches the
        // dial count. The far end stays reachable for `purpose` to read.
        ends.push_back(pair);
        co_return pair.local;
    }
    int dials = 0;
    int refuseNext = 0;
    Nanoseconds dialTime = 100ms;
    std::vector<MemoryStreamPair> ends;

private:
    // Held by reference: the clock must outlive the dialer and any dial still sleeping on it.
    ManualClock& clock_;
};

/// One phone session over an in-memory control stream whose far end a scripted phone serves.
struct PhoneEnd {
    // The two ends are split between the parties: the scripted phone serves `remote`, while the
    // RPC session wraps `local`.
    MemoryStreamPair control = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone;
    std::shared_ptr<RPCSession> rpc;
    std::shared_ptr<BulkDialer> dialer;
    std::shared_ptr<PhoneSession> session;

    PhoneEnd(AsyncHarness& h, std::vector<std::string> capabilities) {
        phone = SimulatedPhone::create(h.executor, control.remote, h.clock);
        // Any stat request gets the same item back, whatever id it asks for. The handler is in
        // place before the phone starts serving.
        phone->on(VLEnvelope::kStat, [](const VLEnvelope&) {
            VLEnvelope reply;
            reply.mutable_stat_reply()->mutable_item()->set_item_id("item");
            return PhoneAction::reply(reply);
        });
        phone->start();
        rpc = RPCSession::create(h.executor, std::make_shared<EnvelopeConnection>(h.executor, control.local),
                                 h.clock, std::nullopt);
        dialer = std::make_shared<BulkDialer>(h.clock);
        VLHelloAck ack;
        ack.set_bulk_port(47391);
        ack.set_session_token("token-of-16bytes");
        for (auto& capability : capabilities)
            ack.add_capabilities(capability);
        std::array<std::uint8_t, 32> fingerprint{};
        fingerprint.fill(0x42);
        // The clock belongs to the harness, so the shared pointer gets a deleter that does
        // nothing; an ordinary one would delete a member of the harness. The harness must
        // therefore outlive the session.
        session = PhoneSession::make({.executor = h.executor,
                                      .rpc = rpc,
                                      .ack = ack,
                                      .macNonce = Bytes(32, 1),
                                      .target = DialTarget::hostPort({"127.0.0.1", 47390}),
                                      .route = Route::manual,
                                      .router = std::make_shared<MacRouter>(),
                                      .dialer = dialer,
                                      .phoneFingerprint = Fingerprint(fingerprint),
                                      .phoneHost = std::string("127.0.0.1"),
                                      .clock = std::shared_ptr<const DeviceClock>(&h.clock, [](auto*) {})});
    }
    void stop() {
        phone->stop();
        control.local->close();
    }
    /// The purpose written in the attach frame of the `index`th bulk connection.
    int purpose(AsyncHarness& h, std::size_t index) {
        const auto stream = dialer->ends.at(index).remote;
        Bytes bytes;
        auto complete = [&bytes] {
            // The length can be read only once the whole header is there, so a shorter buffer
            // counts as incomplete before `readLength` is dereferenced.
            if (bytes.size() < ControlFraming::headerBytes) return false;
            return bytes.size() >= ControlFraming::headerBytes + *ControlFraming::readLength(bytes);
        };
        while (!complete()) {
            auto more = h.start([stream] { return stream->read(); });
            // The clock is not advanced here, so a read with nothing to deliver ends in -1 below
            // instead of looping for ever.
            h.run();
            if (!more->succeeded() || !*more->value) return -1;
            bytes.insert(bytes.end(), (*more->value)->begin(), (*more->value)->end());
        }
        const auto length = static_cast<std::size_t>(*ControlFraming::readLength(bytes));
        // The payload starts after the header and is cut to the announced length, so bytes of a
        // following frame that came with the same read are left out.
        const auto attach = decodeEnvelope(ByteView(bytes).subspan(ControlFraming::headerBytes, length));
        return attach ? static_cast<int>(attach->bulk_attach().purpose()) : -1;
    }
};

// Members are destroyed in reverse order, so the harness, declared first, outlives the transport,
// the phone ends and the broadcaster, which use its executor and clock or are captured by its
// tasks.
struct SessionFilesTransportTest : ::testing::Test {
    AsyncHarness h;
    Broadcaster<std::shared_ptr<PhoneSession>> sessions{nullptr};
    // Each end is held by pointer so that its address stays put when the vector grows: a test
    // keeps the reference from one `connect` while calling it again.
    std::vector<std::unique_ptr<PhoneEnd>> ends;
    std::shared_ptr<SessionFilesTransport> transport;

    void SetUp() override { make(2s); }
    void TearDown() override {
        // Started operations are stopped first, since their lambdas reach the transport through
        // the fixture; only then is the transport dropped and each phone end closed. The last run
        // lets work caused by the closing finish.
        h.stopAll();
        transport.reset();
        for (auto& end : ends)
            end->stop();
        h.run();
    }
    // Replaces the transport but keeps the broadcaster. The current session is looked up at each
    // call, so one published later is seen without building the transport anew.
    void make(Nanoseconds connectTimeout) {
        PhoneSessions source{.current = [this] { return sessions.value(); },
                             .updates = [this] { return sessions.stream(); }};
        transport =
            std::make_shared<SessionFilesTransport>(h.executor, std::move(source), connectTimeout, h.clock);
    }
    // Makes a new phone session the current one. Earlier sessions are not stopped; they stay in
    // `ends` until the teardown.
    PhoneEnd& connect(std::vector<std::string> capabilities = {"files.lookup"}) {
        ends.push_back(std::make_unique<PhoneEnd>(h, std::move(capabilities)));
        sessions.publish(ends.back()->session);
        return *ends.back();
    }
    auto stat() {
        VLEnvelope request;
        request.mutable_stat()->set_item_id("item");
        // The request is captured by value because the operation goes on after this function has
        // returned.
        return h.start([this, request]() { return transport->request(request, 5s); });
    }
    // An operation still pending does not count as unreachable, nor does one that failed with
    // another error.
    template <class T>
    static bool unreachable(const std::shared_ptr<Outcome<T>>& outcome) {
        return outcome->done && outcome->template errorAs<FilesError>() == FilesError::unreachable();
    }
};

} // namespace

TEST_F(SessionFilesTransportTest, ACurrentSessionServesAtOnceWhateverTheConnectTimeout) {
    // With an hour to wait and a clock that never moves in this test, an operation that waited for
    // the time-out would still be pending at the checks.
    make(1h);
    connect();
    auto reply = stat();
    h.run();
    ASSERT_TRUE(reply->succeeded()) << reply->done;
    EXPECT_EQ(reply->value->stat_reply().item().item_id(), "item");
    auto capabilities = h.start([this] { return transport->phoneCapabilities(); });
    h.run();
    EXPECT_EQ(*capabilities->value, (std::vector<std::string>{"files.lookup"}));
    VLEnvelope notice;
    notice.mutable_cancel_transfer()->set_transfer_id(9);
    auto sent = h.start([this, notice] { return transport->send(notice); });
    h.run();
    EXPECT_TRUE(sent->succeeded());
    // A successful send alone does not show delivery, so the phone's own record is checked.
    EXPECT_TRUE(std::ranges::any_of(ends[0]->phone->received(),
                                    [](const auto& e) { return e.has_cancel_transfer(); }));
}

TEST_F(SessionFilesTransportTest, WithoutASessionAnOperationWaitsUpToTheConnectTimeout) {
    struct Case {
        const char* name;
        std::vector<std::pair<Nanoseconds, bool>> events; // at, a session (true) or none (false)
        bool served;
    };
    const Case cases[] = {
        {"a session after 1 s serves it", {{1s, true}}, true},
        {"a session after 3 s comes too late", {{3s, true}}, false},
        {"a session going down while it waits does not end the wait", {{500ms, false}, {1500ms, true}}, true},
        {"exactly at the time-out is too late", {{2s, true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, and a served case leaves its session current; without this
        // reset the next operation would be served at once.
        sessions.publish(nullptr);
        auto reply = stat();
        auto elapsed = 0ns;
        bool failedEarly = false;
        for (const auto& [at, up] : c.events) {
            // Event times count from the start of the operation, so only the difference is
            // advanced: for events at 500 ms and 1500 ms the steps are 500 ms and 1000 ms.
            h.advance(at - elapsed);
            elapsed = at;
            // Looked at before the event is published, so it tells whether the operation had
            // already ended without that session. With the session at 3 s, the 2 s time-out has
            // passed by then.
            if (reply->done) failedEarly = true;
            if (up) {
                connect();
            } else {
                sessions.publish(nullptr);
            }
            // Lets the waiting operation take up the published session and get its reply at this
            // very instant, before the clock moves on.
            h.run();
        }
        h.advance(3s);
        EXPECT_EQ(reply->succeeded(), c.served);
        if (!c.served) {
            EXPECT_TRUE(unreachable(reply));
            // A late session must find the operation already failed. The case at exactly 2 s is
            // exempt, because there the time-out and the session fall on the same instant and only
            // the final outcome counts.
            EXPECT_TRUE(failedEarly || c.events.front().first == 2s);
        }
    }
}

TEST_F(SessionFilesTransportTest, ASessionStreamThatEndsFailsAtOnce) {
    PhoneSessions source{.current = [] { return std::shared_ptr<PhoneSession>(); },
                         .updates =
                             [] {
                                 // The stream holds one "no session" and then its end. As the
                                 // clock stands still against a time-out of an hour, only that end
                                 // can finish the operations. The request then fails, while the
                                 // capabilities succeed with an empty list.
                                 auto [stream, feed] = AsyncStream<std::shared_ptr<PhoneSession>>::make();
                                 feed.yield(nullptr);
                                 feed.finish();
                                 // A structured binding is not moved implicitly on return, so the
                                 // move has to be written out.
                                 return std::move(stream);
                             }};
    transport = std::make_shared<SessionFilesTransport>(h.executor, std::move(source), 1h, h.clock);
    auto reply = stat();
    auto capabilities = h.start([this] { return transport->phoneCapabilities(); });
    h.run();
    EXPECT_TRUE(unreachable(reply));
    ASSERT_TRUE(capabilities->succeeded());
    EXPECT_TRUE(capabilities->value->empty());
}

TEST_F(SessionFilesTransportTest, WithoutASessionTheCapabilitiesAreNoneAfterTheTimeout) {
    auto capabilities = h.start([this] { return transport->phoneCapabilities(); });
    // One millisecond short of the 2 s limit the call is still waiting; the next step lands
    // exactly on it and ends the wait.
    h.advance(1999ms);
    EXPECT_FALSE(capabilities->done);
    h.advance(1ms);
    ASSERT_TRUE(capabilities->succeeded());
    EXPECT_TRUE(capabilities->value->empty());
}

TEST_F(SessionFilesTransportTest, OneBulkChannelPerSessionSharedByConcurrentCallers) {
    auto& end = connect();
    auto one = h.start([this] { return transport->bulk(); });
    auto two = h.start([this] { return transport->bulk(); });
    h.run();
    EXPECT_FALSE(one->done); // the dial takes 100 ms
    // A caller that gives up waiting does not end the opening for the other.
    auto three = h.start([this] { return transport->bulk(); });
    h.run();
    // Cancelled while the shared dial is still under way, so the advance below shows that the dial
    // carries on for the other two.
    h.cancel(three);
    h.advance(100ms);
    ASSERT_TRUE(one->succeeded() && two->succeeded());
    EXPECT_EQ(*one->value, *two->value);
    EXPECT_EQ(end.dialer->dials, 1);
    EXPECT_EQ(end.purpose(h, 0), VLBulkAttach::FILES);
    // Asked again on the same session: the same channel, no new dial.
    auto again = h.start([this] { return transport->bulk(); });
    // Running without advancing is enough for a channel that is already open; a new dial would
    // still be pending here.
    h.run();
    EXPECT_EQ(*again->value, *one->value);
    EXPECT_EQ(end.dialer->dials, 1);
}

TEST_F(SessionFilesTransportTest, ANewSessionGetsANewChannel) {
    auto& first = connect();
    auto a = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    // The first session is replaced but not stopped, so its channel stays alive for the
    // comparison. Each session has its own dialer, and one dial on each shows that the second
    // channel was opened through the second session.
    auto& second = connect(); // another session object is current now
    auto b = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    ASSERT_TRUE(a->succeeded() && b->succeeded());
    EXPECT_NE(*a->value, *b->value);
    EXPECT_EQ(first.dialer->dials, 1);
    EXPECT_EQ(second.dialer->dials, 1);
}

TEST_F(SessionFilesTransportTest, AFailedOpeningIsForgottenAndADeadChannelReplaced) {
    auto& end = connect();
    end.dialer->refuseNext = 1;
    // The refusal uses up `refuseNext`, so the next call succeeds only if the transport dials
    // again instead of repeating the stored failure.
    auto refused = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    EXPECT_TRUE(refused->done && refused->error);
    auto opened = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    ASSERT_TRUE(opened->succeeded());
    EXPECT_EQ(end.dialer->dials, 2);
    // The bulk connection breaks: the next transfer gets a new channel on the same session.
    (*opened->value)->close();
    auto replaced = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    ASSERT_TRUE(replaced->succeeded());
    EXPECT_NE(*replaced->value, *opened->value);
    EXPECT_EQ(end.dialer->dials, 3);

    // A channel retired while it still looks open is not handed out again; retiring any other
    // channel changes nothing.
    transport->retire(*opened->value);
    auto kept = h.start([this] { return transport->bulk(); });
    h.run();
    ASSERT_TRUE(kept->succeeded());
    EXPECT_EQ(*kept->value, *replaced->value);
    // Retiring the current channel only stops it being handed out; it is not closed. The next call
    // therefore dials a fourth time, after the refused, the opened and the replacing dial.
    transport->retire(*replaced->value);
    EXPECT_TRUE((*replaced->value)->isOpen()) << "transfers still on it go on";
    auto fresh = h.start([this] { return transport->bulk(); });
    h.advance(100ms);
    ASSERT_TRUE(fresh->succeeded());
    EXPECT_NE(*fresh->value, *replaced->value);
    EXPECT_EQ(end.dialer->dials, 4);
}

// Unlike the capabilities, which come back empty after the same wait, a bulk channel has no empty
// answer, so the caller gets the unreachable error.
TEST_F(SessionFilesTransportTest, BulkWithoutASessionFailsAfterTheTimeout) {
    auto bulk = h.start([this] { return transport->bulk(); });
    h.advance(2s);
    EXPECT_TRUE(unreachable(bulk));
}
