#pragma once

#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/MuxFraming.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/DatagramMux.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

struct MuxConfig {
    /// How long `start` waits for the peer's HELLO; nothing means no limit.
    std::optional<Nanoseconds> helloTimeout = std::chrono::seconds(2);
    /// A PING goes out when nothing has been written for this long.
    Nanoseconds pingAfter = std::chrono::seconds(1);
    /// The multiplexer closes when nothing has been read for longer than this.
    Nanoseconds deadAfter = std::chrono::seconds(3);
    /// This side's receive window per channel, announced in the HELLO.
    std::uint32_t window = 262'144;
};

class MuxStream;

/// Any number of ordered, reliable byte-stream channels and a flow of unreliable datagrams over one
/// byte stream (a USB connection to the phone). The computer (`mac`) opens channels, the phone
/// accepts them. A HELLO exchange comes first; control frames and datagrams always go ahead of
/// channel data, channels take turns one frame at a time, pings keep the link alive and a silent
/// peer closes it.
///
/// A plain object with one mutex, which also guards every field of its channels; it is never held
/// across a suspension, a link operation or a callback. Four tasks run on the executor: the reader,
/// the writer, the hello timer and (after the hello) the liveness loop; they hold the multiplexer
/// until `close`, which every failure leads to. Whatever the peer sends that breaks the protocol (a
/// bad HELLO, an OPEN to the computer, a channel opened twice, data beyond credit, credit beyond
/// 2^32 - 1, an undecodable frame) closes the multiplexer and every channel, logging one line; it
/// never reaches a caller. What the peer can make it hold is bounded: one frame in the decoder, one
/// window of unread bytes per channel, one queued PONG per PING read (the writer drains them first).
///
/// Its datagrams are the realtime client's USB route (as a `DatagramMux`): the realtime client
/// installs the datagram handler and sends its sealed datagrams with `sendDatagram`.
class UsbMux final : public DatagramMux, public std::enable_shared_from_this<UsbMux> {
public:
    /// The most datagrams waiting to be written; newer ones are dropped.
    static constexpr int maxQueuedDatagrams = 1'024;

    /// Builds the multiplexer; it starts no task and touches no link. `clock` and `sleeper` must
    /// outlive it.
    static std::shared_ptr<UsbMux> create(const Executor& executor, std::shared_ptr<ByteStream> link,
                                          MuxRole role, const DeviceClock& clock, Sleeper& sleeper,
                                          MuxConfig config, RedactingLogger log);

    /// Exchanges HELLOs; false (the multiplexer then closed) on a bad HELLO, the hello time-out or
    /// the link ending. Called once, before anything else.
    Awaitable<bool> start();
    /// Mac role: a new channel. Fails with TransportError::closed on a closed multiplexer, and when
    /// every channel number is in use.
    std::shared_ptr<MuxStream> open();
    /// Phone role: the next channel the peer opened; nothing once the multiplexer has closed (channels
    /// not taken by then are dropped). One caller at a time.
    Awaitable<std::optional<std::shared_ptr<MuxStream>>> accept();
    /// Queues one datagram of 1 to 1,232 bytes (copied); drops it silently when it cannot be sent (too
    /// large, empty, the multiplexer closed, or `maxQueuedDatagrams` already waiting).
    void sendDatagram(ByteView bytes) override;
    /// Receives every datagram from now on, on the reader task (the bytes are valid during the call).
    void setDatagramHandler(DatagramHandler handler) override;
    /// Runs `handler` once when the multiplexer closes (at once, when it has closed already).
    void onClose(std::function<void()> handler);
    bool isClosed() const;
    /// Idempotent: closes the link and every channel; queued frames are not sent.
    void close();

    /// The initial window of the peer's HELLO (for tests).
    std::uint32_t peerWindow() const;

    UsbMux(const Executor& executor, std::shared_ptr<ByteStream> link, MuxRole role, const DeviceClock& clock,
           Sleeper& sleeper, MuxConfig config, RedactingLogger log);
    ~UsbMux() override;

private:
    friend class MuxStream;

