#pragma once

// The object behind a `velmora_client` handle and the call shapes every C function uses. Internal to
// the library: nothing here is exported.

#include "VelmoraCAPI/CAPIDevices.h"
#include "VelmoraCAPI/CRuntime.h"
#include "VelmoraCAPI/HostGate.h"
#include "VelmoraCAPI/velmora.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Task.h"
#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/VirtualDevices.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/PairingCoordinator.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

class FramePresenting;

/// What a call shape throws when the handle is being destroyed: the C function answers with its
/// NULL-handle result.
class HandleClosing final : public std::exception {
public:
    const char* what() const noexcept override { return "the handle is being destroyed"; }
};

namespace detail {
template <class A>
struct AwaitedOf;
template <class T>
struct AwaitedOf<Awaitable<T>> {
    using type = T;
};
} // namespace detail

/// The object behind one handle. It lives in a `std::shared_ptr`; the handle owns one reference
/// (`velmora_client_destroy` gives it up) and every task a C function starts holds one of its own
/// while it runs, so the object lives until the last of them has ended.
///
/// Every task it starts is registered here and is cancelled and awaited when the handle is
/// destroyed, watchers and background work alike; a task is never started once destruction has
/// begun. Host callbacks go through `host`, which lets none run after the destruction.
///
/// `lock` guards the fields below it; it is held only to read or replace a field, never while
/// calling the host, logging (the log reaches the host) or waiting, and no task is spawned under it:
/// a host callback may call straight back into the library, which takes `lock`.
class CClient : public std::enable_shared_from_this<CClient> {
public:
    CClient(std::shared_ptr<DesktopClient> desktop, std::shared_ptr<HostGate> gate, RedactingLogger logger);
    ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    /// The handle of a new object; the handle owns one reference until `destroy`.
    static velmora_client* open(std::shared_ptr<CClient> object);
    /// The object behind a handle for the length of one call: none for NULL and for a handle whose
    /// destruction has begun.
    static std::shared_ptr<CClient> acquire(velmora_client* handle);

    /// The teardown of `velmora_client_destroy`; gives up the handle's reference last.
    void destroy();
    /// `velmora_client_destroy`: the teardown, or, while another thread's teardown of the same
    /// handle runs, a wait for its end (except from inside one of the handle's callbacks).
    static void destroyHandle(velmora_client* handle);

    /// Whether destruction has begun.
    bool closing() const;

    // --- Call shapes ------------------------------------------------------------------------------

    /// Starts `body` (a callable returning `Awaitable<T>`) as one task and waits for its result on
    /// the calling thread. Rethrows what the body threw; throws `HandleClosing` when no task may
    /// start. Safe from any thread, also from a pool thread (see `CRuntime::wait`).
    template <class Body, class T = typename detail::AwaitedOf<std::invoke_result_t<Body&>>::type>
    T blocking(Body body);

    /// Starts `body` (a callable returning `Awaitable<void>`) as one task and returns at once; a
    /// failure of the body is logged, never thrown. False when no task may start.
    template <class Body>
    bool background(Body body);

    /// `background` for a code pairing: once `answering` is set (the pairing has asked its code
    /// comparison), destruction answers it, lets the task send that answer to the phone and only
    /// then cancels it.
    template <class Body>
    bool pairing(Body body, std::shared_ptr<std::atomic<bool>> answering);

    /// `background` for something the person asked the phone to do (a notification reply): the
    /// destruction does not cancel it at once but lets it end, within the same grace as a code
    /// pairing's answer, so that a reply sent just before quitting still reaches the phone.
    template <class Body>
    bool finishing(Body body);

    /// Queues `action` (a callable returning `Awaitable<void>`) behind the camera commands still
    /// pending and returns at once. Commands run one at a time in the order their calls took the
    /// queue; one that fails is logged and does not hold up the next.
    template <class Action>
    void camera(Action action);

    /// Starts `body` as a task of this object (cancelled and awaited at destruction; let end first,
    /// within a grace, once `finishing` is set). Returns the task's end, or none when destruction has
    /// begun.
    template <class Body>
    std::optional<Promise<void>> start(Body body, std::shared_ptr<std::atomic<bool>> finishing = nullptr);

    /// Starts a watcher task (`body` a callable returning `Awaitable<void>`) on the library's
    /// executor. Its first step runs on the pool, never on the calling thread: a watcher started
    /// inside a C call (connect, enabling a device, creating a handle from a callback) sends no
    /// event before that call has returned.
    template <class Body>
    static Task spawnWatcher(Body body);

