#pragma once

// Fakes of the session's platform seams and a harness that runs a session manager on the manual
// clock: a dialer that hands out in-memory streams with a scripted phone at their far end, discovery,
// broadcast probe and network events fed by the test, and a registry in memory.

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraSession/SessionManager.h"
#include "VelmoraTransport/TransportError.h"

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "Support/SimulatedPhone.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// Readable failures: states and statuses print as their diagnostic text.
inline void PrintTo(const ConnectionStatus& status, std::ostream* os) {
    *os << status.diagnostic();
}
inline void PrintTo(const ConnectionState& state, std::ostream* os) {
    *os << ConnectionStatus{state, false}.diagnostic();
}

} // namespace velmora

// A namespace of its own: other suites of this folder have fakes with the same names.
namespace velmora::test::manager {

using namespace std::chrono_literals;

/// Counting bytes, and unit values from a list the test gives (repeating its last value; 0.5 when
/// empty, which makes every back-off delay exactly its base).
class ScriptedRandom final : public RandomSource {
public:
    Bytes bytes(std::size_t count) override {
        std::lock_guard lock(mutex_);
        Bytes out(count);
        for (auto& b : out)
            b = next_++;
        return out;
    }
    double unit() override {
        std::lock_guard lock(mutex_);
        if (units_.empty()) return last_;
        last_ = units_.front();
        if (units_.size() > 1) units_.pop_front();
        return last_;
    }
    void setUnits(std::deque<double> units) {
        std::lock_guard lock(mutex_);
        units_ = std::move(units);
    }

private:
    std::mutex mutex_;
    std::uint8_t next_ = 1;
    std::deque<double> units_;
    double last_ = 0.5;
};

/// How long a dial that "never answers" takes to fail: longer than any test looks, short enough for
/// the harness to let it end before the test goes (dials the manager gave up on run to their end).
inline constexpr Nanoseconds hangTime = std::chrono::minutes(10);

/// How the phone at one target behaves.
struct PhoneScript {
    enum class Reach { refuse, connect, hang, stubborn };
    Reach reach = Reach::connect;
    /// Time the dial takes (connect and refuse); for `stubborn`, time it takes whatever happens.
    Nanoseconds delay{0};
    /// The key the phone presents; the paired phone's when absent.
    std::optional<Fingerprint> presents;
    /// What the phone does with the Hello (it answers pings by itself).
    std::function<PhoneAction(const VLEnvelope&)> onHello;
    /// `connect` completes after its delay even when the dial was cancelled meanwhile.
    bool ignoresCancel = false;
};

/// A HelloAck envelope.
inline VLEnvelope helloAck(std::string name = "Pixel 8", std::vector<std::string> addresses = {},
                           std::uint32_t controlPort = 0) {
    VLEnvelope envelope;
    auto& ack = *envelope.mutable_hello_ack();
    ack.set_protocol(1);
    ack.mutable_device()->set_display_name(std::move(name));
    ack.mutable_device()->set_model("Pixel");
    ack.mutable_device()->set_os_version("14");
    ack.set_session_nonce(std::string(32, 'p'));
    ack.set_session_token(std::string(16, 't'));
    ack.set_rt_secret(std::string(32, 's'));
    for (auto& a : addresses)
        ack.add_addresses(a);
    ack.set_control_port(controlPort);
    return envelope;
}

inline PhoneScript answers(VLEnvelope ack = helloAck(), Nanoseconds delay = 0s) {
    return {PhoneScript::Reach::connect, delay, std::nullopt,
            [ack](const VLEnvelope&) { return PhoneAction::reply(ack); }};
}
inline PhoneScript answersBusy(std::string activeMac) {
    VLEnvelope busy;
    busy.mutable_busy()->set_active_mac_name(std::move(activeMac));
    return {PhoneScript::Reach::connect, 0s, std::nullopt,
            [busy](const VLEnvelope&) { return PhoneAction::reply(busy); }};
}
inline PhoneScript answersError(VLErrorCode code) {
    return {PhoneScript::Reach::connect, 0s, std::nullopt,
            [code](const VLEnvelope&) { return PhoneAction::replyError(code, "refused"); }};
}
inline PhoneScript closesOnHello() {
    return {PhoneScript::Reach::connect, 0s, std::nullopt,
            [](const VLEnvelope&) { return PhoneAction::closeStream(); }};
}
inline PhoneScript refuses(Nanoseconds delay = 0s) {
    return {PhoneScript::Reach::refuse, delay, std::nullopt, {}};
}
inline PhoneScript hangs() {
    return {PhoneScript::Reach::hang, 0s, std::nullopt, {}};
}

/// One dial the manager made.
struct DialRecord {
    DialTarget target;
    std::uint64_t atNanos = 0;
    bool pinned = false;
};

/// Hands out in-memory streams with a scripted phone at the far end; targets without a script are
/// refused at once. Checks the pinned trust against the key the phone presents, like the TLS dialer.
class FakeDialer final : public Dialer {
public:
    FakeDialer(Executor executor, ManualClock& clock, Fingerprint paired)
        : executor_(std::move(executor)), clock_(clock), paired_(paired) {}

