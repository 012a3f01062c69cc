#pragma once

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraTransport/RealtimeDatagramPath.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

/// The UDP route of the realtime path: a non-blocking UDP socket connected to the phone's realtime
/// port, marked with traffic class 0x88 (DSCP AF41). A readiness event drains the socket into one
/// reused 65,536-byte buffer until it would block. The descriptor is closed exactly once, whether the
/// path is cancelled, never started or simply released.
class SocketDatagramPath final : public RealtimeDatagramPath {
public:
    static constexpr std::size_t bufferSize = 65'536;
    static constexpr int trafficClass = 0x88;

    /// A socket connected to the first address that `host` and `port` resolve to; nothing for port 0,
    /// a name that does not resolve, or a socket that cannot be created or connected. A receiver
    /// that throws loses that datagram; it is logged at a bounded rate ("realtime.receive_failed").
    static std::shared_ptr<SocketDatagramPath> make(const std::string& host, std::uint16_t port,
                                                    RedactingLogger log = RedactingLogger::none());

    ~SocketDatagramPath() override;
    SocketDatagramPath(const SocketDatagramPath&) = delete;
    SocketDatagramPath& operator=(const SocketDatagramPath&) = delete;

    void start(const Executor& queue, Receive receive) override;
    void send(ByteView datagram) override;
    void cancel() override;

    /// The socket, for inspection (its options, its local address); -1 once cancelled.
    int nativeHandle() const;

private:
    SocketDatagramPath(int fd, RedactingLogger log) : fd_(fd), log_(std::move(log)) {}

    struct Source;

    mutable std::mutex lock_;
    int fd_;
    const RedactingLogger log_;
    bool closed_ = false;
    std::shared_ptr<Source> source_; // set once started; it then owns the descriptor
};

/// Where the realtime client's UDP route comes from.
struct PlatformDatagramPath {
    /// A socket path to `host` and `port`, or nothing when the host is absent or the socket cannot
    /// be set up.
    static std::shared_ptr<RealtimeDatagramPath> make(const std::optional<std::string>& host,
                                                      std::uint16_t port,
                                                      RedactingLogger log = RedactingLogger::none());
};

} // namespace velmora