    /// Stores a watcher task in `field` (cancelling the one it replaces), or in `watchers` when
    /// `field` is null. Once destruction has begun the task is cancelled instead and false returned:
    /// no task outlives the teardown unawaited. Call without `lock` held.
    bool keep(std::optional<Task> CClient::*field, Task task);
    /// Cancels the watcher task in `field`, if any, and clears the field; the task is awaited with
    /// the rest at destruction. Call without `lock` held.
    void drop(std::optional<Task> CClient::*field);

    /// The library's shared executor, for watcher tasks.
    static Executor executor() { return CRuntime::shared().executor(); }

    /// One event to the host (nothing once destruction has begun). Never call it with `lock` held.
    void emit(std::uint32_t kind, std::string_view text, std::uint32_t number = 0) {
        host->event(kind, text, number);
    }

    // --- Events (CAPIEvents.cpp) ----------------------------------------------------------------------

    /// Starts the connection-status, phone-clipboard text and phone-clipboard image watchers, each
    /// holding this object, and cancels the ones an earlier call started. The status watcher reports
    /// the status current at the call first.
    void watch();
    /// Cancels the watchers of `watch` and the QR-pairing watcher, declines a pending code
    /// comparison and records the idle connection state (without an event) as the one reported last,
    /// so that a later `refreshConnection` reports idle. The cancelled tasks are not awaited (they
    /// may be inside a host callback on another thread); destruction awaits them. Never waits.
    void stopWatching();
    /// Cancels the QR-pairing watcher, if any, without awaiting it.
    /// Follows a QR pairing's phases in place of the one followed before.
    void watchQRPairing(AsyncStream<std::optional<PairingCoordinator::Phase>> phases);
    void stopQRPairing();
    /// Sends the connection JSON of the state reported last again when it changed (a new custom
    /// address); nothing before the first status. Ordered behind the statuses already reported.
    void refreshConnection();
    /// The code comparison of a code pairing: sends the code as an event and waits for `answer`. A
    /// comparison still pending is declined first; once destruction has begun the answer is no; a
    /// caller cancelled while it waits leaves no question pending.
    Awaitable<bool> ask(std::uint32_t code);
    /// Answers the pending code comparison; nothing when none is pending.
    void answer(bool accept);
    /// Keep `task` as the virtual webcam's (microphone's) watcher, cancelling the one kept before;
    /// none clears it.
    void watchWebcam(std::optional<Task> task);
    void watchMicrophone(std::optional<Task> task);
    /// A task sending the virtual webcam's reader counts (the microphone's reading state) as events
    /// until its stream ends or it is cancelled; hand it to `watchWebcam` (`watchMicrophone`).
    Task followWebcam(AsyncStream<int> readers);
    Task followMicrophone(AsyncStream<bool> reading);

    // --- Fixed at creation ------------------------------------------------------------------------

    const std::shared_ptr<DesktopClient> client;
    const std::shared_ptr<HostGate> host;
    /// The library's own lines ("core.capi").
    const RedactingLogger log;

    // --- Changing state, guarded by `lock` --------------------------------------------------------

