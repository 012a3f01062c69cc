// Events: the watcher tasks that turn the desktop client's state streams into host events, the code
// comparison of a code pairing, and the connection JSON that follows the statuses.

#include "VelmoraCAPI/CAPIEventTexts.h"
#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraDesktop/StateWords.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>
#include <variant>

namespace velmora {

namespace {

std::shared_ptr<CClient> holder(const std::shared_ptr<CClient>& object) {
    return object;
}
std::shared_ptr<CClient> holder(const std::weak_ptr<CClient>& object) {
    return object.lock();
}

// Values already buffered are taken without suspending, so a watcher fed faster than its host
// answers would never leave its strand, and a cancellation queued there behind it (destruction, a
// replaced watcher) would wait for ever. Passing through the strand's queue after each value lets
// it take effect at the next wait.
Awaitable<void> letQueuedWorkRun() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
}

// One watcher: takes the stream's values one at a time, in order, and hands each to `handle` with the
// client object, until the stream ends, the task is cancelled or (held weakly) the object is gone.
// `Holder` is a shared_ptr for the watchers that keep the object alive, a weak_ptr for the others.
// `handle` runs on the task's own strand and may keep state of its own between values.
template <class T, class Holder, class Handle>
Task follow(AsyncStream<T> stream, Holder object, Handle handle) {
    // Started from inside C calls (connect, pairing by QR, the virtual devices, creation from another
    // handle's callback): the first value is sent from the pool, after the call has returned.
    auto body = [stream = std::move(stream), object = std::move(object),
                 handle = std::move(handle)]() mutable -> Awaitable<void> {
        while (true) {
            auto value = co_await stream.next();
            if (!value) co_return;
            auto self = holder(object);
            if (!self) co_return;
            try {
                handle(*self, std::move(*value));
            } catch (...) {
                // Only running out of memory gets here; the value is lost, the watcher goes on.
                absorbFailure(self->log, "event_not_sent");
            }
            self.reset();
            co_await letQueuedWorkRun();
        }
    };
    return CClient::spawnWatcher(std::move(body));
}

// Sends the change counter's later values as content-free events: the value current at the start
// says nothing has changed.
auto changes(std::uint32_t kind) {
    return [kind, first = true](CClient& self, std::int64_t) mutable {
        if (std::exchange(first, false)) return;
        self.emit(kind, "");
    };
}

// The connection JSON for the states queued by the status watcher, by refreshConnection and by the
// user's disconnect or forget, computed and sent one at a time in queue order, so that the host's
// last connection event is the newest state's. A state equal in JSON to the one sent last is not sent
// again; an update queued before the latest start or stop of the status watcher is dropped.
Awaitable<void> sendConnections(std::weak_ptr<CClient> object,
                                AsyncStream<CClient::ConnectionUpdate> updates) {
    using Kind = CClient::ConnectionUpdate::Kind;
    while (true) {
        auto next = co_await updates.next();
        if (!next) co_return;
        auto self = object.lock();
        if (!self) co_return;
        std::optional<ConnectionState> state;
        {
            std::lock_guard guard(self->lock);
            if (next->generation == self->connectionGeneration) {
                if (next->kind == Kind::status) state = std::move(next->state);
                if (next->kind == Kind::stopped) state = ConnectionState::idle();
                // Again for the state reported last, whose JSON may have changed meanwhile.
                if (next->kind == Kind::again && self->lastConnection) state = self->lastConnection->first;
            }
        }
        if (state) {
            auto json = self->client->connectionJSON(*state);
            bool send = false;
            {
                std::lock_guard guard(self->lock);
                if (next->generation == self->connectionGeneration) {
                    send = next->kind != Kind::stopped &&
                           !(self->lastConnection && self->lastConnection->second == json);
                    self->lastConnection.emplace(std::move(*state), json);
                }
            }
            if (send) self->emit(VELMORA_EVENT_CONNECTION, json);
        }
        self.reset();
        co_await letQueuedWorkRun();
    }
}

// Queues an update for the connection task, stamped with the generation current under the lock.
void queueConnection(CClient& self, CClient::ConnectionUpdate update, bool newGeneration = false) {
    std::optional<AsyncStream<CClient::ConnectionUpdate>::Continuation> queue;
    {
        std::lock_guard guard(self.lock);
        if (newGeneration) ++self.connectionGeneration;
        update.generation = self.connectionGeneration;
        queue = self.connectionQueue;
    }
    if (queue) queue->yield(std::move(update));
}

} // namespace