    void script(const DialTarget& target, PhoneScript script) {
        std::lock_guard lock(mutex_);
        scripts_[target.description()] = std::move(script);
    }

    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) override {
        PhoneScript script = refuses();
        {
            std::lock_guard lock(mutex_);
            dials_.push_back({target, clock_.monotonicNanos(), trust.kind() == PeerTrust::Kind::pinned});
            auto found = scripts_.find(target.description());
            if (found != scripts_.end()) script = found->second;
        }
        switch (script.reach) {
        case PhoneScript::Reach::hang:
            co_await clock_.sleep(hangTime);
            throw TransportError::timedOut();
        case PhoneScript::Reach::stubborn:
            co_await shielded(clock_.sleep(script.delay));
            throw TransportError::connectFailed("stubborn");
        case PhoneScript::Reach::refuse:
            if (script.delay.count() > 0) co_await clock_.sleep(script.delay);
            throw TransportError::connectFailed("refused");
        case PhoneScript::Reach::connect:
            break;
        }
        if (script.delay.count() > 0) {
            if (script.ignoresCancel) {
                co_await shielded(clock_.sleep(script.delay));
            } else {
                co_await clock_.sleep(script.delay);
            }
        }
        const auto presents = script.presents.value_or(paired_);
        if (!trust.accepts(presents)) throw TransportError::untrustedPeer();
        auto pair = MemoryStreamPair::make();
        pair.local->setPeerFingerprint(presents);
        if (const auto* hp = target.address()) pair.local->setRemoteHost(hp->host);
        auto phone = SimulatedPhone::create(executor_, pair.remote, clock_);
        if (script.onHello) phone->on(VLEnvelope::kHello, script.onHello);
        phone->start();
        {
            std::lock_guard lock(mutex_);
            connections_.push_back({target, pair.local, pair.remote, phone});
        }
        co_return pair.local;
    }

    struct Connection {
        DialTarget target;
        std::shared_ptr<MemoryStream> local;
        std::shared_ptr<MemoryStream> remote;
        std::shared_ptr<SimulatedPhone> phone;
    };

    std::vector<DialRecord> dials() const {
        std::lock_guard lock(mutex_);
        return dials_;
    }
    std::vector<Connection> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    /// The phone of the most recent connection.
    std::shared_ptr<SimulatedPhone> lastPhone() const {
        std::lock_guard lock(mutex_);
        return connections_.empty() ? nullptr : connections_.back().phone;
    }
    /// The targets dialled, in order, as text.
    std::vector<std::string> dialled() const {
        std::vector<std::string> out;
        for (const auto& d : dials())
            out.push_back(d.target.description());
        return out;
    }
    void stopPhones() {
        for (auto& c : connections())
            c.phone->stop();
    }

private:
    Executor executor_;
    ManualClock& clock_;
    Fingerprint paired_;
    mutable std::mutex mutex_;
    std::map<std::string, PhoneScript> scripts_;
    std::vector<DialRecord> dials_;
    std::vector<Connection> connections_;
};

