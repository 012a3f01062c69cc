#include "VelmoraCore/RandomSource.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace velmora {

namespace {

void fill(void* out, std::size_t count) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (count > 0) {
        const auto n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom only fails on a kernel without it; there is no sound fallback for keys.
            throw std::runtime_error("the system random generator is unavailable");
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

} // namespace

// One getrandom call fills the whole buffer: the same distribution as one draw per byte, without a
// system call per byte.
Bytes SystemRandom::bytes(std::size_t count) {
    Bytes out(count);
    if (count > 0) fill(out.data(), count);
    return out;
}

double SystemRandom::unit() {
    std::uint64_t v = 0;
    fill(&v, sizeof v);
    return static_cast<double>(v & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
}

} // namespace velmora
