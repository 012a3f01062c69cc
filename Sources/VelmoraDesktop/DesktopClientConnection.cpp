// Connecting, disconnecting and forgetting a phone, the client's own followers of a connection, and
// the pairing operations.

#include "VelmoraDesktop/DesktopClientConnection.h"

#include "FeatureMirroring/RealtimeHub.h"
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

// --- Turns -------------------------------------------------------------------------------------------

template <class T, class Body>
Awaitable<T> DesktopClient::inTurn(Body body) {
    // On the actor. A caller cancelled while it waits gives its turn up; once its turn has come the
    // operation runs to its end whatever happens to the caller, so a connection is never left half
    // built or half taken down. The turn passes on when the operation has ended.
    const auto turn = co_await turns_.acquire();
    // By default an asio coroutine that has been cancelled throws at its next co_await. Turning
    // that off keeps a cancellation that arrives right after the turn was granted from stopping
    // the operation before its shielded part begins.
    co_await asio::this_coro::throw_if_cancelled(false);
    if constexpr (std::is_void_v<T>) {
        // `turn` lives in this frame, so it is held until the shielded operation has finished or
        // thrown.
        co_await shielded(body());
    } else {
        co_return co_await shielded(body());
    }
}

// Connecting, disconnecting, forgetting and setting the address all queue through inTurn, so they
// never overlap. The steps named InTurn expect the turn to be held already.
Awaitable<void> DesktopClient::connect(std::string deviceID) {
    auto self = shared_from_this();
    return onActor([self, deviceID = std::move(deviceID)]() -> Awaitable<void> {
        // The inner method takes its string by value, so the coroutine owns its copy and does not
        // refer back into this closure.
        auto body = [self, deviceID]() { return self->connectInTurn(deviceID); };
        co_await self->inTurn<void>(std::move(body));
    });
}

// A disconnect requested while a connect is running waits for that connect to end; it does not
// interrupt it.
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

// The result is false when the address was refused and nothing was changed.
Awaitable<bool> DesktopClient::setPhoneAddress(std::string text) {
    auto self = shared_from_this();
    return onActor([self, text = std::move(text)]() -> Awaitable<bool> {
        auto body = [self, text]() { return self->setPhoneAddressInTurn(text); };
        co_return co_await self->inTurn<bool>(std::move(body));
    });
}

// True from the moment a connection object is installed, so also once the phone is connected. It
// takes no turn and can therefore answer while another operation is still running.
Awaitable<bool> DesktopClient::isConnecting() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<bool> { co_return self->connection_ != nullptr; });
}

// --- Connecting ----------------------------------------------------------------------------------------

Awaitable<void> DesktopClient::connectInTurn(std::string deviceID) {
    // Looked up before anything is taken down: a request for an unknown phone throws and leaves
    // the running connection alone.
    const auto phone = registry_->phone(deviceID);
    if (!phone) throw DesktopError::notPaired();
    // Calls the inner step, not disconnect(), which would queue for the turn this operation
    // already holds.
    co_await disconnectInTurn();

    // Read before anything is built: the reads suspend, and nothing half-built waits across them.
    for (const auto& wiring : wirings_)
        co_await wiring->prepare(deviceID);

    // Built in a local and stored in connection_ only when complete. There is no suspension
    // between here and that assignment, so other work on the actor sees either no connection or a
    // whole one.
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
    connection->hub =
        RealtimeHub::create(RealtimeClientLink::factory(SystemSleeper::shared(), log_.child("realtime")));

    // The router offers each inbound envelope to the handlers in the order the features register.
    std::vector<Awaitable<void>> followers;
    // The context is lent to the wirings for this call only: `followers` is a local of this
    // function, and the connection's parts are owned by the connection.
    ConnectionContext context{.deviceID = deviceID,
                              .phoneName = phone->name,
                              .manager = connection->manager,
                              .router = *connection->manager->router(),
                              .hub = connection->hub,
                              .gate = connection->gate,
                              .followers = followers,
                              .features = connection->features};
    // The order of wirings_ therefore decides which feature is offered an envelope first. Changing
    // that order changes the routing.
    for (const auto& wiring : wirings_) {
        auto feature = wiring->attach(context);
        feature->registerOn(context.router);
        connection->features.push_back(std::move(feature));
    }
    // Every stream is taken before the first follower starts.
    followConnection(*connection, followers, phone->name);
    // A second pass, so that each wiring adds its followers when all features are attached and
    // registered.
    for (const auto& wiring : wirings_)
        wiring->follow(context);
    // An awaitable does not run until it is awaited or spawned, so the collected followers have
    // done nothing up to here. Their tasks are kept so that disconnectInTurn can cancel and join
    // them.
    for (auto& follower : followers)
        connection->followers.push_back(Task::spawn(env_.executor, std::move(follower)));

    // Copied out because `connection` is empty after the move below. Starting comes last: by then
    // the handlers are registered, the followers are spawned and connection_ is set, so what the
    // manager first reports finds them in place.
    auto manager = connection->manager;
    connection_ = std::move(connection);
    co_await manager->start();
}

