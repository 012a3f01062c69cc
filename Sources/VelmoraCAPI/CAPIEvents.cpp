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
    return Task::spawn(CRuntime::shared().executor(), std::move(body));
}

// Sends the change counter's later values as content-free events: the value current at the start
// says nothing has changed.
auto changes(std::uint32_t kind) {
    return [kind, first = true](CClient& self, std::int64_t) mutable {
        if (std::exchange(first, false)) return;
        self.emit(kind, "");
    };
}

// The connection JSON for the states queued by the status watcher and by refreshConnection, computed
// and sent one at a time in queue order, so that the host's last connection event is the newest
// state's. A state equal in JSON to the one sent last is not sent again.
Awaitable<void> sendConnections(std::weak_ptr<CClient> object,
                                AsyncStream<std::optional<ConnectionState>> states) {
    while (true) {
        auto next = co_await states.next();
        if (!next) co_return;
        auto self = object.lock();
        if (!self) co_return;
        std::optional<ConnectionState> state = std::move(*next);
        if (!state) {
            // Again for the state reported last, whose JSON may have changed meanwhile.
            std::lock_guard guard(self->lock);
            if (self->lastConnection) state = self->lastConnection->first;
        }
        if (!state) continue;
        auto json = self->client->connectionJSON(*state);
        bool unchanged = false;
        {
            std::lock_guard guard(self->lock);
            unchanged = self->lastConnection && self->lastConnection->second == json;
            self->lastConnection.emplace(std::move(*state), json);
        }
        if (!unchanged) self->emit(VELMORA_EVENT_CONNECTION, json);
        self.reset();
        co_await letQueuedWorkRun();
    }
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
        AsyncStream<std::optional<ConnectionState>>::make(Buffering::unbounded());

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
    auto control = follow(std::move(controlStates), weak, [](CClient& self, ControlAvailability value) {
        self.emit(VELMORA_EVENT_CONTROL, ControlText::of(value));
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
    auto sender = [weak, states = std::move(connectionStates)]() mutable -> Awaitable<void> {
        co_await sendConnections(weak, std::move(states));
    };
    object.start(std::move(sender));
}

void CClient::watch() {
    auto self = shared_from_this();
    // Subscribed before the tasks start: the status current now is the status watcher's first value.
    auto statuses = client->statusUpdates();
    auto texts = client->phoneClipboardUpdates();
    auto images = client->phoneClipboardImageUpdates();
    std::vector<Task> fresh;
    fresh.push_back(
        follow(std::move(statuses), self,
               [last = std::optional<std::string>()](CClient& object, ConnectionStatus value) mutable {
                   auto line = DesktopShellTexts::describe(value.state);
                   if (last != line) {
                       last = line;
                       object.emit(VELMORA_EVENT_STATUS, line);
                   }
                   std::optional<AsyncStream<std::optional<ConnectionState>>::Continuation> queue;
                   {
                       std::lock_guard guard(object.lock);
                       queue = object.connectionQueue;
                   }
                   if (queue) queue->yield(std::move(value.state));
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
    for (auto& task : previous)
        task.cancel();
}

void CClient::stopWatching() {
    std::vector<Task> previous;
    {
        std::lock_guard guard(lock);
        previous = std::exchange(watchers, {});
    }
    for (auto& task : previous)
        task.cancel();
    answer(false);
    stopQRPairing();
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
    if (previous) previous->cancel();
}

void CClient::stopQRPairing() {
    std::optional<Task> previous;
    {
        std::lock_guard guard(lock);
        previous = std::exchange(qrPairing, std::nullopt);
    }
    if (previous) previous->cancel();
}

void CClient::refreshConnection() {
    std::optional<AsyncStream<std::optional<ConnectionState>>::Continuation> queue;
    {
        std::lock_guard guard(lock);
        queue = connectionQueue;
    }
    if (queue) queue->yield(std::nullopt);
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
    const bool accepted = co_await pending.take();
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
    if (previous) previous->cancel();
}

void CClient::watchMicrophone(std::optional<Task> task) {
    std::optional<Task> previous;
    {
        std::lock_guard guard(lock);
        if (closing_) return;
        previous = std::exchange(microphoneWatch, std::move(task));
    }
    if (previous) previous->cancel();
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

void watchConnection(CClient& object) {
    object.watch();
}

void watchQRPairing(CClient& object, AsyncStream<std::optional<PairingCoordinator::Phase>> phases) {
    object.watchQRPairing(std::move(phases));
}

void resendConnection(CClient& object) {
    object.refreshConnection();
}

} // namespace velmora