    Nanoseconds now() const;
    void enqueueUrgent(std::optional<Bytes> frame);
    void wakeWriter() { wake_.fire(); }
    void resolveHelloLocked(bool ok);
    std::optional<Bytes> nextFrameLocked();
    void handle(MuxFrame frame);
    Awaitable<void> readLoop();
    Awaitable<void> writeLoop();
    Awaitable<void> livenessLoop();
    void forgetLocked(std::uint16_t channel) { streams_.erase(channel); }

    const Executor executor_;
    const std::shared_ptr<ByteStream> link_;
    const MuxRole role_;
    const DeviceClock& clock_;
    Sleeper& sleeper_;
    const MuxConfig config_;
    const RedactingLogger log_;
    const std::uint64_t createdAt_;

    mutable std::mutex lock_;
    std::map<std::uint16_t, std::shared_ptr<MuxStream>> streams_;
    std::uint16_t nextChannel_ = 1;
    std::uint32_t peerWindow_ = 0;
    std::deque<Bytes> urgent_;
    int urgentDatagrams_ = 0;
    // The one PONG waiting for the writer: while writes are stalled, a newer PING's answer takes the
    // place of the older one, so a peer that keeps pinging cannot grow the queue.
    std::optional<Bytes> pong_;
    std::deque<std::shared_ptr<MuxStream>> ready_;
    std::optional<bool> helloResult_;
    Promise<bool> hello_;
    bool closed_ = false;
    Nanoseconds lastSend_{};
    Nanoseconds lastRecv_{};
    DatagramHandler datagramHandler_;
    std::vector<std::function<void()>> closeHandlers_;
    std::vector<Task> tasks_;
    AsyncSignal wake_;
    // Held weakly until taken: a channel holds its multiplexer, and one nobody took must not keep it
    // alive (the channels map holds it while it is open).
    std::optional<AsyncStream<std::weak_ptr<MuxStream>>> accepted_;
    std::optional<AsyncStream<std::weak_ptr<MuxStream>>::Continuation> acceptedCont_;
};

/// One channel of a USB multiplexer as a byte stream, with credit-based flow control: this side
/// sends only what the peer granted, and grants more as its own reader consumes (in batches of half
/// the window), so one slow reader never makes either side buffer more than a window. A write
/// queues at most four frames of 16 KiB before it waits for the multiplexer's writer. Every field
/// is guarded by the multiplexer's mutex.
class MuxStream final : public ByteStream, public std::enable_shared_from_this<MuxStream> {
public:
    MuxStream(std::uint16_t channel, std::shared_ptr<UsbMux> mux, std::uint32_t sendCredit);

    std::uint16_t channel() const { return channel_; }

    /// The next payload as one DATA frame carried it; nothing once the channel has ended and its
    /// buffered data was read.
    Awaitable<std::optional<Bytes>> read() override;
    /// Queues all of `bytes` as DATA frames within the credit; fails with TransportError::closed
    /// once the channel or the multiplexer is closed.
    Awaitable<void> write(Bytes bytes) override;
    /// Closes this side; a CLOSE follows the data already queued.
    void close() override;
    std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }

private:
    friend class UsbMux;

    // With the multiplexer's mutex held.
    void receivedLocked(Bytes bytes);
    void creditedLocked(std::uint32_t increment);
    void peerClosedLocked();
    void enqueueLocked(Bytes frame);
    Bytes takeFrameLocked();
    void resumeSpaceLocked();

    const std::uint16_t channel_;
    const std::shared_ptr<UsbMux> mux_;
    std::uint32_t sendCredit_;
    std::deque<Bytes> pending_;
    bool queued_ = false;
    bool localClosed_ = false;
    bool peerGone_ = false;
    std::uint32_t recvBudget_;
    std::uint32_t consumedSinceGrant_ = 0;
    std::deque<Bytes> inbox_;
    std::optional<Promise<void>> readerWaiting_;
    std::vector<Promise<void>> spaceWaiters_;
    bool writing_ = false;
    std::deque<Promise<void>> writerQueue_;
};

} // namespace velmora
