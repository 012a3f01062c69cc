#pragma once

// How the desktop client wires each feature of a phone connection into itself: one wiring per
// feature, the services they share with the client, and what a connection hands them while it is
// being built.

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraDesktop/DesktopPlatform.h"
#include "VelmoraDesktop/DesktopSettings.h"
#include "VelmoraDesktop/FollowerGate.h"
#include "VelmoraSession/DeviceRegistry.h"
#include "VelmoraSession/MacRouter.h"
#include "VelmoraSession/PhoneFeature.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class RealtimeHub;
class SessionManager;

/// How the desktop client reaches time, randomness, its executor and the blocking pool.
struct DesktopEnvironment {
    Executor executor;
    /// Every wait: on-demand stop delays, status polls, the lip-sync period.
    std::shared_ptr<Sleeper> sleeper;
    /// Monotonic and wall-clock time.
    std::shared_ptr<DeviceClock> clock;
    std::shared_ptr<RandomSource> random;
    /// Keyring, files, SQLite and FUSE calls.
    std::shared_ptr<BlockingPool> pool;
};

/// "<prefix><device id>.json", with a device id that can only be a file name: one holding anything
/// but lowercase hexadecimal digits is replaced by the hexadecimal SHA-256 of it.
std::string perPhoneKey(std::string_view prefix, std::string_view deviceID);

/// What the client shares with every wiring; fixed once the client is built. Wirings hold it shared,
/// so a wiring that a callback keeps alive for a moment after the client went finds it whole.
struct WiringServices {
    /// The client's strand: every wiring operation runs on it.
    Strand strand;
    DesktopEnvironment env;
    DesktopPlatform platform;
    /// The client's logger; each wiring logs through a child of it.
    RedactingLogger log;
    /// The computer's identity.
    std::shared_ptr<const DeviceIdentity> identity;
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<DesktopSettings> settings;
    /// Whether a phone session is up: the on-demand controllers follow it.
    std::shared_ptr<Broadcaster<bool>> sessionReady;

    /// The first paired phone's id; empty without one.
    std::string firstDeviceID() const;

    /// Runs `work` on the blocking pool: settings files, the history. Actor bodies never touch the
    /// disk on the strand.
    template <class Work>
    Awaitable<std::invoke_result_t<Work>> offStrand(Work work) const {
        return env.pool->run(std::move(work));
    }

    /// A settings document read or written on the blocking pool. Plain functions, not coroutines:
    /// their arguments (often temporaries of the caller's co_await) are copied before anything
    /// suspends.
    template <class T>
    Awaitable<T> loadSetting(std::string key, T fallback) const {
        auto read = [store = settings, key = std::move(key), fallback = std::move(fallback)] {
            return store->value(key, fallback);
        };
        return offStrand(std::move(read));
    }
    template <class T>
    Awaitable<bool> storeSetting(std::string key, T value) const {
        auto write = [store = settings, key = std::move(key), value = std::move(value)] {
            return store->set(key, value);
        };
        return offStrand(std::move(write));
    }
};

/// What a connection under construction hands each wiring, in list order. Valid during `attach` and
/// `follow` only.
struct ConnectionContext {
    /// The phone it serves.
    std::string deviceID;
    std::string phoneName;
    std::shared_ptr<SessionManager> manager;
    MacRouter& router;
    /// The realtime hub that mirroring, camera and microphone share.
    std::shared_ptr<RealtimeHub> hub;
    /// Every follower publishes into the client's broadcasters through it only.
    std::shared_ptr<FollowerGate> gate;
    /// The followers queued by `follow`; the client starts them once every wiring has taken its
    /// streams, and cancels and awaits them at disconnect.
    std::vector<Awaitable<void>>& followers;
    /// The features attached so far, in list order.
    const std::vector<std::shared_ptr<PhoneFeature>>& features;

    /// The attached feature of type `F`, or none.
    template <class F>
    std::shared_ptr<F> feature() const {
        for (const auto& candidate : features) {
            if (auto found = std::dynamic_pointer_cast<F>(candidate)) return found;
        }
        return nullptr;
    }
};