void startWatchers(CClient& object) {
    const std::weak_ptr<CClient> weak = object.shared_from_this();
    auto& desktop = *object.client;
    // Every stream is subscribed before any watcher starts, desktop notifications first, so that no
    // value published after the handle exists is missed.
    auto notifications = desktop.notificationUpdates();
    auto cameraStates = desktop.cameraUpdates();
    auto cameraPanel = desktop.cameraPanelUpdates();
    auto history = desktop.notificationHistoryUpdates();
    auto diagnostics = desktop.diagnosticsUpdates();
    auto systemStatus = desktop.systemStatusUpdates();
    auto micStates = desktop.microphoneUpdates();
    auto controlStates = desktop.controlUpdates();
    auto mirrorStates = desktop.mirrorUpdates();
    auto [connectionStates, connectionQueue] =
        AsyncStream<CClient::ConnectionUpdate>::make(Buffering::unbounded());

    auto camera = follow(std::move(cameraStates), weak, [](CClient& self, CameraStreamState state) {
        self.emit(VELMORA_EVENT_CAMERA, CameraText::of(state));
    });
    auto panel = follow(std::move(cameraPanel), weak, changes(VELMORA_EVENT_CAMERA_PANEL));
    auto historyChanges = follow(std::move(history), weak, changes(VELMORA_EVENT_NOTIFICATION_HISTORY));
    auto newestEntry =
        follow(std::move(diagnostics), weak,
               [last = std::optional<DiagnosticsLog::Event>()](CClient& self, DiagnosticsLog log) mutable {
                   if (log.events.empty()) return;
                   auto& newest = log.events.front();
                   if (last == newest) return;
                   last = newest;
                   self.emit(VELMORA_EVENT_DIAGNOSTICS, newest.text);
               });
    auto status =
        follow(std::move(systemStatus), weak,
               [last = std::optional<std::string>()](CClient& self, SystemStatusAvailability value) mutable {
                   auto json = DesktopShellTexts::systemStatusJSON(value);
                   if (last == json) return;
                   last = json;
                   self.emit(VELMORA_EVENT_SYSTEM_STATUS, json);
               });
    auto microphone = follow(std::move(micStates), weak, [](CClient& self, MicStreamState state) {
        self.emit(VELMORA_EVENT_MIC_STREAM, MicText::of(state));
    });
    // Every connection publishes the availability afresh, mostly the same "unknown": only a change
    // is news to the host.
    auto control =
        follow(std::move(controlStates), weak,
               [last = std::optional<std::string>()](CClient& self, ControlAvailability value) mutable {
                   auto word = ControlText::of(value);
                   if (last == word) return;
                   last = word;
                   self.emit(VELMORA_EVENT_CONTROL, word);
               });
    auto mirror = follow(std::move(mirrorStates), weak, [](CClient& self, MirrorState state) {
        self.emit(VELMORA_EVENT_MIRROR, MirrorText::of(state));
    });
    auto posted = follow(std::move(notifications), weak, [](CClient& self, DesktopNotificationEvent event) {
        if (const auto* shown = std::get_if<DesktopNotificationEvent::Posted>(&event.value)) {
            self.emit(VELMORA_EVENT_NOTIFICATION_POSTED, NotificationJSON::encode(shown->notification));
        } else if (const auto* gone = std::get_if<DesktopNotificationEvent::Removed>(&event.value)) {
            self.emit(VELMORA_EVENT_NOTIFICATION_REMOVED, gone->id);
        }
    });

    {
        std::lock_guard guard(object.lock);
        object.cameraStates = std::move(camera);
        object.cameraPanel = std::move(panel);
        object.notificationHistory = std::move(historyChanges);
        object.diagnostics = std::move(newestEntry);
        object.systemStatus = std::move(status);
        object.micStates = std::move(microphone);
        object.controlStates = std::move(control);
        object.mirrorStates = std::move(mirror);
        object.notifications = std::move(posted);
        object.connectionQueue = connectionQueue;
    }
    auto sender = [weak, updates = std::move(connectionStates)]() mutable -> Awaitable<void> {
        co_await sendConnections(weak, std::move(updates));
    };
    object.start(std::move(sender));
}

void CClient::watch() {
    auto self = shared_from_this();
    // Subscribed before the tasks start: the status current now is the status watcher's first value.
    auto statuses = client->statusUpdates();
    auto texts = client->phoneClipboardUpdates();
    auto images = client->phoneClipboardImageUpdates();
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock);
        generation = ++connectionGeneration;
    }
    std::vector<Task> fresh;
    fresh.push_back(follow(
        std::move(statuses), self,
        [last = std::optional<std::string>(), generation](CClient& object, ConnectionStatus value) mutable {
            auto line = DesktopShellTexts::describe(value.state);
            if (last != line) {
                last = line;
                object.emit(VELMORA_EVENT_STATUS, line);
            }
            // Stamped with this watcher's generation: once a disconnect or a newer connect
            // has replaced it, what it still queues is dropped.
            std::optional<AsyncStream<CClient::ConnectionUpdate>::Continuation> queue;
            {
                std::lock_guard guard(object.lock);
                if (object.connectionGeneration == generation) queue = object.connectionQueue;
            }
            if (queue)
                queue->yield({CClient::ConnectionUpdate::Kind::status, std::move(value.state), generation});
        }));
    fresh.push_back(follow(std::move(texts), self, [](CClient& object, PhoneText clip) {
        object.emit(VELMORA_EVENT_CLIPBOARD_TEXT, clip.text, clip.sensitive ? 1 : 0);
    }));
    fresh.push_back(follow(std::move(images), self, [](CClient& object, ClipImage image) {
        object.emit(VELMORA_EVENT_CLIPBOARD_IMAGE, image.mime);
    }));
    std::vector<Task> previous;
    {
        std::lock_guard guard(lock);
        // Once destruction has begun the new watchers are dropped, which cancels them.
        if (closing_) return;
        previous = std::exchange(watchers, std::move(fresh));
    }
    for (auto& task : previous) {
        task.cancel();
        enlist(std::move(task), Promise<void>());
    }
}