void DesktopClient::followConnection(Connection& connection, std::vector<Awaitable<void>>& followers,
                                     std::string phoneName) {
    // Adds the client's own two followers. One hands each session to the features, in their order,
    // and maintains the session outputs; the other passes the manager's status to the hosts and to
    // record(). Both receive the gate that disconnectInTurn closes before it publishes its own
    // values.
    std::vector<Followers::SessionTarget> targets;
    for (const auto& feature : connection.features) {
        targets.push_back([feature](std::shared_ptr<PhoneSession> session) {
            return feature->sessionStarted(std::move(session));
        });
    }
    followers.push_back(Followers::followSessions(connection.manager->sessionUpdates(), std::move(targets),
                                                  sessionReady_, sessionOut_, connection.gate));
    // Weak, because the client owns the connection and the connection owns this follower's task; a
    // strong reference would form a cycle that keeps the client alive.
    std::weak_ptr<DesktopClient> weak = weak_from_this();
    auto record = [weak, phoneName = std::move(phoneName)](const ConnectionStatus& status) {
        if (auto self = weak.lock()) self->record(status, phoneName);
    };
    followers.push_back(Followers::followStatus(connection.manager->statusUpdates(), statusOut_,
                                                connection.gate, std::move(record)));
}

// --- Disconnecting -------------------------------------------------------------------------------------

Awaitable<void> DesktopClient::disconnectInTurn() {
    // Taken out first: operations that run while this one waits see no connection.
    auto connection = std::move(connection_);
    // Runs without a connection too, so every wiring is detached in either case.
    for (const auto& wiring : wirings_)
        wiring->detach();
    // Files first: the folder goes down (committing uploads in their quiet period) while the phone
    // can still be reached, before the media streams stop.
    if (connection) {
        // Stopped one after another, in the order of the wirings that made them.
        for (const auto& feature : connection->features)
            co_await feature->stop();
    }
    // The gate is shut before the empty values go out, so that a follower still running does not
    // publish an old session over them.
    if (connection) connection->gate->close();
    sessionReady_->publish(false);
    sessionOut_->publish(nullptr);
    for (const auto& wiring : wirings_)
        wiring->gateClosed();
    // The steps above also serve as a reset when nothing was connected; the rest needs a
    // connection to take down.
    if (!connection) co_return;
    // All are cancelled before the first is joined, so they wind down side by side and the wait is
    // about that of the slowest, not the sum. After the joins no follower is left to react to the
    // manager's stop.
    for (auto& follower : connection->followers)
        follower.cancel();
    for (auto& follower : connection->followers)
        co_await follower.join();
    // The manager's final status is what the host sees next: idle, or the revoked pairing that an
    // unpair just published (stopping again would turn it into idle).
    const auto before = connection->manager->currentStatus();
    co_await connection->manager->stop();
    const bool revoked = before.state == ConnectionState::attention(Attention::revoked());
    // If the status before the stop was attention with a revoked pairing, that saved status is
    // published; otherwise the manager's status after its stop is.
    statusOut_->publish(revoked ? before : connection->manager->currentStatus());
    // The features end their own tasks before they are let go.
    for (const auto& feature : connection->features)
        co_await feature->close();
    // Told only once every feature has closed, and only when there was a connection, unlike detach
    // and gateClosed above. The connection itself is destroyed when this method returns.
    for (const auto& wiring : wirings_)
        co_await wiring->featuresClosed();
}

