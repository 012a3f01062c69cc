#include "VelmoraCAPI/CRuntime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

thread_local bool poolThread = false;

// How long an idle pool thread sleeps before it looks whether it is surplus.
constexpr std::chrono::milliseconds idleCheck{250};

} // namespace

CRuntime& CRuntime::shared() {
    // Never destroyed: its threads may still be finishing a handle's last task when the host's
    // static objects are torn down at exit.
    static CRuntime* const runtime = new CRuntime();
    return *runtime;
}

CRuntime::CRuntime() : guard_(asio::make_work_guard(context_)) {
    for (std::size_t i = 0; i < poolSize; ++i)
        addThread();
}

bool CRuntime::onPoolThread() {
    return poolThread;
}

void CRuntime::addThread() {
    threads_.fetch_add(1);
    try {
        std::thread([this] { runPool(); }).detach();
    } catch (const std::system_error&) {
        // No thread to lend: the caller still waits correctly, only with one worker fewer.
        threads_.fetch_sub(1);
    }
}

void CRuntime::runPool() {
    poolThread = true;
    for (;;) {
        // Handlers never throw here: every task catches at its top (Task, the call shapes).
        context_.run_one_for(idleCheck);
        auto surplus = surplus_.load();
        while (surplus > 0) {
            if (surplus_.compare_exchange_weak(surplus, surplus - 1)) {
                threads_.fetch_sub(1);
                return;
            }
        }
    }
}

void CRuntime::keep(Task task) {
    std::lock_guard lock(keptLock_);
    kept_.remove_if([](const Task& kept) { return kept.done(); });
    kept_.push_back(std::move(task));
}

bool CRuntime::enterCallback() {
    if (!poolThread) return false;
    const auto inside = inCallbacks_.fetch_add(1) + 1;
    if (inside < threads_.load()) return false;
    addThread();
    return true;
}

void CRuntime::leaveCallback(bool lent) {
    if (!poolThread) return;
    inCallbacks_.fetch_sub(1);
    if (lent) surplus_.fetch_add(1);
}

void CRuntime::wait(std::binary_semaphore& done) {
    if (!poolThread) {
        done.acquire();
        return;
    }
    addThread();
    done.acquire();
    surplus_.fetch_add(1);
}

} // namespace velmora
