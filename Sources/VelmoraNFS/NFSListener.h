#pragma once

// The TCP side of an `NFSServer`: one listening socket on a loopback address, one task per
// connection, RPC record marking on each. NFS and MOUNT share the port.
//
// Trust and bounds: the server believes whatever uid a client claims, so only loopback addresses
// are accepted. A connection holds at most one record being assembled (`maxRecord` bytes, never
// allocated from an announced length) and runs one call at a time; a record above the bound, or a
// call the server drops, closes that connection only. At most `maxConnections` are served at once;
// more are closed as they arrive. So that a few clients that connect and then send nothing, or half a
// record, cannot hold every place: a record must arrive whole within `recordDeadline` of its first
// byte, and a connection with no record under way is closed after `idleLimit` without a byte (NFS
// clients connect again when they need to). A connection's mount, if it made one, ends with it.
//
// Threads: `start` and `stop` from any one task at a time; the connection tasks run on their own
// strands of the executor. The owner calls `stop` (which cancels and awaits every task) before it
// lets go of the listener.

#include "VelmoraCore/Async.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraNFS/NFSServer.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora {

class NFSListener {
public:
    struct Options {
        std::size_t maxRecord = NFSServer::maxRecordBytes;
        std::size_t maxConnections = 16;
        /// Bytes taken from the socket per read.
        std::size_t readSize = 256 * 1024;
        /// How long a record may take to arrive, from its first byte to its last: a 1 MiB WRITE takes
        /// milliseconds on loopback, so this only ends senders that stopped half-way.
        Nanoseconds recordDeadline = std::chrono::seconds(30);
        /// How long a connection with no record under way may stay silent.
        Nanoseconds idleLimit = std::chrono::minutes(2);
        /// The waits for those limits, and the clock a record's deadline is read on; null: the
        /// system's.
        Sleeper* sleeper = nullptr;
        const DeviceClock* clock = nullptr;
    };

    NFSListener(Executor executor, std::shared_ptr<NFSServer> server, RedactingLogger log, Options options);
    NFSListener(Executor executor, std::shared_ptr<NFSServer> server, RedactingLogger log)
        : NFSListener(std::move(executor), std::move(server), std::move(log), Options{}) {}
    ~NFSListener();
    NFSListener(const NFSListener&) = delete;
    NFSListener& operator=(const NFSListener&) = delete;

    /// Listens on `address` (numeric, loopback only: "127.0.0.1" or "::1") and `port` (0 picks a
    /// free one); returns the port. Throws std::invalid_argument for any other address, and
    /// boost::system::system_error when the socket cannot be bound. Once only.
    std::uint16_t start(std::string_view address, std::uint16_t port = 0);

    /// Stops accepting, closes every connection and waits until all their tasks have ended.
    Awaitable<void> stop();

    std::uint16_t port() const { return port_; }
    /// Connections being served now.
    std::size_t connections() const { return connections_.load(); }

private:
    Awaitable<void> acceptLoop();
    Awaitable<void> serve(asio::ip::tcp::socket socket);

    Executor executor_;
    std::shared_ptr<NFSServer> server_;
    RedactingLogger log_;
    Options options_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    Task accepting_;
    TaskGroup connectionTasks_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> nextConnection_{1};
};

} // namespace velmora
