#include "VelmoraSession/SessionManager.h"

#include "VelmoraCore/SerialQueue.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/SessionMessages.h"
#include "VelmoraSession/PhoneAddress.h"
#include "VelmoraTransport/ReconnectPolicy.h"

#include <string_view>

namespace velmora {

namespace {

bool isTailscaleTarget(const DialTarget& target) {
    const auto* address = target.address();
    return address && PhoneAddress::isTailscale(address->host);
}

} // namespace

std::shared_ptr<SessionManager> SessionManager::create(const Executor& executor, Dependencies dependencies) {
    return std::make_shared<SessionManager>(executor, std::move(dependencies));
}

SessionManager::SessionManager(const Executor& executor, Dependencies d)
    : Actor(executor), executor_(executor), phone_(std::move(d.phone)), registry_(std::move(d.registry)),
      identity_(std::move(d.identity)), dialer_(std::move(d.dialer)), discovery_(std::move(d.discovery)),
      network_(std::move(d.network)), sleeper_(std::move(d.sleeper)), deviceClock_(std::move(d.deviceClock)),
      random_(std::move(d.random)), localInfo_(std::move(d.localInfo)),
      capabilities_(std::move(d.capabilities)), multicastTimeout_(d.multicastTimeout),
      attemptWindow_(d.attemptWindow), role_(d.role), probe_(std::move(d.probe)), log_(std::move(d.log)),
      unverifiedReply_(log_, [clock = deviceClock_] { return clock ? clock->monotonicNanos() : 0; }),
      linkResume_(d.linkResume), usb_(std::move(d.usb)), usbPreferred_(std::move(d.usbPreferred)),
      wifiRate_(std::move(d.wifiRate)), router_(std::make_shared<MacRouter>(log_)), lateWork_(executor) {}

SessionManager::~SessionManager() = default;

void SessionManager::publishState(ConnectionState state) {
    auto status = status_.value();
    status.state = std::move(state);
    status_.publish(std::move(status));
}

namespace {

void logRegistryFailure(const RedactingLogger& log, const RegistryError& error) {
    log.warn("registry.write_failed", LogField::state("error", error.code()),
             LogField::id("errno", error.systemError()));
}

} // namespace

Awaitable<void> SessionManager::forgetPhone() {
    // Owed also by a loop that is being stopped: the removal runs to its end whatever happens.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    dropPairingKey();
    try {
        co_await shielded(registry_->remove(phone_.deviceID));
    } catch (const RegistryError& error) {
        logRegistryFailure(log_, error);
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

Awaitable<void> SessionManager::updateRecord(std::function<void(PairedPhone&)> change) {
    // What the manager learns goes on in memory; a phones file that cannot be written is logged.
    try {
        co_await registry_->update(phone_.deviceID, std::move(change));
    } catch (const RegistryError& error) {
        logRegistryFailure(log_, error);
    }
}

// Start, stop and unpair take turns: a stop suspends while the loop winds down, and a start in that
// time would otherwise add a loop and a timer that the stop then waits for.
Awaitable<void> SessionManager::start() {
    auto self = shared_from_this();
    SerialQueue::Job job = [self]() { return self->startOnActor(); };
    co_await lifecycle_.run(std::move(job));
}

Awaitable<void> SessionManager::startOnActor() {
    auto self = shared_from_this();
    if (loop_.valid()) co_return;
    consumedPokes_ = pokes_.generation();

    auto browse = [self, services = discovery_->browse()]() mutable -> Awaitable<void> {
        while (auto list = co_await services.next())
            self->servicesChanged(std::move(*list));
    };
    helpers_.push_back(Task::spawnOn(strand(), std::move(browse)));
    if (probe_) {
        auto replies = [self, replies = probe_->replies()]() mutable -> Awaitable<void> {
            while (auto reply = co_await replies.next())
                self->probeReplied(*reply);
        };
        helpers_.push_back(Task::spawnOn(strand(), std::move(replies)));
    }
    auto network = [self, changes = network_->changes()]() mutable -> Awaitable<void> {
        while (auto change = co_await changes.next())
            self->pokes_.fire();
    };
    helpers_.push_back(Task::spawnOn(strand(), std::move(network)));
    armMulticastTimer();
    loop_ = Task::spawnOn(strand(), [self]() { return self->run(); });
}

Awaitable<void> SessionManager::stop() {
    auto self = shared_from_this();
    SerialQueue::Job job = [self]() { return self->stopOnActor(); };
    co_await lifecycle_.run(std::move(job));
}

Awaitable<void> SessionManager::stopOnActor() {
    auto loop = std::exchange(loop_, Task{});
    auto helpers = std::exchange(helpers_, {});
    loop.cancel();
    for (const auto& helper : helpers)
        helper.cancel();
    multicastTimer_.cancel();
    if (auto session = sessions_.value()) co_await session->rpc()->close(CloseReason::local);
    // The loop finishes its clean-up (an attempt's branches, the session it ran) before stop goes on,
    // so a start right after never overlaps two loops.
    co_await loop.join();
    for (const auto& helper : helpers)
        co_await helper.join();
    co_await multicastTimer_.join();
    co_await lateWork_.cancelAndJoinAll();
    // The next start reads the key afresh: it may have been replaced or removed meanwhile.
    dropPairingKey();
    sessions_.publish(nullptr);
    publishState(ConnectionState::idle());
}

Awaitable<void> SessionManager::setAddress(std::optional<std::string> address) {
    return onActor([this, self = shared_from_this(), address = std::move(address)]() -> Awaitable<void> {
        std::optional<std::string> custom;
        if (address) {
            // A stray line break copied along with an address would otherwise be stored and make it one
            // that is never dialled.
            const auto trimmed = PhoneAddress::trimSpace(*address, true);
            if (!trimmed.empty()) custom.emplace(trimmed);
        }
        phone_.customAddress = custom;
        std::exception_ptr unsaved;
        std::function<void(PairedPhone&)> change = [custom](PairedPhone& record) {
            record.customAddress = custom;
        };
        try {
            co_await registry_->update(phone_.deviceID, std::move(change));
        } catch (const RegistryError&) {
            // The caller hears it; the address is in use all the same.
            unsaved = std::current_exception();
        }
        pokes_.fire();
        if (unsaved) std::rethrow_exception(unsaved);
    });
}

Awaitable<void> SessionManager::connectManually(HostPort target) {
    return onActor([this, self = shared_from_this(), target = std::move(target)]() -> Awaitable<void> {
        manual_ = target;
        pokes_.fire();
        co_return;
    });
}

Awaitable<void> SessionManager::unpair() {
    auto self = shared_from_this();
    SerialQueue::Job job = [self]() { return self->unpairOnActor(); };
    co_await lifecycle_.run(std::move(job));
}

Awaitable<void> SessionManager::unpairOnActor() {
    // The loop stops first, so that closing the session below cannot start a retry.
    loop_.cancel();
    if (auto session = sessions_.value()) co_await session->sendUnpair();
    co_await forgetPhone();
    co_await stopOnActor();
    publishState(ConnectionState::attention(Attention::revoked()));
}

Awaitable<void> SessionManager::run() {
    // Cancellation (stop, unpair) is checked at each step; the clean-up a step owes still runs.
    co_await asio::this_coro::throw_if_cancelled(false);
    ReconnectPolicy policy(*random_, 250, 8'000, 0.2);
    Step step = Step::top;
    while (step != Step::end) {
        const bool stopping = isCancelled(co_await asio::this_coro::cancellation_state);
        if (stopping) co_return;
        switch (step) {
        case Step::top: {
            publishState(ConnectionState::connecting());
            auto result = co_await attemptOnce();
            const bool stopped = isCancelled(co_await asio::this_coro::cancellation_state);
            if (stopped) {
                // Nobody will run or publish this session: close it rather than leave it open.
                if (result.session) {
                    co_await shielded(result.session->rpc()->close(CloseReason::local));
                    if (auto links = result.session->links()) co_await shielded(links->close());
                }
                co_return;
            }
            using Kind = AttemptResult::Kind;
            switch (result.kind) {
            case Kind::connected:
                step = co_await runSession(std::move(result.session), policy);
                break;
            case Kind::busy:
                publishState(ConnectionState::attention(Attention::busy(result.activeMac)));
                step = Step::retry;
                break;
            case Kind::updateRequired:
                publishState(ConnectionState::attention(Attention::updateRequired(phone_.name)));
                step = Step::waitForPoke;
                break;
            case Kind::revoked:
                co_await updateRecord([](PairedPhone& record) { record.revoked = true; });
                publishState(ConnectionState::attention(Attention::revoked()));
                step = Step::end;
                break;
            case Kind::poked:
                consumedPokes_ = pokes_.generation();
                policy.reset();
                step = Step::top;
                break;
            default:
                step = Step::retry;
                break;
            }
            break;
        }
        case Step::retry: {
            const auto delay = policy.nextDelayMs();
            publishState(ConnectionState::waitingToRetry(delay));
            const bool poked = co_await sleepOrPoke(std::chrono::milliseconds(delay));
            if (poked) policy.reset();
            step = Step::top;
            break;
        }
        case Step::waitForPoke:
            co_await pokes_.wait(consumedPokes_);
            consumedPokes_ = pokes_.generation();
            step = Step::top;
            break;
        case Step::end:
            break;
        }
    }
}

Awaitable<SessionManager::Step> SessionManager::runSession(std::shared_ptr<PhoneSession> session,
                                                           ReconnectPolicy& policy) {
    policy.reset();
    lastAddressFailed_ = false;
    setMulticastBlocked(false);

    const auto& ack = session->ack();
    const auto* reached = session->target().address();
    if (reached) phone_.lastAddress = *reached;
    // A control port above 65535 names no port, as with the other ports: the ack then announces no
    // address to remember.
    const auto controlPort = offeredPort(ack.control_port());
    if (controlPort) {
        const std::vector<std::string> announced(ack.addresses().begin(), ack.addresses().end());
        phone_.addresses =
            PairedPhone::merged(announced, phone_.addresses.value_or(std::vector<std::string>{}));
        phone_.controlPort = *controlPort;
    }
    if (reached || controlPort) {
        auto change = [lastAddress = phone_.lastAddress, announced = controlPort.has_value(),
                       addresses = phone_.addresses, controlPort = phone_.controlPort,
                       reached = reached != nullptr](PairedPhone& record) {
            if (reached) record.lastAddress = lastAddress;
            if (announced) {
                record.addresses = addresses;
                record.controlPort = controlPort;
            }
        };
        co_await updateRecord(std::move(change));
    }

    PhoneInfo info;
    info.name = ack.device().display_name().empty() ? phone_.name : ack.device().display_name();
    info.model = ack.device().model();
    info.osVersion = ack.device().os_version();
    info.route = session->route();
    info.address = session->target().description();
    if (session->links()) info.link = session->links()->activeLink();
    status_.publish(ConnectionStatus{ConnectionState::connected(info), false});
    // Found: nobody on the network needs to reach the probe's sockets while the session runs. The
    // next attempt's query opens them again.
    if (probe_) probe_->closeSockets();
    followLinks(session, info);
    sessions_.publish(session);

    const bool tailscale = isTailscaleTarget(session->target());
    const auto t0 = deviceClock_->monotonicNanos();
    log_.info("session.connected", LogField::state("route", session->route()),
              LogField::flag("tailscale", tailscale));

    // The session runs until it is closed: by the phone, by the liveness check, or by stop and unpair,
    // which close it themselves.
    const auto end = co_await shielded(session->run());

    const auto after = (deviceClock_->monotonicNanos() - t0) / 1'000'000;
    log_.info("session.ended", LogField::flag("dropped", end == SessionEnd::dropped),
              LogField::flag("tailscale", tailscale), LogField::durationMs("after", after));
    {
        auto following = std::exchange(sessionTasks_, {});
        for (auto& task : following)
            task.cancel();
        for (auto& task : following)
            co_await shielded(task.join());
        if (auto links = session->links()) co_await shielded(links->close());
    }
    sessions_.publish(nullptr);

    const bool stopped = isCancelled(co_await asio::this_coro::cancellation_state);
    switch (end) {
    case SessionEnd::unpairedByPhone:
        // The phone has forgotten this computer: forget it too, also when stopping meanwhile.
        co_await forgetPhone();
        if (stopped) co_return Step::end;
        publishState(ConnectionState::attention(Attention::revoked()));
        co_return Step::end;
    case SessionEnd::switchedAway:
        if (stopped) co_return Step::end;
        publishState(ConnectionState::attention(Attention::switchedAway()));
        co_return Step::waitForPoke;
    case SessionEnd::dropped:
    case SessionEnd::local:
        break;
    }
    co_return Step::retry;
}

} // namespace velmora
