#include "VelmoraCAPI/CClient.h"

#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/TextEncoding.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

// How long destruction lets a code pairing whose comparison it declined send that answer, and a
// notification reply still on its way reach the phone, before it cancels them. The answer is the
// reply to the phone's own confirmation, which normally waits already; a phone whose user has not
// confirmed yet, or a link that has stalled, is not waited for longer than this.
constexpr auto finishGrace = std::chrono::seconds(3);

} // namespace

CClient::CClient(std::shared_ptr<DesktopClient> desktop, std::shared_ptr<HostGate> gate,
                 RedactingLogger logger)
    : client(std::move(desktop)), host(std::move(gate)), log(std::move(logger)) {
    lastCameraJob_.resolve();
}

CClient::~CClient() = default;

velmora_client* CClient::open(std::shared_ptr<CClient> object) {
    auto* raw = object.get();
    {
        std::lock_guard guard(raw->lock);
        raw->handleReference_ = std::move(object);
    }
    return reinterpret_cast<velmora_client*>(raw);
}

std::shared_ptr<CClient> CClient::acquire(velmora_client* handle) {
    if (!handle) return nullptr;
    auto* object = reinterpret_cast<CClient*>(handle);
    std::lock_guard guard(object->lock);
    if (object->closing_ || !object->handleReference_) return nullptr;
    return object->handleReference_;
}

bool CClient::closing() const {
    std::lock_guard guard(const_cast<std::mutex&>(lock));
    return closing_;
}

Awaitable<void> CClient::hop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::optional<Promise<void>> CClient::enlist(Task task, Promise<void> ended,
                                             std::shared_ptr<std::atomic<bool>> finishing) {
    {
        std::lock_guard guard(lock);
        if (!closing_) {
            std::erase_if(tasks_, [](const Started& started) { return started.task.done(); });
            tasks_.push_back(Started{std::move(task), ended, std::move(finishing)});
            return ended;
        }
    }
    task.cancel();
    CRuntime::shared().keep(std::move(task));
    return std::nullopt;
}

bool CClient::keep(std::optional<Task> CClient::*field, Task task) {
    std::optional<Task> replaced;
    {
        std::lock_guard guard(lock);
        if (!closing_) {
            if (field) {
                replaced = std::exchange(this->*field, std::move(task));
            } else {
                watchers.push_back(std::move(task));
            }
            task = Task();
        }
    }
    if (replaced) {
        // Awaited with the rest at destruction.
        replaced->cancel();
        enlist(std::move(*replaced), Promise<void>());
    }
    if (!task.valid()) return true;
    task.cancel();
    CRuntime::shared().keep(std::move(task));
    return false;
}

void CClient::drop(std::optional<Task> CClient::*field) {
    std::optional<Task> dropped;
    {
        std::lock_guard guard(lock);
        dropped = std::exchange(this->*field, std::nullopt);
    }
    if (!dropped) return;
    dropped->cancel();
    enlist(std::move(*dropped), Promise<void>());
}

std::vector<Task> CClient::takeAllTasks(std::vector<Started>& finishing) {
    std::vector<Task> all;
    auto take = [&all](std::optional<Task>& field) {
        if (field) all.push_back(std::move(*field));
        field.reset();
    };
    for (auto* field :
         {&notifications, &mirrorStates, &controlStates, &cameraStates, &micStates, &systemStatus,
          &diagnostics, &notificationHistory, &cameraPanel, &qrPairing, &webcamWatch, &microphoneWatch})
        take(*field);
    for (auto& watcher : watchers)
        all.push_back(std::move(watcher));
    watchers.clear();
    for (auto& started : tasks_) {
        if (started.finishing && started.finishing->load()) {
            finishing.push_back(std::move(started));
        } else {
            all.push_back(std::move(started.task));
        }
    }
    tasks_.clear();
    return all;
}

void CClient::finishTeardown() {
    tornDown_ = true;
    for (auto& waiter : std::exchange(teardownWaiters_, {}))
        waiter->release();
}