    std::mutex lock;
    /// The pairing-code comparison waiting for `velmora_answer_code`.
    std::optional<Promise<bool>> code;
    /// Follows the virtual camera's readers.
    std::optional<Task> webcamWatch;
    /// The connection-status and phone-clipboard watchers that `velmora_connect` starts.
    std::vector<Task> watchers;
    /// The state watchers started with the handle.
    std::optional<Task> notifications;
    std::optional<Task> mirrorStates;
    std::optional<Task> controlStates;
    std::optional<Task> cameraStates;
    std::optional<Task> micStates;
    std::optional<Task> systemStatus;
    std::optional<Task> diagnostics;
    std::optional<Task> notificationHistory;
    std::optional<Task> cameraPanel;
    /// Follows a running QR pairing.
    std::optional<Task> qrPairing;
    /// The last connection state reported and its text, for re-sending.
    std::optional<std::pair<ConnectionState, std::string>> lastConnection;
    /// What the connection task is asked to do, in queue order.
    struct ConnectionUpdate {
        enum class Kind {
            /// A status the status watcher followed: its JSON is sent when it changed.
            status,
            /// The state reported last again (a new custom address): sent when its JSON changed.
            again,
            /// The user disconnected or forgot: idle becomes the state reported last, unsent.
            stopped,
        };
        Kind kind = Kind::status;
        std::optional<ConnectionState> state;
        /// `connectionGeneration` when it was queued; an update of an older one is dropped (a
        /// status that a cancelled watcher still queued after the stop).
        std::uint64_t generation = 0;
    };
    /// Feeds the one task that computes and sends the connection JSON, so that it follows the
    /// statuses in their order.
    std::optional<AsyncStream<ConnectionUpdate>::Continuation> connectionQueue;
    /// Counts the starts (`watch`) and stops (`stopWatching`) of the status watcher.
    std::uint64_t connectionGeneration = 0;
    /// The virtual microphone in use and the task following its readers.
    std::shared_ptr<MicrophoneOutput> microphone;
    std::optional<Task> microphoneWatch;
    /// The virtual camera device in use.
    std::shared_ptr<WebcamOutput> webcam;
    /// How the devices are found and opened (replaced by tests before the first device call).
    DeviceOpeners devices = linuxDevices(log);
    /// Placeholder pictures given by the host, by kind.
    std::map<std::int32_t, std::vector<std::uint8_t>> placeholderImages;
    /// Hand mirroring and camera-preview pictures to `frame` and `camera_frame`.
    std::shared_ptr<FramePresenting> frames;
    std::shared_ptr<FramePresenting> previewFrames;

private:
    // Every task started through `start`, with its end; finished ones are dropped as new ones come.
    // `finishing` is set for a task that destruction lets end before it cancels it: a code pairing
    // once it has asked its comparison, a person's reply from the start (none for other tasks).
    struct Started {
        Task task;
        Promise<void> ended;
        std::shared_ptr<std::atomic<bool>> finishing;
    };
    // Settles a promise when the last copy of the owning callable goes, however its task ended
    // (also when it was cancelled before its body started).
    struct Settle {
        explicit Settle(Promise<void> p) : promise(std::move(p)) {}
        Settle(Settle&& other) noexcept : promise(std::exchange(other.promise, std::nullopt)) {}
        Settle& operator=(Settle&&) = delete;
        Settle(const Settle&) = delete;
        ~Settle() {
            if (promise) promise->resolve();
        }
        std::optional<Promise<void>> promise;
    };

    // Keeps a spawned task; when destruction began meanwhile, cancels it (it ends without running
    // its work, or at its next await) and leaves it to the runtime. None then.
    std::optional<Promise<void>> enlist(Task task, Promise<void> ended,
                                        std::shared_ptr<std::atomic<bool>> finishing = nullptr);
    static Awaitable<void> hop();

    // Under `lock`: every task this object still owns, moved out; those to be let finish (a code
    // pairing answering its comparison, a reply) go to `finishing` instead.
    std::vector<Task> takeAllTasks(std::vector<Started>& finishing);
    // Under `lock`: the teardown has ended; wakes every destroy that waits for it.
    void finishTeardown();

    bool closing_ = false;                                                // guarded by `lock`
    bool tornDown_ = false;                                               // guarded by `lock`
    std::vector<std::shared_ptr<std::binary_semaphore>> teardownWaiters_; // guarded by `lock`
    std::list<Started> tasks_;                                            // guarded by `lock`
    Promise<void> lastCameraJob_;              // settled at first; guarded by `lock`
    std::shared_ptr<CClient> handleReference_; // the handle's reference; guarded by `lock`
};

// --- Call shapes -----------------------------------------------------------------------------------

template <class Body>
std::optional<Promise<void>> CClient::start(Body body, std::shared_ptr<std::atomic<bool>> finishing) {
    Promise<void> ended;
    auto work = [settle = Settle(ended), body = std::move(body)]() mutable -> Awaitable<void> {
        // Spawning may run a task's first steps on the spawning thread; the work itself always
        // begins on the pool, never inside the caller's stack.
        co_await hop();
        co_await body();
    };
    return enlist(Task::spawn(executor(), std::move(work)), std::move(ended), std::move(finishing));
}

template <class Body>
Task CClient::spawnWatcher(Body body) {
    // Spawned from a pool thread, a task's first step runs inline, inside the caller's stack (a C
    // call whose host may hold the very lock its event callback takes): the hop puts it behind.
    auto work = [body = std::move(body)]() mutable -> Awaitable<void> {
        co_await hop();
        co_await body();
    };
    return Task::spawn(executor(), std::move(work));
}