/// One feature's part of the desktop client. It owns what of the feature outlives connections (its
/// broadcasters, the cells other threads reach, on-demand controllers and their tasks), builds the
/// feature for each new connection, starts the followers that carry the feature's streams into its
/// broadcasters (behind the connection's gate), and implements the feature's operations for the
/// client, which forwards its own public operations to them. The client holds its wirings in one
/// ordered list; the connection holds the features in the same order. For each connection:
/// `prepare` (every wiring), `attach` (every wiring; the client registers each feature on the router
/// at once), `follow` (every wiring); at disconnect `detach`, the features' `stop`, `gateClosed`,
/// the features' `close`, `featuresClosed`. `close` when the client closes.
///
/// Threads: every member runs on the client's strand (`services().strand`); `onStrand` brings a body
/// there from elsewhere. Blocking work (settings files, history, FUSE) runs on the blocking pool.
///
/// Lifetime: the one rule of every actor (`Actor.h`). Whoever starts an operation holds the object
/// for its length: each public operation of the client holds the client (`self`), and the client
/// holds its wirings, so a wiring operation the client runs may use `this` throughout. A task the
/// object owns (and joins before it goes) may capture `this`; a callback handed to another object
/// (an on-demand controller's actions, a follower's callbacks, a feature's write-back) holds it
/// weakly.
class FeatureWiring : public std::enable_shared_from_this<FeatureWiring> {
public:
    explicit FeatureWiring(std::shared_ptr<const WiringServices> services, std::string_view logName);
    virtual ~FeatureWiring();
    FeatureWiring(const FeatureWiring&) = delete;
    FeatureWiring& operator=(const FeatureWiring&) = delete;

    /// Reads what the feature is built with for `deviceID` (settings files, on the pool). Runs before
    /// anything of the connection is built: nothing half-built waits across its suspensions.
    virtual Awaitable<void> prepare(std::string deviceID);
    /// Builds the feature for a new connection with what `prepare` read. Must not suspend.
    virtual std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) = 0;
    /// Once every feature is attached: takes the feature's streams and queues its followers.
    virtual void follow(ConnectionContext& context);
    /// Disconnecting: the wiring lets its feature go; operations from now on see no connection.
    virtual void detach() = 0;
    /// The connection's gate is closed: clears what other threads reach of the feature.
    virtual void gateClosed();
    /// The connection's features are closed.
    virtual Awaitable<void> featuresClosed();
    /// The client closes: ends what the wiring owns across connections. Nothing is started after it.
    virtual Awaitable<void> close();
    /// The settings documents the wiring keeps for one phone (keys of the client's settings); they go
    /// when that phone is forgotten.
    virtual std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const;

protected:
    const WiringServices& services() const { return *services_; }
    const DesktopEnvironment& env() const { return services_->env; }

    /// Runs `body` on the client's strand.
    template <class Body>
    auto onStrand(Body body) -> decltype(body()) {
        co_return co_await runOn(services_->strand, body());
    }

    /// A callback for another object (an on-demand controller's action): runs `operation(wiring)` on
    /// the strand while the wiring lives, and gives the default value once it is gone. Holds the
    /// wiring weakly.
    template <class W, class Operation>
    static auto onStrandWhileAlive(W* wiring, Operation operation) {
        using Result = std::invoke_result_t<Operation, W&>;
        using T = typename Result::value_type;
        return [weak = weakly(wiring), operation = std::move(operation)]() -> Result {
            auto self = weak.lock();
            if (!self) {
                if constexpr (std::is_void_v<T>) {
                    co_return;
                } else {
                    co_return T{};
                }
            }
            auto body = [self, operation]() { return operation(*self); };
            co_return co_await self->onStrand(std::move(body));
        };
    }

    /// `this`, weakly, as the concrete wiring.
    template <class W>
    static std::weak_ptr<W> weakly(W* wiring) {
        return std::static_pointer_cast<W>(wiring->shared_from_this());
    }

    const std::shared_ptr<const WiringServices> services_;
    const RedactingLogger log_;
};

/// A wiring of one feature type: holds the connection's feature from `attach` to `detach`.
template <class F>
class WiringOf : public FeatureWiring {
public:
    using FeatureWiring::FeatureWiring;
    void detach() override { feature_.reset(); }

protected:
    /// Keeps `feature` as the connection's and hands it to the client.
    std::shared_ptr<PhoneFeature> attached(std::shared_ptr<F> feature) {
        feature_ = std::move(feature);
        return feature_;
    }

    /// The connection's feature; none without a connection, and from the start of a disconnect.
    std::shared_ptr<F> feature_;
};

} // namespace velmora
