#include "Support/ThrowCounter.h"

#include <atomic>

#include <dlfcn.h>
#include <unwind.h>

namespace {

std::atomic<std::uint64_t> raised{0};

template <class F>
F real(const char* name) {
    // Looked up once: the wrappers below are the definitions the process resolves to.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace velmora::test {

std::uint64_t exceptionsRaised() {
    return raised.load();
}

} // namespace velmora::test

extern "C" {

// `throw` and std::rethrow_exception.
_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = real<Raise>("_Unwind_RaiseException");
    raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

// `throw;`
_Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    using Rethrow = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = real<Rethrow>("_Unwind_Resume_or_Rethrow");
    raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

} // extern "C"
