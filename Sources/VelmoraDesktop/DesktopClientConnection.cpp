// Connecting, disconnecting and forgetting a phone, the followers of a connection, and the mirroring
// and pairing operations.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureCamera/CameraMacFeature.h"
#include "FeatureClipboard/ClipboardMacFeature.h"
#include "FeatureControl/ControlMacFeature.h"
#include "FeatureMicrophone/MicMacFeature.h"
#include "FeatureMicrophone/MicRealtime.h"
#include "FeatureMirroring/MirrorMacFeature.h"
#include "FeatureMirroring/RealtimeHub.h"
#include "FeatureNotifications/NotificationsMacFeature.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraDesktop/ConnectionFollowers.h"
#include "VelmoraSession/MacPairing.h"
#include "VelmoraSession/PhoneAddress.h"
#include "VelmoraSession/SessionManager.h"
#include "VelmoraTransport/EnvelopeConnection.h"
#include "VelmoraTransport/PeerTrust.h"
#include "VelmoraTransport/RPCSession.h"

namespace velmora {

using namespace std::chrono_literals;

namespace {

/// The remote-control feature as the input front end's sink.
class ControlInput final : public InputControl {
public:
    explicit ControlInput(std::shared_ptr<ControlMacFeature> control) : control_(std::move(control)) {}
    void submit(std::vector<InputDraft> drafts) override { control_->submit(std::move(drafts)); }

private:
    const std::shared_ptr<ControlMacFeature> control_;
};

} // namespace

// --- Turns -------------------------------------------------------------------------------------------

template <class T, class Body>
Awaitable<T> DesktopClient::inTurn(Body body) {
    // On the actor. A caller cancelled while it waits gives its turn up; once its turn has come the
    // operation runs to its end whatever happens to the caller, so a connection is never left half
    // built or half taken down. The turn passes on when the operation has ended.
    const auto turn = co_await turns_.acquire();
    co_await asio::this_coro::throw_if_cancelled(false);
    if constexpr (std::is_void_v<T>) {
        co_await shielded(body());
    } else {
        co_return co_await shielded(body());
    }
}

Awaitable<void> DesktopClient::connect(std::string deviceID) {
    auto self = shared_from_this();
    return onActor([self, deviceID = std::move(deviceID)]() -> Awaitable<void> {
        auto body = [self, deviceID]() { return self->connectInTurn(deviceID); };
        co_await self->inTurn<void>(std::move(body));
    });
}

Awaitable<void> DesktopClient::disconnect() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        auto body = [self]() { return self->disconnectInTurn(); };
        co_await self->inTurn<void>(std::move(body));
    });
}

Awaitable<void> DesktopClient::forget(std::string deviceID) {
    auto self = shared_from_this();
    return onActor([self, deviceID = std::move(deviceID)]() -> Awaitable<void> {
        auto body = [self, deviceID]() { return self->forgetInTurn(deviceID); };
        co_await self->inTurn<void>(std::move(body));
    });
}

Awaitable<bool> DesktopClient::setPhoneAddress(std::string text) {
    auto self = shared_from_this();
    return onActor([self, text = std::move(text)]() -> Awaitable<bool> {
        auto body = [self, text]() { return self->setPhoneAddressInTurn(text); };
        co_return co_await self->inTurn<bool>(std::move(body));
    });
}

Awaitable<bool> DesktopClient::isConnecting() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<bool> { co_return self->connection_ != nullptr; });
}

// --- Connecting ----------------------------------------------------------------------------------------

