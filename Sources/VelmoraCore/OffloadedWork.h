#pragma once

#include <cstddef>
#include <functional>

namespace velmora {

/// One job that a component hands to a thread of its own instead of an executor its owner drives (a
/// bulk channel's hashing thread), counted from when it is made until it is destroyed: after it ran,
/// and posted whatever it resumes, or when it was dropped unrun. The job's handler holds the token.
///
/// The count is process-wide and is there for tests that drive their executors by hand: with no job
/// in flight and nothing ready on those executors, nothing more happens until time moves. Move-only;
/// a moved-from token counts nothing.
class OffloadedWork {
public:
    OffloadedWork() noexcept;
    OffloadedWork(OffloadedWork&& other) noexcept;
    OffloadedWork& operator=(OffloadedWork&&) = delete;
    OffloadedWork(const OffloadedWork&) = delete;
    OffloadedWork& operator=(const OffloadedWork&) = delete;
    ~OffloadedWork();

    /// Jobs made and not yet destroyed, in the whole process.
    static std::size_t inFlight() noexcept;

    /// Called by the job as it begins to run, on its thread: runs the hook a test set, if any.
    void starting() const;
    /// For tests: `hook` runs on a job's thread as each job begins (an empty one removes it), so that
    /// a test can hold the thread at exactly the step it is about.
    static void setStartHook(std::function<void()> hook);

private:
    bool counted_ = true;
};

} // namespace velmora