// Works for a phone that is not connected as well: its stored data and notifications are removed
// here. A connection that serves another phone keeps running.
Awaitable<void> DesktopClient::forgetInTurn(std::string deviceID) {
    auto* connection = connection_.get();
    // The running connection is acted on only when it serves this phone.
    const bool serves = connection && connection->deviceID == deviceID;
    // Unpairing is attempted only on a connected session. It comes before the disconnect, which
    // would take away the manager it needs; disconnectInTurn then recognises the revoked status
    // and keeps it.
    if (serves && connection->manager->currentStatus().state.is<ConnectionState::Connected>()) {
        co_await connection->manager->unpair();
    }
    co_await wiring<NotificationsWiring>().forget(deviceID);
    if (serves) co_await disconnectInTurn();
    wiring<ClipboardWiring>().forget(deviceID);
    // The phone's own settings documents go with it (the others are the computer's).
    std::vector<std::string> keys;
    // The keys are gathered here on the actor, so the job for the pool needs no access to the
    // wirings.
    for (const auto& each : wirings_) {
        auto more = each->phoneSettingsKeys(deviceID);
        keys.insert(keys.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Owns everything it uses and holds no reference to the client, since it runs on the pool.
    auto remove = [registry = registry_, settings = settings_, deviceID, keys = std::move(keys)] {
        registry->remove(deviceID);
        for (const auto& key : keys)
            settings->remove(key);
    };
    co_await env_.pool->run(std::move(remove));
    // Notifications from this phone that are still on show are withdrawn last, by the identifiers
    // recorded as delivered.
    auto delivered = co_await posted_->deliveredIdentifiers(deviceID);
    std::vector<std::string> identifiers(delivered.begin(), delivered.end());
    co_await posted_->remove(std::move(identifiers));
}

Awaitable<bool> DesktopClient::setPhoneAddressInTurn(std::string text) {
    // Blank text clears the address: "  " trims to an empty string, skips the parse and leaves
    // `address` unset. Text that is not blank must parse, or the result is false and nothing
    // changes.
    const auto trimmed = std::string(PhoneAddress::trimSpace(text, false));
    if (!trimmed.empty() && !PhoneAddress::parse(trimmed)) co_return false;
    const auto phones = registry_->all();
    if (phones.empty()) co_return false;
    std::optional<std::string> address;
    if (!trimmed.empty()) address = trimmed;
    // With a connection the change goes to its manager and the registry is not written here.
    if (auto* connection = connection_.get()) {
        auto manager = connection->manager;
        co_await manager->setAddress(std::move(address));
        co_return true;
    }
    // Without a connection there is no current phone to go by, so the first one in the registry
    // gets the address.
    auto update = [registry = registry_, id = phones.front().deviceID, address] {
        registry->update(id, [&](PairedPhone& phone) { phone.customAddress = address; });
    };
    co_await env_.pool->run(std::move(update));
    co_return true;
}

Awaitable<void> DesktopClient::close() {
    auto self = shared_from_this();
    // Awaited first, so the features have ended before the wirings that made them are closed.
    co_await disconnect();
    auto body = [self]() -> Awaitable<void> {
        for (const auto& wiring : self->wirings_)
            co_await wiring->close();
        // Emptied before the await, so a cancelPairing that runs during the suspension finds
        // nothing and does not cancel the same coordinator again.
        if (auto coordinator = std::exchange(self->qrPairing_, nullptr)) co_await coordinator->cancel();
    };
    co_await onActor(std::move(body));
}

// --- Pairing -------------------------------------------------------------------------------------------

Awaitable<AsyncStream<std::optional<PairingCoordinator::Phase>>> DesktopClient::startQRPairing() {
    using Phases = AsyncStream<std::optional<PairingCoordinator::Phase>>;
    auto self = shared_from_this();
    // The stream comes back through a holder: a stream handed across strands as the result itself
    // trips GCC 12's uninitialised-use analysis.
    auto holder = std::make_shared<std::optional<Phases>>();
    auto body = [self, holder]() -> Awaitable<void> {
        // One QR pairing at a time: the earlier one has finished cancelling before its successor
        // is created.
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
        // Stored before startQR suspends, so that cancelPairing can reach a pairing that is still
        // starting.
        self->qrPairing_ = coordinator;
        // Taken before the start, so the phases published while starting are not missed.
        auto phases = coordinator->phases();
        co_await coordinator->startQR(qrRotation);
        holder->emplace(std::move(phases));
    };
    co_await onActor(std::move(body));
    // The first dereference reaches the optional, the second the stream that the body placed in it
    // before ending.
    co_return std::move(**holder);
}

// Does nothing when no QR pairing is running.
Awaitable<void> DesktopClient::cancelPairing() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        if (auto coordinator = std::exchange(self->qrPairing_, nullptr)) co_await coordinator->cancel();
    });
}

// Pairs over a connection of its own, without taking a turn, and leaves connection_ alone. The
// phone ends up in the registry; connecting to it is a separate call.
Awaitable<PairedPhone> DesktopClient::pairWithCode(HostPort address,
                                                   std::function<Awaitable<bool>(std::uint32_t)> confirm) {
    auto self = shared_from_this();
    auto body = [self, address = std::move(address),
                 confirm = std::move(confirm)]() -> Awaitable<std::optional<PairedPhone>> {
        // No key is known for this phone yet, so the dial accepts whichever one is presented and
        // records it. The code exchange below decides whether the pairing goes ahead.
        auto target = DialTarget::hostPort(address);
        auto stream =
            co_await self->platform_.dialer->dial(std::move(target), PeerTrust::acceptAnyAndRecord());
        // The key this very connection presented is the one paired and pinned, never one from a message.
        const auto phoneKey = stream->peerFingerprint();
        if (!phoneKey) {
            // Closed by hand because the RPC session that would otherwise close the stream does
            // not exist yet.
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
        // A failed exchange leaves as an exception before the registry is touched.
        if (!result) throw MacPairingError(result.error());
        // The device ID and the stored key both derive from the recorded fingerprint; only the
        // name and model come from the exchange. The dialled address is kept with them.
        PairedPhone phone(phoneKey->deviceID(), result->phoneName, result->phoneModel,
                          Bytes(phoneKey->bytes().begin(), phoneKey->bytes().end()), address,
                          PairedPhone::pairedAtFromWallMillis(self->env_.clock->wallMillis()));
        auto add = [registry = self->registry_, phone, kPair = result->kPair] {
            registry->add(phone, kPair);
        };
        // Awaited, so the phone and its pairing key are in the registry by the time the caller
        // gets the result.
        co_await self->env_.pool->run(std::move(add));
        co_return std::optional<PairedPhone>(std::move(phone));
    };
    auto phone = co_await onActor(std::move(body));
    // The body either throws or returns a filled optional, so there is a phone to move out.
    co_return std::move(*phone);
}

} // namespace velmora