Awaitable<void> DesktopClient::connectInTurn(std::string deviceID) {
    const auto phone = registry_->phone(deviceID);
    if (!phone) throw DesktopError::notPaired();
    co_await disconnectInTurn();

    // Read before anything is built: the reads suspend, and nothing half-built waits across them.
    const auto clipboardSettings = co_await loadSetting("clipboard.json", ClipSettings{});
    const auto notificationSettings =
        co_await loadSetting(perPhoneKey("notifications-", deviceID), NotificationSettings{});

    auto connection = std::make_unique<Connection>();
    connection->deviceID = deviceID;
    VLDeviceInfo local;
    local.set_display_name(name_);
    local.set_model(model_);
    connection->manager = SessionManager::create(env_.executor, {.phone = *phone,
                                                                 .registry = asyncRegistry_,
                                                                 .identity = identity_,
                                                                 .dialer = platform_.dialer,
                                                                 .discovery = platform_.discovery,
                                                                 .network = platform_.network,
                                                                 .sleeper = env_.sleeper,
                                                                 .deviceClock = env_.clock,
                                                                 .random = env_.random,
                                                                 .localInfo = std::move(local),
                                                                 .capabilities = {},
                                                                 .multicastTimeout = 10s,
                                                                 .attemptWindow = 5s,
                                                                 .role = VLHello::PRIMARY,
                                                                 .probe = platform_.probe,
                                                                 .log = log_.child("session")});
    auto& router = *connection->manager->router();

    // The router offers each inbound envelope to the handlers in this order.
    std::weak_ptr<DesktopClient> weak = weak_from_this();
    std::shared_ptr<const ClipboardMacFeature::Continuity> clipboardContinuing;
    if (clipboardCarry_ && clipboardCarry_->deviceID == deviceID)
        clipboardContinuing = clipboardCarry_->state;
    connection->clipboard = ClipboardMacFeature::create(
        env_.executor, {.deviceID = identity_->fingerprint().deviceID(),
                        .pasteboard = pasteboard_,
                        .write = [weak](ClipContent content, bool sensitive) -> Awaitable<void> {
                            if (auto self = weak.lock())
                                co_await self->fromPhone(std::move(content), sensitive);
                        },
                        .idleSeconds = [] { return 0.0; },
                        .clock = env_.sleeper.get(),
                        .random = env_.random,
                        .settings = clipboardSettings,
                        .log = log_.child("clip"),
                        .continuing = std::move(clipboardContinuing)});
    connection->clipboard->registerOn(router);

    connection->notifications = NotificationsMacFeature::create(
        env_.executor,
        {.deviceID = deviceID,
         .poster = posted_,
         .history = history_,
         .icons = icons_,
         .settings = notificationSettings,
         .log = log_.child("notif"),
         .pool = env_.pool,
         .wallNowMs = [clock = env_.clock] { return static_cast<std::uint64_t>(clock->wallMillis()); }});
    connection->notifications->registerOn(router);

    connection->hub =
        RealtimeHub::create(RealtimeClientLink::factory(SystemSleeper::shared(), log_.child("realtime")));
    connection->mirror = MirrorMacFeature::create(
        env_.executor, {.hub = connection->hub,
                        .makeDecoder = platform_.videoDecoder,
                        .nowUs = [clock = env_.clock] { return clock->monotonicMicros(); },
                        .tickInterval = 2ms,
                        .startTimeout = 60s,
                        .sleeper = env_.sleeper,
                        .blocking = env_.pool,
                        .log = log_.child("mirror")});
    connection->mirror->registerOn(router);

    connection->camera = CameraMacFeature::create(
        env_.executor, {.hub = connection->hub,
                        .makeDecoder = platform_.videoDecoder,
                        .nowUs = [clock = env_.clock] { return clock->monotonicMicros(); },
                        .tickInterval = 2ms,
                        .startTimeout = 60s,
                        .slowStartAfter = 2s,
                        .sleeper = env_.sleeper,
                        .blocking = env_.pool,
                        .log = log_.child("camera")});
    connection->camera->registerOn(router);

    MicMacFeature::Dependencies microphone{
        .realtime = MicRealtime::overHub(connection->hub),
        .linkIsUSB = MicMacFeature::liveLink(),
        .nowNanos = [clock = env_.clock] { return clock->monotonicNanos(); },
        .pumpInterval = 2ms,
        .startTimeout = 60s,
        .slowStartAfter = 2s,
        .sleeper = env_.sleeper,
        .log = log_.child("microphone")};
    if (platform_.micDecoder) microphone.makeDecoder = platform_.micDecoder;
    connection->microphone = MicMacFeature::create(env_.executor, std::move(microphone));
    connection->microphone->registerOn(router);

    // Remote control sends on the mirroring link and hears its acknowledgements through the
    // mirroring feature's side channel; each holds the other weakly.
    std::weak_ptr<MirrorMacFeature> weakMirror = connection->mirror;
    connection->control =
        ControlMacFeature::create(env_.executor, {.send =
                                                      [weakMirror](RtType type, ByteView payload) {
                                                          if (auto mirror = weakMirror.lock())
                                                              mirror->sendRealtime(type, payload);
                                                      },
                                                  .tickInterval = 8ms,
                                                  .clock = env_.clock,
                                                  .sleeper = env_.sleeper,
                                                  .log = log_.child("control")});
    connection->control->registerOn(router);
    std::weak_ptr<ControlMacFeature> weakControl = connection->control;
    connection->mirror->setSideChannel([weakControl](RtType type, ByteView payload) {
        if (auto control = weakControl.lock()) control->onRealtime(type, payload);
    });
    input_->setControl(std::make_shared<ControlInput>(connection->control));

    startFollowers(*connection, phone->name);
    presentedTo_->set(connection->mirror);
    cameraPresentedTo_->set(connection->camera);
    auto manager = connection->manager;
    connection_ = std::move(connection);
    co_await manager->start();
}