/// Browse results, pushed by the test to every open browse stream.
class FakeDiscovery final : public Discovery {
public:
    AsyncStream<std::vector<DiscoveredService>> browse() override {
        auto [stream, feed] = AsyncStream<std::vector<DiscoveredService>>::make();
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        return std::move(stream);
    }
    void publish(const std::vector<DiscoveredService>& list) {
        std::lock_guard lock(mutex_);
        for (auto& feed : feeds_)
            feed.yield(list);
    }

private:
    std::mutex mutex_;
    std::vector<AsyncStream<std::vector<DiscoveredService>>::Continuation> feeds_;
};

/// Records every datagram sent; replies are pushed by the test.
class FakeProbe final : public BroadcastProbe {
public:
    explicit FakeProbe(ManualClock& clock) : clock_(clock) {}
    Awaitable<void> send(Bytes datagram) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({std::move(datagram), clock_.monotonicNanos()});
            open_ = true;
        }
        if (sendTakes.count() > 0) co_await shielded(clock_.sleep(sendTakes));
    }
    /// How long each send takes, whatever happens to its caller.
    Nanoseconds sendTakes{0};
    AsyncStream<ProbeReply> replies() override {
        auto [stream, feed] = AsyncStream<ProbeReply>::make();
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        return std::move(stream);
    }
    void reply(const ProbeReply& reply) {
        std::lock_guard lock(mutex_);
        for (auto& feed : feeds_)
            feed.yield(reply);
    }
    /// Sends made since the sockets were last closed open them; none are open before the first.
    void closeSockets() override {
        std::lock_guard lock(mutex_);
        open_ = false;
        ++closes_;
    }
    bool socketsOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    struct Sent {
        Bytes datagram;
        std::uint64_t atNanos;
    };
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    bool open_ = false;
    int closes_ = 0;
    std::vector<AsyncStream<ProbeReply>::Continuation> feeds_;
};

class FakeNetworkEvents final : public NetworkEvents {
public:
    AsyncStream<NetworkChange> changes() override {
        auto [stream, feed] = AsyncStream<NetworkChange>::make();
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        return std::move(stream);
    }
    void change() {
        std::lock_guard lock(mutex_);
        for (auto& feed : feeds_)
            feed.yield(NetworkChange{});
    }

private:
    std::mutex mutex_;
    std::vector<AsyncStream<NetworkChange>::Continuation> feeds_;
};

/// A USB path whose usability and realtime multiplexer the test sets; how it connects is the
/// subclass's.
class SettableUsbPath : public UsbPathSource {
public:
    bool isUsable(const Fingerprint&) override {
        std::lock_guard lock(mutex_);
        return usable_;
    }
    AsyncStream<bool> usableUpdates(const Fingerprint&) override {
        auto [stream, feed] = AsyncStream<bool>::make();
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        return std::move(stream);
    }
    std::shared_ptr<DatagramMux> realtimeMux(const Fingerprint&) override {
        std::lock_guard lock(mutex_);
        return mux_;
    }
    std::optional<UsbLinkSpeed> linkSpeed(const Fingerprint&) override { return std::nullopt; }

    void setUsable(bool up) {
        std::lock_guard lock(mutex_);
        usable_ = up;
        for (auto& feed : feeds_)
            feed.yield(up);
    }
    void setMux(std::shared_ptr<DatagramMux> mux) {
        std::lock_guard lock(mutex_);
        mux_ = std::move(mux);
    }

protected:
    mutable std::mutex mutex_;

private:
    bool usable_ = false;
    std::shared_ptr<DatagramMux> mux_;
    std::vector<AsyncStream<bool>::Continuation> feeds_;
};

/// A USB path whose connections fail (counted).
class FakeUsbPath final : public SettableUsbPath {
public:
    Awaitable<std::shared_ptr<ByteStream>> connect(const Fingerprint&) override {
        {
            std::lock_guard lock(mutex_);
            ++connects_;
        }
        throw TransportError::connectFailed("no accessory");
        co_return nullptr;
    }
    int connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }

private:
    int connects_ = 0;
};

/// The fingerprint 0x50 0x51 … of the paired phone, and another one.
inline Fingerprint phoneFingerprint(std::uint8_t first = 0x50) {
    std::array<std::uint8_t, Fingerprint::size> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return Fingerprint(bytes);
}

