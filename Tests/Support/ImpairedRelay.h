#pragma once

// The network impairment model on the real clock: datagrams handed to `send` are delivered, on a
// thread of the relay's own, at the times the model gives them (lost, delayed, jittered, reordered or
// duplicated). The simulated phone sends its realtime datagrams through one; anything that sends
// datagrams in an end-to-end test can.

#include "Support/NetworkImpairment.h"

#include "VelmoraCore/Bytes.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::test {

class ImpairedRelay {
public:
    /// Called on the relay's thread for every copy that arrives.
    using Deliver = std::function<void(const Bytes& datagram)>;

    ImpairedRelay(ImpairmentProfile profile, std::uint64_t seed, Deliver deliver);
    /// Stops the thread; datagrams still in flight are dropped.
    ~ImpairedRelay();
    ImpairedRelay(const ImpairedRelay&) = delete;
    ImpairedRelay& operator=(const ImpairedRelay&) = delete;

    /// Any thread.
    void send(Bytes datagram);
    ImpairmentStats stats() const;

private:
    void run();
    std::chrono::nanoseconds now() const { return std::chrono::steady_clock::now() - start_; }

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const Deliver deliver_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ImpairedQueue<Bytes> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace velmora::test