void CClient::stopWatching() {
    std::vector<Task> previous;
    {
        std::lock_guard guard(lock);
        previous = std::exchange(watchers, {});
        if (qrPairing) previous.push_back(std::move(*qrPairing));
        qrPairing.reset();
    }
    // Cancelled, not awaited: one of them may be inside a host callback on another thread, waiting
    // for a lock its host holds around this very call. Destruction awaits them.
    for (auto& task : previous) {
        task.cancel();
        enlist(std::move(task), Promise<void>());
    }
    answer(false);
    // The user ended the connection: idle is what a later refresh reports, not the state before.
    queueConnection(*this, {.kind = ConnectionUpdate::Kind::stopped}, /*newGeneration=*/true);
}

void CClient::watchQRPairing(AsyncStream<std::optional<PairingCoordinator::Phase>> phases) {
    const std::weak_ptr<CClient> weak = shared_from_this();
    auto task =
        follow(std::move(phases), weak, [](CClient& self, std::optional<PairingCoordinator::Phase> phase) {
            if (auto event = PairingText::of(phase)) self.emit(event->kind, event->text, event->code);
        });
    std::optional<Task> previous;
    {
        std::lock_guard guard(lock);
        if (closing_) return;
        previous = std::exchange(qrPairing, std::move(task));
    }
    if (previous) {
        previous->cancel();
        enlist(std::move(*previous), Promise<void>());
    }
}

void CClient::stopQRPairing() {
    drop(&CClient::qrPairing);
}

void CClient::refreshConnection() {
    queueConnection(*this, {.kind = ConnectionUpdate::Kind::again});
}

Awaitable<bool> CClient::ask(std::uint32_t number) {
    Promise<bool> pending;
    std::optional<Promise<bool>> earlier;
    {
        std::lock_guard guard(lock);
        if (closing_) co_return false;
        earlier = std::exchange(code, pending);
    }
    // At most one comparison is shown at a time: the earlier pairing is declined and ends, instead
    // of waiting for an answer that can no longer come.
    if (earlier) earlier->resolve(false);
    emit(VELMORA_EVENT_PAIRING_CODE, PairingText::code(number), number);
    std::exception_ptr failure;
    bool accepted = false;
    try {
        accepted = co_await pending.take();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A pairing cancelled while it waits leaves no question behind.
        {
            std::lock_guard guard(lock);
            if (code && code->sameAs(pending)) code.reset();
        }
        std::rethrow_exception(failure);
    }
    co_return accepted;
}

void CClient::answer(bool accept) {
    std::optional<Promise<bool>> pending;
    {
        std::lock_guard guard(lock);
        pending = std::exchange(code, std::nullopt);
    }
    if (pending) pending->resolve(accept);
}

void CClient::watchWebcam(std::optional<Task> task) {
    std::optional<Task> previous;
    {
        std::lock_guard guard(lock);
        // Once destruction has begun the task is dropped, which cancels it.
        if (closing_) return;
        previous = std::exchange(webcamWatch, std::move(task));
    }
    if (previous) {
        previous->cancel();
        enlist(std::move(*previous), Promise<void>());
    }
}

void CClient::watchMicrophone(std::optional<Task> task) {
    std::optional<Task> previous;
    {
        std::lock_guard guard(lock);
        if (closing_) return;
        previous = std::exchange(microphoneWatch, std::move(task));
    }
    if (previous) {
        previous->cancel();
        enlist(std::move(*previous), Promise<void>());
    }
}

Task CClient::followWebcam(AsyncStream<int> readers) {
    const std::weak_ptr<CClient> weak = shared_from_this();
    return follow(std::move(readers), weak, [](CClient& self, int count) {
        self.emit(VELMORA_EVENT_WEBCAM, DeviceText::webcamReaders(count));
    });
}

Task CClient::followMicrophone(AsyncStream<bool> reading) {
    const std::weak_ptr<CClient> weak = shared_from_this();
    return follow(std::move(reading), weak, [](CClient& self, bool value) {
        self.emit(VELMORA_EVENT_MICROPHONE, DeviceText::microphoneReading(value));
    });
}

} // namespace velmora
