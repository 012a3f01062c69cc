#include "VelmoraLinux/SocketBroadcastProbe.h"

#include "VelmoraLinux/BroadcastTargets.h"
#include "VelmoraProtocol/DiscoveryDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora {

class SocketBroadcastProbe::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(RedactingLogger log) : log_(std::move(log)) {}

    void send(ByteView datagram) {
        const auto targets = BroadcastTargets::select(BroadcastTargets::current());
        std::size_t sent = 0;
        std::set<std::uint32_t> keep;
        for (const auto& target : targets)
            keep.insert(target.index);
        {
            // One holding of the lock covers finding or opening each socket and sending on it: two
            // overlapping sends never open two sockets for one interface, and a socket is never closed
            // while a send is using it.
            std::lock_guard lock(mutex_);
            for (const auto& target : targets) {
                if (!target.address) continue;
                const int fd = socketLocked(target.index, *target.address);
                if (fd < 0) continue;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                if (inet_pton(AF_INET, target.broadcast.c_str(), &to.sin_addr) != 1) continue;
                const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0,
                                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
                if (n >= 0 && static_cast<std::size_t>(n) == datagram.size()) ++sent;
            }
            closeLocked(keep);
        }
        wake();
        log_.info("discovery.query", LogField::count("interfaces", targets.size()),
                  LogField::count("sent", sent));
    }

    AsyncStream<ProbeReply> replies() {
        auto [stream, continuation] = AsyncStream<ProbeReply>::make(Buffering::keepOldest(maxQueuedReplies));
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                continuation.finish();
                return std::move(stream);
            }
            id = nextListener_++;
            listeners_.emplace(id, continuation);
        }
        std::weak_ptr<Core> weak = weak_from_this();
        continuation.onTermination([weak, id](StreamTermination) {
            if (auto core = weak.lock()) {
                std::lock_guard lock(core->mutex_);
                core->listeners_.erase(id);
            }
        });
        return std::move(stream);
    }

    std::size_t openSockets() const {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }

    void closeAll() {
        {
            std::lock_guard lock(mutex_);
            closeLocked({});
        }
        wake();
    }

    void shutdown() {
        std::vector<AsyncStream<ProbeReply>::Continuation> listeners;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& [id, continuation] : listeners_)
                listeners.push_back(continuation);
            listeners_.clear();
        }
        wake();
        if (reader_.joinable()) reader_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& [index, fd] : sockets_)
                ::close(fd);
            sockets_.clear();
            for (int fd : closing_)
                ::close(fd);
            closing_.clear();
            if (wakeFd_ >= 0) ::close(wakeFd_);
            wakeFd_ = -1;
        }
        for (auto& continuation : listeners)
            continuation.finish();
    }

private:
    // The socket of an interface, opened and bound to `address` on first use; -1 when that fails.
    // An interface keeps its socket while it stays selected, even when its address changes.
    int socketLocked(std::uint32_t index, const std::string& address) {
        if (auto found = sockets_.find(index); found != sockets_.end()) return found->second;
        if (stopped_ || !startReaderLocked()) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = 0;
        if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return -1;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
        sockets_.emplace(index, fd);
        return fd;
    }

    // Takes the sockets of interfaces no longer selected out of use; the reading thread closes them.
    void closeLocked(const std::set<std::uint32_t>& keep) {
        for (auto it = sockets_.begin(); it != sockets_.end();) {
            if (keep.contains(it->first)) {
                ++it;
            } else {
                closing_.push_back(it->second);
                it = sockets_.erase(it);
            }
        }
    }

    bool startReaderLocked() {
        if (reader_.joinable()) return true;
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) return false;
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    void wake() {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            fd = wakeFd_;
        }
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
        }
    }

    // The reading thread: waits for any socket to become readable and reads one datagram from it per
    // readiness event. Sockets taken out of use are closed here, between waits, so a descriptor is never
    // closed while the thread may still wait on it.
    void readLoop() {
        std::vector<pollfd> fds;
        for (;;) {
            std::vector<int> toClose;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                toClose.swap(closing_);
                fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
                for (const auto& [index, fd] : sockets_)
                    fds.push_back(pollfd{fd, POLLIN, 0});
            }
            for (int fd : toClose)
                ::close(fd);
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto drained = ::read(fds[0].fd, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLERR)) != 0) receive(fds[i].fd);
            }
        }
    }

    // Anyone on the network can send to these sockets, so a datagram costs nothing but a look at its
    // header until it has the shape of a discovery reply: it is read onto the stack (its true length
    // with it), and one that cannot be a reply is dropped there, without an allocation or a line.
    void receive(int fd) {
        std::array<std::uint8_t, readBufferBytes> buffer;
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) return;
        const auto length = std::min(static_cast<std::size_t>(n), buffer.size());
        if (static_cast<std::size_t>(n) != length ||
            !DiscoveryCodec::mayBeReply(ByteView(buffer.data(), length)))
            return;
        auto host = BroadcastTargets::ipv4(reinterpret_cast<const sockaddr*>(&from));
        if (!host) return;
        ProbeReply reply{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)),
                         std::move(*host)};
        std::vector<AsyncStream<ProbeReply>::Continuation> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners.reserve(listeners_.size());
            for (const auto& [id, continuation] : listeners_)
                listeners.push_back(continuation);
        }
        for (const auto& continuation : listeners)
            continuation.yield(reply);
    }

    RedactingLogger log_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, int> sockets_;
    std::vector<int> closing_;
    std::map<std::uint64_t, AsyncStream<ProbeReply>::Continuation> listeners_;
    std::uint64_t nextListener_ = 0;
    int wakeFd_ = -1;
    std::thread reader_;
    bool stopped_ = false;
};

SocketBroadcastProbe::SocketBroadcastProbe(RedactingLogger log)
    : core_(std::make_shared<Core>(std::move(log))) {}

SocketBroadcastProbe::~SocketBroadcastProbe() {
    core_->shutdown();
}

Awaitable<void> SocketBroadcastProbe::send(Bytes datagram) {
    core_->send(datagram);
    co_return;
}

AsyncStream<ProbeReply> SocketBroadcastProbe::replies() {
    return core_->replies();
}

void SocketBroadcastProbe::closeSockets() {
    core_->closeAll();
}

std::size_t SocketBroadcastProbe::openSockets() const {
    return core_->openSockets();
}

} // namespace velmora
