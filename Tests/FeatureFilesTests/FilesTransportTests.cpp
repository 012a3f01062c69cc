// The transport over a bare RPC session: its one shared bulk channel, the capabilities it was
// given, and the defaults of the seam.

#include "FilesTesting.h"

#include "Support/SimulatedPhone.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: the phone and the session are built from the harness and the
// control streams above them, and the harness, declared first, is destroyed last, after the bulk
// pairs have closed their channels.
struct RPCFilesTransportTest : ::testing::Test {
    AsyncHarness h;
    MemoryStreamPair control = MemoryStreamPair::make();
    std::shared_ptr<SimulatedPhone> phone = SimulatedPhone::create(h.executor, control.remote, h.clock);
    std::shared_ptr<RPCSession> rpc = RPCSession::create(
        h.executor, std::make_shared<EnvelopeConnection>(h.executor, control.local), h.clock, std::nullopt);
    std::vector<std::unique_ptr<BulkPair>> pairs;
    std::vector<Promise<void>> opens; // opens waiting to be let through
    std::exception_ptr openError;
    int openCalls = 0;
    std::unique_ptr<RPCFilesTransport> transport;

    RPCFilesTransportTest() {
        phone->start();
        // Each open stops at a gate of its own, which lets a test look at the callers while the
        // open is still under way. The lambda uses the fixture through this, so the transport must
        // not outlive it.
        auto open = [this]() -> Awaitable<std::shared_ptr<BulkChannel>> {
            ++openCalls;
            Promise<void> gate;
            opens.push_back(gate);
            co_await gate.take();
            // Read only after the gate, so the error in force when the open is let through decides
            // how it ends.
            if (openError) std::rethrow_exception(openError);
            pairs.push_back(std::make_unique<BulkPair>(h.executor));
            co_return pairs.back()->computer;
        };
        transport = std::make_unique<RPCFilesTransport>(
            h.executor, rpc, std::vector<std::string>{"files.lookup"}, std::move(open));
    }
    ~RPCFilesTransportTest() override {
        // The transport goes first, while the session and the fixture state that its open function
        // uses are still there.
        transport.reset();
        phone->stop();
        control.local->close();
        h.stopAll();
    }

    void letOpensThrough() {
        // The list is emptied before any gate is resolved, so an open that starts as a result
        // joins a fresh list instead of changing the one being walked. It then waits for the next
        // call.
        auto waiting = std::exchange(opens, {});
        for (auto& open : waiting)
            open.resolve();
        h.run();
    }

    // Runs the harness once all the calls have started, but a call that needs a new open is still
    // waiting on return. Its outcome has a value only after letOpensThrough().
    std::vector<std::shared_ptr<Outcome<std::shared_ptr<BulkChannel>>>> askBulk(int count) {
        std::vector<std::shared_ptr<Outcome<std::shared_ptr<BulkChannel>>>> outcomes;
        for (int i = 0; i < count; ++i)
            outcomes.push_back(h.start([this]() { return transport->bulk(); }));
        h.run();
        return outcomes;
    }
};

// Overrides no more than it must, so that phoneCapabilities() and send() are the base class's own.
class DefaultTransport final : public FilesTransport {
public:
    Awaitable<VLEnvelope> request(VLEnvelope, Nanoseconds) override { co_return VLEnvelope{}; }
    Awaitable<std::shared_ptr<BulkChannel>> bulk() override { co_return nullptr; }
};

} // namespace

TEST_F(RPCFilesTransportTest, ConcurrentCallersShareOneOpenAndNeverReopenAWorkingChannel) {
    auto outcomes = askBulk(10);
    // Checked while the gate is still shut: all ten calls are waiting, yet the open function ran
    // once.
    EXPECT_EQ(openCalls, 1);
    letOpensThrough();
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->succeeded());
        EXPECT_EQ(*outcome->value, pairs.at(0)->computer);
    }
    // No gate is released for these three, so they can have a value only if the channel already
    // held was handed out.
    auto later = askBulk(3);
    EXPECT_EQ(openCalls, 1);
    EXPECT_EQ(*later[2]->value, pairs.at(0)->computer);
}