void DesktopClient::startFollowers(Connection& connection, std::string phoneName) {
    std::weak_ptr<DesktopClient> weak = weak_from_this();
    auto gate = connection.gate;
    // Every stream is taken before the first follower starts.
    auto availability = connection.control->availabilityUpdates();
    auto mirrorStates = connection.mirror->stateUpdates();
    auto sessions = connection.manager->sessionUpdates();
    auto statuses = connection.manager->statusUpdates();
    auto revisions = connection.notifications->updates();
    auto microphoneStates = connection.microphone->stateUpdates();
    auto cameraStates = connection.camera->stateUpdates();

    std::vector<Followers::SessionTarget> targets;
    targets.push_back([clipboard = connection.clipboard](std::shared_ptr<PhoneSession> session) {
        return clipboard->sessionStarted(std::move(session));
    });
    targets.push_back([notifications = connection.notifications](std::shared_ptr<PhoneSession> session) {
        return notifications->sessionStarted(std::move(session));
    });
    targets.push_back([mirror = connection.mirror](std::shared_ptr<PhoneSession> session) {
        return mirror->sessionStarted(std::move(session));
    });
    targets.push_back([camera = connection.camera](std::shared_ptr<PhoneSession> session) {
        return camera->sessionStarted(std::move(session));
    });
    targets.push_back([microphone = connection.microphone](std::shared_ptr<PhoneSession> session) {
        return microphone->sessionStarted(std::move(session));
    });

    auto& followers = connection.followers;
    followers.push_back(
        Task::spawn(env_.executor, Followers::followSessions(std::move(sessions), std::move(targets),
                                                             sessionReady_, sessionOut_, gate)));
    auto record = [weak, phoneName](const ConnectionStatus& status) {
        if (auto self = weak.lock()) self->record(status, phoneName);
    };
    followers.push_back(Task::spawn(
        env_.executor, Followers::followStatus(std::move(statuses), statusOut_, gate, std::move(record))));
    Followers::MirrorActions actions{
        .setVideoSize = [input = input_](double width, double height) { input->setVideoSize(width, height); },
        .mirrorLive = [control = connection.control] { control->mirrorLive(); },
        .mirrorEnded = [control = connection.control] { control->mirrorEnded(); }};
    followers.push_back(
        Task::spawn(env_.executor,
                    Followers::followMirror(std::move(mirrorStates), mirrorOut_, gate, std::move(actions))));
    followers.push_back(
        Task::spawn(env_.executor, Followers::forward(std::move(availability), controlOut_, gate)));
    auto bump = [counter = historyOut_] { counter->bump(); };
    followers.push_back(
        Task::spawn(env_.executor, Followers::followHistory(std::move(revisions), gate, std::move(bump))));
    auto lipSync = [weak, camera = connection.camera, microphone = connection.microphone]() {
        if (auto self = weak.lock()) return self->lipSyncTask(camera, microphone);
        return Task();
    };
    auto microphoneChanged = [weak](const MicStreamState& state) -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->microphoneChanged(state);
    };
    followers.push_back(Task::spawn(
        env_.executor, Followers::followMicrophone(std::move(microphoneStates), microphoneOut_, gate,
                                                   std::move(lipSync), std::move(microphoneChanged))));
    auto cameraChanged = [weak](const CameraStreamState& state) -> Awaitable<void> {
        if (auto self = weak.lock()) co_await self->cameraChanged(state);
    };
    followers.push_back(
        Task::spawn(env_.executor, Followers::followCamera(std::move(cameraStates), cameraOut_, knownLenses_,
                                                           gate, std::move(cameraChanged))));
}

// --- Disconnecting -------------------------------------------------------------------------------------

