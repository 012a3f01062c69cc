#include "VelmoraTransport/SocketDatagramPath.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velmora {

// The readiness source of a started path. It lives on the queue: every member other than
// `cancelled` is touched only there. From the moment it exists it owns the descriptor and closes it
// exactly once: through `closeOnQueue`, or when it is destroyed without that having run.
struct SocketDatagramPath::Source : std::enable_shared_from_this<Source> {
    Source(const Executor& queue, int socket, Receive onDatagram, RedactingLogger logger)
        : executor(queue), descriptor(queue), fd(socket), receive(std::move(onDatagram)),
          buffer(new std::uint8_t[batchSize * slotSize]()), log(std::move(logger)) {
        // The batch's headers point at their slots once and for all; each receive only resets the
        // lengths the kernel overwrote.
        for (std::size_t i = 0; i < batchSize; ++i) {
            slots[i] = {buffer.get() + i * slotSize, slotSize};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &slots[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }

    ~Source() {
        // An assigned descriptor closes itself; otherwise the descriptor is still ours to close.
        if (!assigned && !fdClosed) ::close(fd);
    }

    void begin() {
        if (fdClosed) return;
        boost::system::error_code error;
        descriptor.assign(fd, error);
        if (error) {
            fdClosed = true;
            ::close(fd);
            return;
        }
        assigned = true;
        arm();
    }

    void arm() {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (!error) self->drain();
                              });
    }

    // Reads until the socket would block, up to `batchSize` datagrams per system call. An empty
    // datagram is consumed and not delivered, and the drain goes on past it, so the datagrams queued
    // behind it are never left waiting for a later arrival. A datagram longer than a slot arrives cut
    // to the slot, still longer than any realtime datagram, and is refused as before. (Each wait also
    // re-arms the descriptor, which reports data already queued: the readiness is level-triggered.)
    void drain() {
        int transientErrors = 0;
        while (!cancelled.load(std::memory_order_relaxed)) {
            const int n = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(batchSize), 0, nullptr);
            if (n > 0) {
                for (int i = 0; i < n && !cancelled.load(std::memory_order_relaxed); ++i) {
                    const auto length =
                        std::min<std::size_t>(headers[static_cast<std::size_t>(i)].msg_len, slotSize);
                    if (length == 0) continue;
                    try {
                        receive(ByteView(buffer.get() + static_cast<std::size_t>(i) * slotSize, length));
                    } catch (...) {
                        // The receiver's failure loses that datagram only.
                        if (const auto count = failures.record())
                            logUnhandled(log, "realtime.receive_failed", LogField::count("failures", count));
                    }
                }
                // A short batch means the socket is empty: wait for readiness instead of asking again.
                if (static_cast<std::size_t>(n) < batchSize) break;
                continue;
            }
            // A connected socket reports an ICMP error once, on the next receive; what is queued
            // behind it is still there.
            if (n < 0 && (errno == EINTR || errno == ECONNREFUSED) && ++transientErrors < 8) continue;
            break;
        }
        if (!cancelled.load(std::memory_order_relaxed)) arm();
    }

    void closeOnQueue() {
        cancelled = true;
        if (fdClosed) return;
        fdClosed = true;
        if (assigned) {
            boost::system::error_code ignored;
            descriptor.close(ignored);
        } else {
            ::close(fd);
        }
    }

    Executor executor;
    asio::posix::stream_descriptor descriptor;
    const int fd;
    bool assigned = false;
    bool fdClosed = false;
    std::atomic<bool> cancelled{false};
    Receive receive;
    std::unique_ptr<std::uint8_t[]> buffer; // the batch's slots, allocated once, reused for every receive
    std::array<iovec, batchSize> slots{};
    std::array<mmsghdr, batchSize> headers{};
    const RedactingLogger log;
    RepeatedFailure failures;
};

std::shared_ptr<SocketDatagramPath> SocketDatagramPath::make(const std::string& host, std::uint16_t port,
                                                             RedactingLogger log) {
    if (port == 0 || host.empty()) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const auto portText = std::to_string(port);
    if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (found) ::freeaddrinfo(found);
        return nullptr;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

    // Only the first address is tried.
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) return nullptr;
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        return nullptr;
    }
    const int tc = trafficClass;
    if (found->ai_family == AF_INET6)
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tc, sizeof tc);
    else
        (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tc, sizeof tc);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::shared_ptr<SocketDatagramPath>(new SocketDatagramPath(fd, std::move(log)));
}

SocketDatagramPath::~SocketDatagramPath() {
    cancel();
}

void SocketDatagramPath::start(const Executor& queue, Receive receive) {
    auto source = std::make_shared<Source>(queue, fd_, std::move(receive), log_);
    std::lock_guard lock(lock_);
    if (closed_ || source_) {
        // Never started: the new source does not own the descriptor.
        source->fdClosed = true;
        return;
    }
    source_ = source;
    // Posted under the lock, so that a racing cancel's close is queued after it.
    asio::post(queue, [source] { source->begin(); });
}

void SocketDatagramPath::send(ByteView datagram) {
    std::lock_guard lock(lock_);
    if (closed_) return;
    // Refusals (a full buffer, an ICMP error reported on the connected socket) lose the datagram.
    (void)::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

void SocketDatagramPath::cancel() {
    std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
    if (auto source = std::move(source_)) {
        source->cancelled = true;
        asio::post(source->executor, [source] { source->closeOnQueue(); });
    } else {
        ::close(fd_);
    }
    fd_ = -1;
}

int SocketDatagramPath::nativeHandle() const {
    std::lock_guard lock(lock_);
    return fd_;
}

std::shared_ptr<RealtimeDatagramPath> PlatformDatagramPath::make(const std::optional<std::string>& host,
                                                                 std::uint16_t port, RedactingLogger log) {
    if (!host) return nullptr;
    return SocketDatagramPath::make(*host, port, std::move(log));
}

} // namespace velmora
