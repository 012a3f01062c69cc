#pragma once

// The phone's end of bulk connections: the computer dials one per purpose and writes a bulk attach
// envelope as its first control frame; the phone reads it and then speaks bulk frames on the rest.
// Two ways in: MemoryBulkDialer (the computer's Dialer, into in-memory streams, for manual-clock
// tests) and SimulatedPhoneBulkServer (a TLS 1.3 listener on 127.0.0.1 with the phone's identity, on
// a thread of its own, for end-to-end tests). Either way each accepted connection becomes a
// phone-side BulkChannel, kept in PhoneBulkEndpoints by purpose.

#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraTransport/BulkChannel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::test {

/// Reads the bulk attach frame at the front of a phone-side connection. Gives the attach and a stream
/// that first yields whatever was read beyond the frame, then the rest of the connection.
Awaitable<std::pair<VLBulkAttach, std::shared_ptr<ByteStream>>>
acceptBulkAttach(std::shared_ptr<ByteStream> stream);

/// The phone's bulk channels, newest last; one that has ended is let go of once a newer one of its
/// purpose arrives. Thread-safe.
class PhoneBulkEndpoints {
public:
    void add(VLBulkAttach attach, std::shared_ptr<BulkChannel> channel);
    /// The newest channel of the purpose; null when there is none.
    std::shared_ptr<BulkChannel> channel(VLBulkAttach::Purpose purpose) const;
    /// How many connections of the purpose were accepted.
    std::size_t count(VLBulkAttach::Purpose purpose) const;
    /// Waits (from a thread that is not running the phone) until more than `after` connections of the
    /// purpose were accepted; the newest, or null after `limit`.
    std::shared_ptr<BulkChannel> waitFor(VLBulkAttach::Purpose purpose, std::size_t after = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    /// Closes every channel.
    void closeAll();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<VLBulkAttach, std::shared_ptr<BulkChannel>>> channels_;
    std::map<int, std::size_t> accepted_; // by purpose
};

/// The computer's bulk dialer into memory. The phone's side of each connection runs on `executor`.
class MemoryBulkDialer final : public Dialer {
public:
    explicit MemoryBulkDialer(Executor executor) : executor_(executor), tasks_(executor) {}
    ~MemoryBulkDialer() override;

    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) override;

    PhoneBulkEndpoints endpoints;
    /// Dials fail with TransportError::connectFailed.
    bool refuse = false;
    std::size_t dials = 0;

private:
    Executor executor_;
    TaskGroup tasks_;
    std::vector<std::shared_ptr<ByteStream>> phoneEnds_;
};

/// Bulk connections over TLS on 127.0.0.1, served with the phone's identity (the computer pins it).
/// Its own thread runs the phone's side; construction starts listening on an ephemeral port.
class SimulatedPhoneBulkServer {
public:
    explicit SimulatedPhoneBulkServer(const DeviceIdentity& identity);
    ~SimulatedPhoneBulkServer();
    SimulatedPhoneBulkServer(const SimulatedPhoneBulkServer&) = delete;
    SimulatedPhoneBulkServer& operator=(const SimulatedPhoneBulkServer&) = delete;

    std::uint16_t port() const;
    PhoneBulkEndpoints& endpoints();
    /// The executor of the server's thread (the phone-side channels live there).
    Executor executor() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::test