void CClient::destroyHandle(velmora_client* handle) {
    if (!handle) return;
    auto* object = reinterpret_cast<CClient*>(handle);
    std::shared_ptr<CClient> self;
    std::shared_ptr<std::binary_semaphore> waiter;
    {
        std::lock_guard guard(object->lock);
        // Gone already: the first destroy has returned (using the handle now is the host's fault).
        if (!object->handleReference_) return;
        self = object->handleReference_;
        if (object->closing_) {
            if (object->tornDown_) return;
            waiter = std::make_shared<std::binary_semaphore>(0);
            object->teardownWaiters_.push_back(waiter);
        }
    }
    if (!waiter) {
        self->destroy();
        return;
    }
    // A second destroy while the first runs waits for the same end, so that it too returns only
    // once no callback runs. From inside one of the handle's callbacks it cannot: the first waits
    // for that very callback to return. The gate is closed already, so nothing more reaches the host.
    if (self->host->callingBack()) return;
    CRuntime::shared().wait(*waiter);
}

void CClient::destroy() {
    // The handle's reference stays until the end, so the object outlives this call.
    std::shared_ptr<CClient> self;
    std::optional<Promise<bool>> pendingCode;
    std::vector<Task> tasks;
    std::vector<Started> finishing;
    {
        std::lock_guard guard(lock);
        if (closing_ || !handleReference_) return;
        closing_ = true; // from here on no task starts
        self = handleReference_;
        pendingCode = std::exchange(code, std::nullopt);
        tasks = takeAllTasks(finishing);
    }
    // A pending pairing-code comparison is answered as not matching, so the pairing ends cleanly.
    if (pendingCode) pendingCode->resolve(false);
    // Cancelled first, so that callbacks blocked in a call of this handle come back at once. A code
    // pairing that asked its comparison is let run until it has told the phone "no", a reply until
    // it has been sent (below); neither calls the host, whose gate closes now.
    for (auto& task : tasks)
        task.cancel();
    // From here on no callback starts, and none runs on another thread.
    host->close();

    auto ran = std::make_shared<std::binary_semaphore>(0);
    auto owned = std::make_shared<std::vector<Task>>(std::move(tasks));
    auto ending = std::make_shared<std::vector<Started>>(std::move(finishing));
    auto teardown = [self, owned, ending, ran]() -> Awaitable<void> {
        if (!ending->empty()) {
            // Their end first, then the cancellation: cancelled at once, a pairing would often
            // close its connection before its "no" was written, and a reply would be dropped. The
            // connection is closed only after them.
            auto ended = [ending]() -> Awaitable<void> {
                for (auto& started : *ending)
                    co_await started.ended.value();
            };
            co_await withTimeout(SystemSleeper::shared(), finishGrace, std::move(ended));
            for (auto& started : *ending)
                started.task.cancel();
        }
        try {
            co_await self->client->close();
        } catch (...) {
            logUnhandled(self->log, "teardown_failed");
        }
        for (auto& task : *owned)
            co_await task.join();
        for (auto& started : *ending)
            co_await started.task.join();
        {
            std::lock_guard guard(self->lock);
            self->microphone.reset();
            self->webcam.reset();
            self->finishTeardown();
        }
        ran->release();
    };
    auto task = Task::spawn(CRuntime::shared().executor(), std::move(teardown));
    if (host->callingBack()) {
        // Called from inside one of this handle's callbacks: the task that runs it cannot end
        // before this call returns, so the rest of the teardown finishes on its own. The gate is
        // closed already: nothing more reaches the host.
        CRuntime::shared().keep(std::move(task));
    } else {
        CRuntime::shared().wait(*ran);
    }
    std::lock_guard guard(lock);
    handleReference_.reset();
}

Awaitable<void> sessionReadyIfConnected(std::shared_ptr<DesktopClient> client) {
    auto ready = client->sessionReadyUpdates();
    // The current value first, then every change: a session lost meanwhile, or a disconnect,
    // publishes "not ready" again, and the status no longer says connected.
    while (auto up = co_await ready.next()) {
        if (*up || !client->status().state.is<ConnectionState::Connected>()) co_return;
    }
}

std::string textIn(const char* text) {
    return text ? validUTF8(text) : std::string();
}

char* textOut(std::string_view text) noexcept {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

} // namespace velmora
