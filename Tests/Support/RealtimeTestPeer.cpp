/*
 * Plays the phone's end of the realtime path over one of two carriers, a UDP socket or a
 * multiplexer, chosen by whether a mux is set. Sealing and opening are the same for both; only the
 * raw send and receive steps branch. On UDP the peer learns the computer's address from the
 * datagrams it receives, so it must receive one before it can send. On the mux a handler fills a
 * locked queue that the receiving call waits on.
 */
#include "RealtimeTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace velmora::test {

// Fixed inputs give the same keys on each call, so both ends of a test can derive them separately
// and still match.
RealtimeKeys testRealtimeKeys() {
    return RealtimeKeys::derive(toBytes("test realtime secret"), Bytes(32, 0x11), Bytes(32, 0x22));
}

Bytes testSessionToken() {
    return Bytes{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f};
}

// The key directions are the phone's: it opens with the Mac-to-phone key and seals with the
// phone-to-Mac key. A colon in the address selects IPv6. The port stays zero, so the kernel picks
// a free one.
RealtimeTestPeer::RealtimeTestPeer(const RealtimeKeys& keys, const std::string& address)
    : opener_(keys.macToPhone), sealer_(keys.phoneToMac) {
    sockaddr_storage local{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::invalid_argument(address);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::invalid_argument(address);
        length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("test peer: socket");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        ::close(fd_);
        throw std::runtime_error("test peer: bind " + address);
    }
    // getsockname reads this as the room available and writes back the length used, so it is reset
    // to the whole storage first.
    length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

RealtimeTestPeer::~RealtimeTestPeer() {
    if (fd_ >= 0) ::close(fd_);
}

void RealtimeTestPeer::useMux(std::shared_ptr<DatagramMux> mux) {
    // The old mux must stop delivering to this peer before another takes its place.
    if (mux_) mux_->setDatagramHandler(nullptr);
    mux_ = std::move(mux);
    // A new inbox for each mux keeps datagrams left over from the previous one from being read as
    // new.
    muxInbox_ = mux_ ? std::make_shared<MuxInbox>() : nullptr;
    if (!mux_) return;
    mux_->setDatagramHandler([inbox = muxInbox_](ByteView datagram) {
        constexpr std::size_t kept = 4'096; // a test that stops reading loses the newest
        std::lock_guard lock(inbox->mutex);
        if (inbox->datagrams.size() >= kept) return;
        inbox->datagrams.emplace_back(datagram.begin(), datagram.end());
        inbox->arrived.notify_all();
    });
}

std::optional<Bytes> RealtimeTestPeer::receiveRaw(std::chrono::milliseconds timeout) {
    // The socket is not read while a mux is set, and the remembered UDP address stays as it was.
    if (muxInbox_) {
        std::unique_lock lock(muxInbox_->mutex);
        if (!muxInbox_->arrived.wait_for(lock, timeout, [&] { return !muxInbox_->datagrams.empty(); }))
            return std::nullopt;
        auto datagram = std::move(muxInbox_->datagrams.front());
        muxInbox_->datagrams.pop_front();
        return datagram;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::array<std::uint8_t, 65'536> buffer{};
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const auto n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return std::nullopt;
    computer_ = from;
    computerLength_ = fromLength;
    return Bytes(buffer.begin(), buffer.begin() + n);
}

std::optional<OpenResult> RealtimeTestPeer::receive(std::chrono::milliseconds timeout) {
    auto datagram = receiveRaw(timeout);
    // Nothing is returned only when no datagram came; otherwise the opener's result is passed on
    // as it is.
    if (!datagram) return std::nullopt;
    return opener_.open(*datagram);
}

Bytes RealtimeTestPeer::seal(RtType type, ByteView payload, RtStream stream) {
    // Sealing takes a counter even if the datagram is never sent. To repeat a datagram, send the
    // same bytes again through `sendRaw`.
    return sealer_.seal(type, counter_.next(), payload, stream);
}

void RealtimeTestPeer::sendRaw(ByteView datagram) {
    if (mux_) {
        mux_->sendDatagram(datagram);
        return;
    }
    // A zero length means that no UDP datagram has set the computer's address yet.
    if (computerLength_ == 0)
        throw std::logic_error("test peer: no datagram received yet, so no address to answer");
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&computer_),
             computerLength_);
}

Bytes RealtimeTestPeer::sendSealed(RtType type, ByteView payload, RtStream stream) {
    auto datagram = seal(type, payload, stream);
    sendRaw(datagram);
    return datagram;
}

} // namespace velmora::test
