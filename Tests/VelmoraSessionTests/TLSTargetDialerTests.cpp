/*
 * Dials a simulated phone over real TLS, once for each kind of target, and checks which kinds
 * connect and which end in a connect error. The fixture owns the phone, the computer's identity
 * and a harness whose context runs only while the dial helper pumps it. Service targets pass
 * through a stub resolver that hands out a fixed address list, so the test can point a name at the
 * phone's port.
 */
#include "Support/AsyncTesting.h"
#include "Support/SimulatedPhoneServer.h"

#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

class FixedResolver final : public ServiceResolver {
public:
    explicit FixedResolver(std::vector<HostPort> answer) : answer_(std::move(answer)) {}
    Awaitable<std::vector<HostPort>> addresses(std::string name) override {
        asked.push_back(name);
        co_return answer_;
    }
    // Holds one entry per lookup, in order, so comparing the whole list also shows that a name was
    // looked up only once.
    std::vector<std::string> asked;

private:
    std::vector<HostPort> answer_;
};

struct TLSTargetDialerTest : ::testing::Test {
    AsyncHarness harness;
    SimulatedPhoneServer phone;
    DeviceIdentity identity = [] {
        SystemRandom random;
        return DeviceIdentity::generate("Desk", 1'700'000'000'000, random);
    }();

    std::shared_ptr<Outcome<std::shared_ptr<ByteStream>>> dial(std::shared_ptr<ServiceResolver> resolver,
                                                               DialTarget target) {
        auto dialer = std::make_shared<TLSTargetDialer>(identity, TLSDialer::defaultTimeout, harness.executor,
                                                        harness.clock, std::move(resolver));
        // Capturing the shared pointer by value keeps the dialer alive for as long as the closure
        // exists, even after this function returns.
        auto outcome = harness.start([dialer, target, trust = PeerTrust::pinned(phone.fingerprint())] {
            return dialer->dial(target, trust);
        });
        // The deadline is five seconds of real time, so a dial that hangs fails the test instead
        // of blocking it.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped, and run_one_for would then
            // return at once without doing anything.
            harness.context.restart();
            harness.context.run_one_for(2ms);
        }
        EXPECT_TRUE(outcome->done);
        return outcome;
    }
};

} // namespace

TEST_F(TLSTargetDialerTest, DialsEachKindOfTarget) {
    auto direct = dial(nullptr, DialTarget::hostPort({SimulatedPhoneServer::host, phone.port()}));
    ASSERT_TRUE(direct->succeeded());
    EXPECT_EQ((*direct->value)->peerFingerprint(), phone.fingerprint());
    EXPECT_EQ((*direct->value)->remoteHost(), "127.0.0.1");

    auto resolver =
        std::make_shared<FixedResolver>(std::vector<HostPort>{{SimulatedPhoneServer::host, phone.port()}});
    auto service = dial(resolver, DialTarget::service("Pixel"));
    ASSERT_TRUE(service->succeeded());
    EXPECT_EQ((*service->value)->peerFingerprint(), phone.fingerprint());
    EXPECT_EQ(resolver->asked, std::vector<std::string>{"Pixel"});

    // Without a resolver a service name cannot become an address. USB fails below even though a
    // resolver is passed, because a name lookup does not help there.
    auto noResolver = dial(nullptr, DialTarget::service("Pixel"));
    EXPECT_EQ(noResolver->errorAs<TransportError>(),
              TransportError::connectFailed("not dialable here: bonjour"));
    auto usb = dial(resolver, DialTarget::usb());
    EXPECT_EQ(usb->errorAs<TransportError>(), TransportError::connectFailed("not dialable here: usb"));
}
