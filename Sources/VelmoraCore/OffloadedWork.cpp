/*
 * Keeps a process-wide count of live job tokens, which a move hands on without recounting, and an
 * optional hook that runs as a job starts.
 */
#include "VelmoraCore/OffloadedWork.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace velmora {

namespace {

std::atomic<std::size_t> jobs{0};

std::atomic<bool> hooked{false};
std::mutex hookMutex;
// Allocated once and never freed, so a job thread still running at process exit finds it alive.
std::function<void()>& startHook() {
    static auto* const hook = new std::function<void()>;
    return *hook;
}

} // namespace

OffloadedWork::OffloadedWork() noexcept {
    jobs.fetch_add(1);
}

OffloadedWork::OffloadedWork(OffloadedWork&& other) noexcept
    : counted_(std::exchange(other.counted_, false)) {}

OffloadedWork::~OffloadedWork() {
    // Sequentially consistent: a reader that sees the count drop also sees what the job posted.
    if (counted_) jobs.fetch_sub(1);
}

std::size_t OffloadedWork::inFlight() noexcept {
    return jobs.load();
}

void OffloadedWork::starting() const {
    if (!hooked.load()) return;
    std::function<void()> hook;
    {
        // The copy is called unlocked, so a hook that blocks its thread holds up neither
        // setStartHook nor other jobs.
        std::lock_guard lock(hookMutex);
        hook = startHook();
    }
    if (hook) hook();
}

void OffloadedWork::setStartHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    hooked.store(static_cast<bool>(hook));
    startHook() = std::move(hook);
}

} // namespace velmora