template <class Body, class T>
T CClient::blocking(Body body) {
    struct Box {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        std::binary_semaphore done{0};
        std::atomic<bool> released{false};
        void release() {
            if (!released.exchange(true)) done.release();
        }
    };
    // Releases the waiter when the task's callable goes without having run (a task cancelled
    // before its body started never runs it).
    struct ReleaseOnDrop {
        explicit ReleaseOnDrop(std::shared_ptr<Box> b) : box(std::move(b)) {}
        ReleaseOnDrop(ReleaseOnDrop&& other) noexcept : box(std::move(other.box)) {}
        ReleaseOnDrop& operator=(ReleaseOnDrop&&) = delete;
        ReleaseOnDrop(const ReleaseOnDrop&) = delete;
        ~ReleaseOnDrop() {
            if (!box || box->released.load()) return;
            if (!box->value && !box->error) box->error = std::make_exception_ptr(HandleClosing());
            box->release();
        }
        std::shared_ptr<Box> box;
    };
    auto box = std::make_shared<Box>();
    auto work = [self = shared_from_this(), guard = ReleaseOnDrop(box),
                 body = std::move(body)]() mutable -> Awaitable<void> {
        auto& result = *guard.box;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body();
                result.value.emplace(true);
            } else {
                result.value.emplace(co_await body());
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        result.release();
    };
    if (!start(std::move(work))) throw HandleClosing();
    CRuntime::shared().wait(box->done);
    if (box->error) std::rethrow_exception(box->error);
    if constexpr (!std::is_void_v<T>) return std::move(*box->value);
}

template <class Body>
bool CClient::background(Body body) {
    return pairing(std::move(body), nullptr);
}

template <class Body>
bool CClient::pairing(Body body, std::shared_ptr<std::atomic<bool>> answering) {
    auto work = [self = shared_from_this(), body = std::move(body)]() mutable -> Awaitable<void> {
        try {
            co_await body();
        } catch (...) {
            absorbFailure(self->log, "background_call_failed");
        }
    };
    return start(std::move(work), std::move(answering)).has_value();
}

template <class Body>
bool CClient::finishing(Body body) {
    return pairing(std::move(body), std::make_shared<std::atomic<bool>>(true));
}

template <class Action>
void CClient::camera(Action action) {
    // The queue's order is the order in which calls take `lock` here; the job is spawned after.
    Promise<void> ended;
    Promise<void> previous;
    {
        std::lock_guard guard(lock);
        if (closing_) return;
        previous = std::exchange(lastCameraJob_, ended);
    }
    auto job = [self = shared_from_this(), previous,
                action = std::move(action)]() mutable -> Awaitable<void> {
        co_await previous.value();
        try {
            co_await action();
        } catch (...) {
            absorbFailure(self->log, "camera_command_failed");
        }
    };
    auto work = [settle = Settle(ended), job = std::move(job)]() mutable -> Awaitable<void> {
        co_await hop();
        co_await job();
    };
    enlist(Task::spawn(executor(), std::move(work)), std::move(ended));
}

// --- Entry points ----------------------------------------------------------------------------------

/// Runs one C function's work on the object behind `handle`: `fallback` for a NULL handle, for a
/// handle being destroyed, and when the work throws (logged as one line with the failure's kind and
/// code; nothing is logged for the teardown's own cancellations). No exception leaves it.
template <class Result, class Work>
Result entry(std::string_view function, velmora_client* handle, Result fallback, Work work) noexcept {
    std::shared_ptr<CClient> self;
    try {
        self = CClient::acquire(handle);
        if (!self) return fallback;
        return work(*self);
    } catch (const HandleClosing&) {
        return fallback;
    } catch (const DesktopError& refusal) {
        // A refusal the desktop client names (no connection, no such phone): said as such.
        if (self && !self->closing())
            self->log.info(std::string(function) + "_refused", LogField::state("reason", refusal.code()));
        return fallback;
    } catch (...) {
        if (self && !self->closing()) logUnhandled(self->log, function);
        return fallback;
    }
}

/// The same for a function without a result.
template <class Work>
void entry(std::string_view function, velmora_client* handle, Work work) noexcept {
    entry(function, handle, 0, [&](CClient& self) {
        work(self);
        return 0;
    });
}

/// Returns once the features have been told of the phone session, when the desktop client reports
/// a connection; at once otherwise. The client publishes "connected" a step before the features hear
/// of the session, so a media start made on that word (a host starting mirroring from inside the
/// connected event) would otherwise find no session and be refused as unavailable.
Awaitable<void> sessionReadyIfConnected(std::shared_ptr<DesktopClient> client);

/// Copies a C string the host passed in: invalid UTF-8 becomes U+FFFD.
std::string textIn(const char* text);

/// A malloc'd NUL-terminated copy for the host (released with `velmora_free`); NULL when memory
/// runs out.
char* textOut(std::string_view text) noexcept;

} // namespace velmora
