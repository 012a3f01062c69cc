#pragma once

// The phone's end of a control stream, scripted by a test: it reads the computer's envelopes (its
// own framing and decoding, independent of the envelope connection under test), answers them as
// the script says (a reply, an error reply, nothing, later, or by dropping the connection), answers
// pings, and sends requests and notices of its own.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/SerialWriter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::test {

/// What the phone does with one envelope it received.
class PhoneAction {
public:
    enum class Kind { reply, ignore, closeStream };

    /// Sends `reply` (its body as given) with `reply_to` set to the received envelope's id.
    static PhoneAction reply(VLEnvelope reply);
    /// Sends an error reply with this code, detail and holder name.
    static PhoneAction replyError(VLErrorCode code, std::string detail, std::string holderName = {});
    /// Sends nothing.
    static PhoneAction ignore();
    /// Drops the connection (closes the phone's end of the stream).
    static PhoneAction closeStream();

    /// The same action, carried out `delay` later on the phone's clock.
    PhoneAction after(Nanoseconds delay) const;

    Kind kind = Kind::ignore;
    VLEnvelope envelope;
    Nanoseconds delay{0};
};

class SimulatedPhone : public std::enable_shared_from_this<SimulatedPhone> {
public:
    using Script = std::function<PhoneAction(const VLEnvelope& received)>;

    /// The phone on `stream` (the far end of the computer's stream). `clock` times delayed actions.
    static std::shared_ptr<SimulatedPhone> create(const Executor& executor,
                                                  std::shared_ptr<ByteStream> stream, Sleeper& clock);
    SimulatedPhone(const Executor& executor, std::shared_ptr<ByteStream> stream, Sleeper& clock);
    ~SimulatedPhone();

    /// Starts reading. Scripts set before and after take effect for the envelopes that follow.
    void start();
    /// Cancels the reader and every delayed action; the stream stays as it is.
    void stop();
    /// Closes the phone's end of the stream.
    void close();

    /// How the phone answers envelopes with this body case (replacing an earlier script). Envelopes
    /// without a script, and replies to the computer's own requests that nobody awaits, are only
    /// recorded.
    void on(VLEnvelope::BodyCase bodyCase, Script script);
    /// Whether pings are answered with a pong carrying the ping's `t_us` (the default).
    void answerPings(bool answer);
    /// Whether envelopes received are kept for `received` and `nextReceived` (the default). A phone
    /// that only answers, as a benchmark's does, keeps nothing and sends each reply that is due at
    /// once from its reader, as a bare server would: set before `start`.
    void keepReceived(bool keep);

    /// Sends `envelope` with the phone's next id (1, 2, …), keeping its `reply_to` and body; gives the
    /// id used.
    Awaitable<std::uint64_t> send(VLEnvelope envelope);
    /// Writes raw bytes (hand-made frames, garbage) to the stream.
    Awaitable<void> sendBytes(Bytes bytes);
    /// Sends `envelope` as a request and waits for the computer's reply (no time limit of its own).
    Awaitable<VLEnvelope> request(VLEnvelope envelope);

    /// Every envelope received so far, in order.
    std::vector<VLEnvelope> received() const;
    std::size_t receivedCount() const;
    /// The next received envelope, in order, each once (nothing after the stream ended).
    Awaitable<std::optional<VLEnvelope>> nextReceived();
    /// True once the computer's side of the stream has ended (or failed).
    bool streamEnded() const { return ended_.load(); }

    /// True when the computer sent bytes that are not a valid frame of an envelope.
    bool receivedMalformed() const { return malformed_.load(); }

private:
    using ReceivedStream = std::pair<AsyncStream<VLEnvelope>, AsyncStream<VLEnvelope>::Continuation>;
    SimulatedPhone(const Executor& executor, std::shared_ptr<ByteStream> stream, Sleeper& clock,
                   ReceivedStream received);

    Awaitable<void> readLoop();
    // What the phone does with `envelope`: replies due at once come back for the reader to send
    // when the phone keeps nothing; everything else is carried out here.
    std::optional<PhoneAction> handle(const VLEnvelope& envelope);
    void perform(const VLEnvelope& received, PhoneAction action);
    void spawn(std::function<Awaitable<void>()> body);

    Executor executor_;
    std::shared_ptr<ByteStream> stream_;
    Sleeper& clock_;
    std::shared_ptr<SerialWriter> writer_;
    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<bool> ended_{false};
    std::atomic<bool> malformed_{false};
    std::atomic<bool> answerPings_{true};
    bool keepReceived_ = true;

    mutable std::mutex mutex_;
    std::map<int, Script> scripts_;
    std::vector<VLEnvelope> received_;
    std::unordered_map<std::uint64_t, Promise<VLEnvelope>> awaitingReplies_;
    AsyncStream<VLEnvelope> receivedStream_;
    AsyncStream<VLEnvelope>::Continuation receivedFeed_;
    Task reader_;
    TaskGroup actions_;
};

} // namespace velmora::test