TEST_F(RPCFilesTransportTest, AFailedOpenReachesEveryWaiterAndTheNextCallOpensAgain) {
    openError = std::make_exception_ptr(TransportError::connectFailed("refused"));
    auto outcomes = askBulk(3);
    letOpensThrough();
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome->errorAs<TransportError>(), TransportError::connectFailed("refused"));
    // Cleared so that the retry can succeed. The count then reaches 2: one open shared by the
    // three failed callers and one for the retry, which shows that the failure was not kept.
    openError = nullptr;
    auto again = askBulk(1);
    EXPECT_EQ(openCalls, 2);
    letOpensThrough();
    EXPECT_TRUE(again[0]->succeeded());
}

TEST_F(RPCFilesTransportTest, AChannelThatHasEndedIsReplaced) {
    auto first = askBulk(1);
    letOpensThrough();
    ASSERT_TRUE(first[0]->succeeded());
    pairs.at(0)->phone->close(); // the phone's end goes away: the channel ends
    // The computer's end learns of the close only when the harness runs, so this has to come
    // before the check of isOpen().
    h.run();
    EXPECT_FALSE(pairs.at(0)->computer->isOpen());
    auto second = askBulk(1);
    EXPECT_EQ(openCalls, 2);
    letOpensThrough();
    EXPECT_EQ(*second[0]->value, pairs.at(1)->computer);
}

TEST_F(RPCFilesTransportTest, ARetiredChannelIsReplacedWhileItStillLooksOpen) {
    auto first = askBulk(1);
    letOpensThrough();
    ASSERT_TRUE(first[0]->succeeded());
    // A pair made here and not by the open function, so the transport has never handed out its
    // channel.
    BulkPair other(h.executor);
    transport->retire(other.computer); // not the one handed out: nothing changes
    // Read without letting any open through: the value is there only because the first channel is
    // still the current one.
    EXPECT_EQ(*askBulk(1)[0]->value, pairs.at(0)->computer);
    transport->retire(pairs.at(0)->computer);
    // Retiring changes what the next bulk() returns but leaves the old channel open. That is how
    // this case differs from a channel that has ended, where isOpen() is already false.
    EXPECT_TRUE(pairs.at(0)->computer->isOpen()) << "transfers still on it go on";
    auto second = askBulk(1);
    EXPECT_EQ(openCalls, 2);
    letOpensThrough();
    EXPECT_EQ(*second[0]->value, pairs.at(1)->computer);
}

TEST_F(RPCFilesTransportTest, RequestsAndNoticesGoThroughTheSessionUnchanged) {
    // An error reply from the phone must come out of request() as an RPCError with the same code,
    // not as an ordinary envelope.
    phone->on(VLEnvelope::kStat, [](const VLEnvelope&) { return PhoneAction::replyError(v1::GONE, "gone"); });
    VLEnvelope stat;
    stat.mutable_stat()->set_item_id("x");
    auto reply = h.start([&]() { return transport->request(stat, 1s); });
    h.run();
    EXPECT_EQ(reply->errorAs<RPCError>()->code, v1::GONE);

    VLEnvelope notice;
    notice.mutable_cancel_transfer()->set_transfer_id(9);
    // The outcome of the send is dropped; what the phone received is the proof. The notice went
    // out after the stat request had ended, so it is the last envelope there.
    h.start([&]() { return transport->send(notice); });
    h.run();
    const auto received = phone->received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().cancel_transfer().transfer_id(), 9u);

    auto capabilities = h.start([&]() { return transport->phoneCapabilities(); });
    h.run();
    // The same list that the fixture passed to the transport's constructor.
    EXPECT_EQ(*capabilities->value, (std::vector<std::string>{"files.lookup"}));
}

TEST(FilesTransportDefaults, KnowNoCapabilitiesAndSendNothing) {
    AsyncHarness h;
    DefaultTransport transport;
    auto capabilities = h.start([&]() { return transport.phoneCapabilities(); });
    VLEnvelope notice;
    // Success here means only that the default send() ends without throwing, as this transport has
    // no session to carry the notice.
    auto sent = h.start([&]() { return transport.send(notice); });
    h.run();
    EXPECT_TRUE(capabilities->value->empty());
    EXPECT_TRUE(sent->succeeded());
}
