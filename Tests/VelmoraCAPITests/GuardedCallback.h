#pragma once

// A test host's hook into a callback, set by the test while the library already calls back from its
// own threads: it guards itself.

#include <functional>
#include <mutex>

namespace velmora::testing {

template <class Record>
class GuardedCallback {
public:
    GuardedCallback& operator=(std::function<void(const Record&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
        return *this;
    }
    /// Runs the hook set last, if any, outside the lock (the hook may call back into the library).
    void operator()(const Record& record) const {
        std::function<void(const Record&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(record);
    }

private:
    mutable std::mutex mutex_;
    std::function<void(const Record&)> hook_;
};

} // namespace velmora::testing
