#pragma once

#include <cstdint>

namespace velmora {

/// The one way monotonic and wall-clock time enter the system, so tests can drive it.
class DeviceClock {
public:
    virtual ~DeviceClock() = default;
    /// Nanoseconds on a monotonic clock from an arbitrary origin fixed for the life of the process.
    virtual std::uint64_t monotonicNanos() const = 0;
    /// Milliseconds since 1970-01-01T00:00:00Z.
    virtual std::int64_t wallMillis() const = 0;

    std::uint64_t monotonicMicros() const { return monotonicNanos() / 1'000; }
    std::uint64_t monotonicMillis() const { return monotonicNanos() / 1'000'000; }
};

/// The production clock: CLOCK_MONOTONIC (which stops while the machine is suspended) measured from
/// the first reading in the process, and the system wall clock.
class SystemClock final : public DeviceClock {
public:
    std::uint64_t monotonicNanos() const override;
    std::int64_t wallMillis() const override;
};

} // namespace velmora
