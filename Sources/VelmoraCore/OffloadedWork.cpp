#include "VelmoraCore/OffloadedWork.h"

#include <atomic>
#include <utility>

namespace velmora {

namespace {

std::atomic<std::size_t> jobs{0};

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

} // namespace velmora
