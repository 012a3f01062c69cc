#pragma once

#include <mutex>

namespace velmora {

/// Lets exactly one of two racing parties act: the first `fire` answers true, every later one false,
/// whichever threads call it.
class OnceFlag {
public:
    OnceFlag() = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    bool fire() {
        std::lock_guard guard(lock_);
        const bool old = fired_;
        fired_ = true;
        return !old;
    }

private:
    std::mutex lock_;
    bool fired_ = false;
};

} // namespace velmora