Awaitable<void> DesktopClient::disconnectInTurn() {
    // Taken out first: operations that run while this one waits see no connection.
    auto connection = std::move(connection_);
    co_await unmountOnActor();
    if (connection) {
        co_await connection->mirror->stop();
        co_await connection->camera->stop();
        co_await connection->microphone->stop();
    }
    if (connection) connection->gate->close();
    sessionReady_->publish(false);
    sessionOut_->publish(nullptr);
    cameraPresentedTo_->set(nullptr);
    presentedTo_->set(nullptr);
    input_->setControl(nullptr);
    if (!connection) co_return;
    for (auto& follower : connection->followers)
        follower.cancel();
    for (auto& follower : connection->followers)
        co_await follower.join();
    // The manager's final status is what the host sees next: idle, or the revoked pairing that an
    // unpair just published (stopping again would turn it into idle).
    const auto before = connection->manager->currentStatus();
    co_await connection->manager->stop();
    const bool revoked = before.state == ConnectionState::attention(Attention::revoked());
    statusOut_->publish(revoked ? before : connection->manager->currentStatus());
    // The features end their own tasks before they are let go.
    co_await connection->mirror->close();
    co_await connection->camera->close();
    co_await connection->microphone->close();
    co_await connection->control->close();
    co_await connection->clipboard->close();
    auto continuity = co_await connection->clipboard->continuity();
    clipboardCarry_ =
        std::make_shared<ClipboardCarry>(ClipboardCarry{connection->deviceID, std::move(continuity)});
    co_await connection->notifications->close();
}

Awaitable<void> DesktopClient::forgetInTurn(std::string deviceID) {
    auto* connection = connection_.get();
    // The running connection is acted on only when it serves this phone.
    const bool serves = connection && connection->deviceID == deviceID;
    if (serves && connection->manager->currentStatus().state.is<ConnectionState::Connected>()) {
        co_await connection->manager->unpair();
    }
    if (serves) {
        auto notifications = connection->notifications;
        co_await notifications->wipe();
    } else if (auto history = history_) {
        auto wipe = [history, deviceID] { history->wipe(deviceID); };
        try {
            co_await env_.pool->run(std::move(wipe));
        } catch (const HistoryError&) {
            log_.warn("forget.history_wipe_failed");
        }
    }
    historyOut_->bump();
    if (serves) co_await disconnectInTurn();
    // A forgotten phone's clipboard state goes with it.
    if (clipboardCarry_ && clipboardCarry_->deviceID == deviceID) clipboardCarry_.reset();
    auto remove = [registry = registry_, deviceID] { registry->remove(deviceID); };
    co_await env_.pool->run(std::move(remove));
    auto delivered = co_await posted_->deliveredIdentifiers(deviceID);
    std::vector<std::string> identifiers(delivered.begin(), delivered.end());
    co_await posted_->remove(std::move(identifiers));
}

Awaitable<bool> DesktopClient::setPhoneAddressInTurn(std::string text) {
    const auto trimmed = std::string(PhoneAddress::trimSpace(text, false));
    if (!trimmed.empty() && !PhoneAddress::parse(trimmed)) co_return false;
    const auto phones = registry_->all();
    if (phones.empty()) co_return false;
    std::optional<std::string> address;
    if (!trimmed.empty()) address = trimmed;
    if (auto* connection = connection_.get()) {
        auto manager = connection->manager;
        co_await manager->setAddress(std::move(address));
        co_return true;
    }
    auto update = [registry = registry_, id = phones.front().deviceID, address] {
        registry->update(id, [&](PairedPhone& phone) { phone.customAddress = address; });
    };
    co_await env_.pool->run(std::move(update));
    co_return true;
}

Awaitable<void> DesktopClient::close() {
    auto self = shared_from_this();
    co_await disconnect();
    auto body = [self]() -> Awaitable<void> {
        self->closed_ = true;
        co_await self->disableWebcamOnActor();
        co_await self->endPreviewOnly(false);
        co_await self->disableMicrophoneOnActor();
        if (self->statusWatch_) {
            auto watch = std::move(*self->statusWatch_);
            self->statusWatch_.reset();
            co_await watch.cancelAndJoin();
        }
        if (auto coordinator = std::exchange(self->qrPairing_, nullptr)) co_await coordinator->cancel();
    };
    co_await onActor(std::move(body));
}

// --- Mirroring -----------------------------------------------------------------------------------------

Awaitable<MirrorState> DesktopClient::startMirror(bool takeOver, std::shared_ptr<FramePresenting> presenter) {
    auto self = shared_from_this();
    return onActor([self, takeOver, presenter = std::move(presenter)]() -> Awaitable<MirrorState> {
        auto* connection = self->connection_.get();
        if (!connection) throw DesktopError::notConnected();
        auto mirror = connection->mirror;
        const auto settings = co_await self->loadSetting("mirroring.json", MirrorSettings{});
        MirrorRequest request{.profile = settings.profile,
                              .maxShortEdge = 0,
                              .maxFps = settings.maxFps,
                              .hevcLowLatencyDecode = false,
                              .displayRefreshHz = 0,
                              .takeOver = takeOver};
        co_await mirror->start(request, presenter);
        co_return mirror->currentState();
    });
}

