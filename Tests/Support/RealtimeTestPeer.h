#pragma once

// The phone's end of the realtime path for tests: a UDP socket on a loopback address that opens what
// the computer sends with the computer-to-phone key and seals its own datagrams with the
// phone-to-computer key, as the phone does.

#include "Support/WaitUntil.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"
#include "VelmoraTransport/DatagramMux.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace velmora::test {

/// Realtime keys and a session token for a test session (derived from fixed inputs).
RealtimeKeys testRealtimeKeys();
Bytes testSessionToken();

class RealtimeTestPeer {
public:
    /// Binds a UDP socket to `address` ("127.0.0.1" or "::1") on a free port.
    explicit RealtimeTestPeer(const RealtimeKeys& keys, const std::string& address = "127.0.0.1");
    ~RealtimeTestPeer();
    RealtimeTestPeer(const RealtimeTestPeer&) = delete;
    RealtimeTestPeer& operator=(const RealtimeTestPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int nativeHandle() const { return fd_; }

    /// From now on the phone's datagrams travel over `mux` (the phone's end of a USB multiplexer, its
    /// handler taken over): what arrives there is what `receiveRaw` and `receive` give, and `sendRaw`
    /// and `sendSealed` send there. Null goes back to the UDP socket.
    void useMux(std::shared_ptr<DatagramMux> mux);

    /// The next datagram to arrive within `timeout`, as received; its sender becomes the address that
    /// `sendRaw` and `sendSealed` answer to.
    std::optional<Bytes> receiveRaw(std::chrono::milliseconds timeout);
    /// The next datagram, opened; nothing when none arrived in time.
    std::optional<OpenResult> receive(std::chrono::milliseconds timeout);
    /// Opens a datagram that reached the phone some other way (the multiplexer).
    OpenResult open(ByteView datagram) { return opener_.open(datagram); }
    const OpenStats& openStats() const { return opener_.stats(); }

    /// Seals a datagram as the phone would, with the phone's next counter.
    Bytes seal(RtType type, ByteView payload, RtStream stream = RtStream::mirror);
    /// Sends raw bytes to the computer (the sender of the last datagram received).
    void sendRaw(ByteView datagram);
    /// Seals and sends; returns the datagram, so that a test can send it again.
    Bytes sendSealed(RtType type, ByteView payload, RtStream stream = RtStream::mirror);

private:
    // Datagrams taken from the multiplexer, shared with its handler (which may outlive the peer).
    struct MuxInbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Bytes> datagrams;
    };

    int fd_ = -1;
    std::shared_ptr<DatagramMux> mux_;
    std::shared_ptr<MuxInbox> muxInbox_;
    std::uint16_t port_ = 0;
    sockaddr_storage computer_{};
    socklen_t computerLength_ = 0;
    RealtimeOpener opener_;
    RealtimeSealer sealer_;
    RealtimeCounter counter_;
};

} // namespace velmora::test