inline Bytes pairingKey() {
    return Bytes(32, 0x42);
}

/// A session manager for one paired phone on the manual clock, with every seam faked.
struct ManagerHarness {
    AsyncHarness h;
    std::shared_ptr<ManualClock> clock{std::shared_ptr<void>{}, &h.clock}; // not owning
    Fingerprint fingerprint = phoneFingerprint();
    std::shared_ptr<InMemorySecureStore> store = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(std::nullopt, store);
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>(h.executor, h.clock, fingerprint);
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>(h.clock);
    std::shared_ptr<FakeNetworkEvents> network = std::make_shared<FakeNetworkEvents>();
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::shared_ptr<RecordingLogSink> logs = std::make_shared<RecordingLogSink>();
    std::shared_ptr<SessionManager> manager;
    std::vector<ConnectionStatus> statuses;
    std::vector<std::shared_ptr<PhoneSession>> sessions;
    Task watcher;
    Task sessionWatcher;

    PairedPhone phone{fingerprint.deviceID(),
                      "Pixel",
                      "Pixel 8",
                      Bytes(fingerprint.bytes().begin(), fingerprint.bytes().end()),
                      std::nullopt,
                      0};
    bool withProbe = true;
    bool withKey = true;

    ~ManagerHarness() {
        if (manager) {
            h.start([m = manager]() { return m->stop(); });
            h.advance(hangTime + 1min); // dials given up on run to their end, stubborn ones too
        }
        dialer->stopPhones();
        watcher.cancel();
        sessionWatcher.cancel();
        h.run();
    }

    /// Builds the manager from `phone` (stored in the registry with its key) and starts watching it.
    void make(std::function<void(SessionManager::Dependencies&)> adjust = {}) {
        registry->add(phone, pairingKey());
        if (!withKey) store->remove(DeviceRegistry::kPairKey(phone.deviceID));
        SessionManager::Dependencies d{.phone = phone,
                                       .registry = std::make_shared<AsyncDeviceRegistry>(registry, h.pool),
                                       .identity = nullptr,
                                       .dialer = dialer,
                                       .discovery = discovery,
                                       .network = network,
                                       .sleeper = clock,
                                       .deviceClock = clock,
                                       .random = random,
                                       .localInfo = {},
                                       .capabilities = {},
                                       .probe = withProbe ? probe : nullptr,
                                       .log = RedactingLogger(logs, "session")};
        if (adjust) adjust(d);
        manager = SessionManager::create(h.executor, std::move(d));
        auto updates = std::make_shared<AsyncStream<ConnectionStatus>>(manager->statusUpdates());
        watcher = Task::spawn(h.executor, [this, updates]() -> Awaitable<void> {
            while (auto status = co_await updates->next())
                statuses.push_back(*status);
        });
        auto sessionUpdates =
            std::make_shared<AsyncStream<std::shared_ptr<PhoneSession>>>(manager->sessionUpdates());
        sessionWatcher = Task::spawn(h.executor, [this, sessionUpdates]() -> Awaitable<void> {
            while (auto session = co_await sessionUpdates->next())
                sessions.push_back(*session);
        });
        h.run();
    }

    void start() {
        h.start([m = manager]() { return m->start(); });
        h.run();
    }
    void stop() {
        h.start([m = manager]() { return m->stop(); });
        h.run();
    }
    void advance(Nanoseconds d) { h.advance(d); }
    std::uint64_t now() const { return h.clock.monotonicNanos(); }

    ConnectionState state() const { return manager->currentStatus().state; }
    std::optional<PairedPhone> record() const { return registry->phone(phone.deviceID); }

    /// The log lines that contain `text`.
    std::vector<std::string> logLines(std::string_view text) const {
        std::vector<std::string> out;
        for (const auto& line : logs->lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    /// The delays of the waitingToRetry statuses published so far.
    std::vector<std::int64_t> retryDelays() const {
        std::vector<std::int64_t> out;
        for (const auto& s : statuses)
            if (auto* w = std::get_if<ConnectionState::WaitingToRetry>(&s.state.value)) out.push_back(w->ms);
        return out;
    }
};

} // namespace velmora::test::manager