Awaitable<void> DesktopClient::stopMirror() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        auto* connection = self->connection_.get();
        if (!connection) co_return;
        auto mirror = connection->mirror;
        co_await mirror->stop();
    });
}

Awaitable<std::optional<MirrorStats>> DesktopClient::mirrorStats() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<std::optional<MirrorStats>> {
        auto* connection = self->connection_.get();
        if (!connection) co_return std::nullopt;
        co_return connection->mirror->stats();
    });
}

void DesktopClient::mirrorPresented(std::uint32_t frameID, std::uint64_t captureUs) {
    if (auto mirror = presentedTo_->get())
        mirror->presented(frameID, captureUs, env_.clock->monotonicMicros());
}

// --- Pairing -------------------------------------------------------------------------------------------

Awaitable<AsyncStream<std::optional<PairingCoordinator::Phase>>> DesktopClient::startQRPairing() {
    using Phases = AsyncStream<std::optional<PairingCoordinator::Phase>>;
    auto self = shared_from_this();
    // The stream comes back through a holder: a stream handed across strands as the result itself
    // trips GCC 12's uninitialised-use analysis.
    auto holder = std::make_shared<std::optional<Phases>>();
    auto body = [self, holder]() -> Awaitable<void> {
        if (auto previous = std::exchange(self->qrPairing_, nullptr)) co_await previous->cancel();
        auto coordinator =
            PairingCoordinator::create(self->env_.executor, {.identity = self->identity_,
                                                             .macName = self->name_,
                                                             .macModel = self->model_,
                                                             .registry = self->asyncRegistry_,
                                                             .dialer = self->platform_.dialer,
                                                             .discovery = self->platform_.discovery,
                                                             .random = self->env_.random,
                                                             .probe = self->platform_.probe,
                                                             .sleeper = self->env_.sleeper,
                                                             .deviceClock = self->env_.clock,
                                                             .log = self->log_.child("pairing")});
        self->qrPairing_ = coordinator;
        auto phases = coordinator->phases();
        co_await coordinator->startQR(qrRotation);
        holder->emplace(std::move(phases));
    };
    co_await onActor(std::move(body));
    co_return std::move(**holder);
}

Awaitable<void> DesktopClient::cancelPairing() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (auto coordinator = std::exchange(self->qrPairing_, nullptr)) co_await coordinator->cancel();
    });
}

Awaitable<PairedPhone> DesktopClient::pairWithCode(HostPort address,
                                                   std::function<Awaitable<bool>(std::uint32_t)> confirm) {
    auto self = shared_from_this();
    auto body = [self, address = std::move(address),
                 confirm = std::move(confirm)]() -> Awaitable<std::optional<PairedPhone>> {
        auto target = DialTarget::hostPort(address);
        auto stream =
            co_await self->platform_.dialer->dial(std::move(target), PeerTrust::acceptAnyAndRecord());
        // The key this very connection presented is the one paired and pinned, never one from a message.
        const auto phoneKey = stream->peerFingerprint();
        if (!phoneKey) {
            stream->close();
            throw DesktopError::noPhoneCertificate();
        }
        const auto log = self->log_.child("pairing");
        MacPairing pairing(self->identity_->fingerprint(), self->name_, self->model_, *self->env_.random,
                           *self->env_.sleeper, RPCTimeouts::pairing, log);
        auto connection = std::make_shared<EnvelopeConnection>(
            self->env_.executor, stream, EnvelopeConnection::defaultIncomingLimits, log);
        auto rpc = RPCSession::create(self->env_.executor, std::move(connection), *self->env_.sleeper,
                                      std::nullopt, {}, log);
        // The exchange closes its RPC session, and with it the stream, at every exit.
        auto result = co_await pairing.pairWithCode(rpc, *phoneKey, confirm);
        if (!result) throw MacPairingError(result.error());
        PairedPhone phone(phoneKey->deviceID(), result->phoneName, result->phoneModel,
                          Bytes(phoneKey->bytes().begin(), phoneKey->bytes().end()), address,
                          PairedPhone::pairedAtFromWallMillis(self->env_.clock->wallMillis()));
        auto add = [registry = self->registry_, phone, kPair = result->kPair] {
            registry->add(phone, kPair);
        };
        co_await self->env_.pool->run(std::move(add));
        co_return std::optional<PairedPhone>(std::move(phone));
    };
    auto phone = co_await onActor(std::move(body));
    co_return std::move(*phone);
}

} // namespace velmora
