#pragma once

// The phone as the computer reaches it over the network: a TLS 1.3 server on 127.0.0.1 with the
// phone's own P-256 identity, which asks for the computer's certificate and records its fingerprint,
// and serves every accepted connection with a SimulatedPhone (control frames and envelopes).
//
// The server runs on a thread of its own with real time, so tests drive the computer's side however
// they like (a ManualClock harness or a thread pool) and script the phone from the test thread.
// Every method may be called from any thread but the server's own (not from inside a script); waits
// are bounded. Phones handed out by phone() must be released before the server.
//
//     SimulatedPhoneServer phone;                       // listening on an ephemeral port
//     phone.answerHello(HelloAnswer::busy);             // how the next Hellos are answered
//     ... dial 127.0.0.1:phone.port() pinned to phone.fingerprint(), send a Hello ...
//     auto hello = phone.waitForEnvelope(VLEnvelope::kHello);
//     phone.sendClockSyncRequest(1234);                 // to the newest connection
//     phone.sendBye(VLBye::SWITCHED);
//     phone.restart();                                  // drop everyone, listen again on the same port
//
// The Hello is answered from the current settings: a HelloAck (`helloAck()`, with session token,
// realtime secret, ports and addresses), Busy with `busyName()`, an error reply "version unsupported",
// silence, or closing the connection. Everything else is recorded; scripts set with `on` answer other
// envelope kinds on every connection, and pings are answered with pongs.

#include "Support/SimulatedPhone.h"

#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraProtocol/Envelope.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

/// How the phone answers the computer's Hello.
enum class HelloAnswer {
    ack,                ///< a HelloAck built from `helloAck()`
    busy,               ///< Busy naming the computer the phone serves (`busyName()`)
    versionUnsupported, ///< an error reply with code VERSION_UNSUPPORTED
    silence,            ///< no answer at all
    close,              ///< the phone closes the connection instead of answering
};

class SimulatedPhoneServer {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds defaultWait{5000};

    struct Options {
        std::string name = "Simulated Phone";
        std::string model = "Simulator";
        /// Offer only TLS 1.2 (a phone the computer must refuse).
        bool tls12Only = false;
        /// Refuse the computer's certificate after recording it, as a phone that forgot the pairing
        /// does: with TLS 1.3 the computer sees its handshake succeed and then the connection close.
        bool rejectClientCertificate = false;
        /// Accept TCP connections but never answer the TLS handshake (bytes received are discarded).
        bool silentHandshake = false;
        /// Present a certificate whose key is Ed25519 rather than P-256 (a key no fingerprint names).
        bool ed25519Certificate = false;
        /// Speak link resumption: every connection first carries a link open and joins the resumable
        /// stream it names (a new stream gets its own SimulatedPhone, a known one resumes).
        bool linkResumption = false;
        /// Keep every envelope received (`received`, `waitForEnvelope`). A phone that only answers
        /// (a benchmark's) keeps nothing and answers from its reader at once, as lean as a bare server.
        bool keepReceived = true;
        /// Listen at once, on this port (0: an ephemeral one).
        bool startListening = true;
        std::uint16_t port = 0;
    };

    SimulatedPhoneServer();
    explicit SimulatedPhoneServer(Options options);
    ~SimulatedPhoneServer();
    SimulatedPhoneServer(const SimulatedPhoneServer&) = delete;
    SimulatedPhoneServer& operator=(const SimulatedPhoneServer&) = delete;

    // --- Listening -------------------------------------------------------------------------------

    /// Listens on 127.0.0.1 and `port` (0: the port used before, or an ephemeral one the first time).
    void start(std::uint16_t port = 0);
    /// Stops listening and closes every connection; returns once all are closed.
    void stop();
    /// stop(), then start() on the same port: the phone went away and came back.
    void restart();
    /// Closes every connection but keeps listening.
    void closeConnections();
    /// With `linkResumption`: breaks every link (TLS connection) but keeps the resumable streams,
    /// which the computer may resume on new links.
    void dropLinks();
    /// With `linkResumption`: the links accepted so far, of this kind.
    std::size_t linksAccepted(VLLinkKind kind) const;

    static constexpr const char* host = "127.0.0.1";
    std::uint16_t port() const;

    /// The phone's identity (P-256 key and certificate) and its fingerprint, to pin when dialling.
    /// With `ed25519Certificate` the certificate presented is another one, and no fingerprint names it.
    const DeviceIdentity& identity() const { return identity_; }
    Fingerprint fingerprint() const { return identity_.fingerprint(); }

    // --- Scripting ---------------------------------------------------------------------------------

    void answerHello(HelloAnswer answer);
    /// The acknowledgement sent for HelloAnswer::ack, its `reply_to` set to the Hello's id. By default:
    /// protocol 1; the phone's device info (deviceID of its fingerprint, name, model, kind PHONE,
    /// platform ANDROID); capabilities "peers.multi" and "clip.order"; 32-byte session nonce, session
    /// token and realtime secret drawn once per server; rt_port 0, bulk_port 0; addresses
    /// ["127.0.0.1"]; control_port the listening port.
    VLHelloAck helloAck() const;
    void setHelloAck(VLHelloAck ack);
    /// The computer name sent with HelloAnswer::busy (default "Other Desk").
    std::string busyName() const;
    void setBusyName(std::string name);

    /// Answers envelopes with this body case on every connection, present and future (replacing an
    /// earlier script for the case). The Hello's script is the server's own (see answerHello).
    void on(VLEnvelope::BodyCase bodyCase, SimulatedPhone::Script script);

    /// Receives the computer's bulk connections: the phone's end of each one, once its TLS handshake
    /// completed (the computer's attach frame is still to be read), on the server's thread, with the
    /// executor of that thread: the stream is read and written there only.
    using BulkHandler = std::function<void(std::shared_ptr<ByteStream> stream, Executor executor)>;
    /// Listens for bulk connections on a second port of 127.0.0.1 (closed with the others by stop and
    /// closeConnections) and gives the port; put it in the HelloAck's bulk_port.
    std::uint16_t listenForBulk(BulkHandler handler);

    // --- Talking to the computer (the newest connection) ----------------------------------------------

    /// The phone of the newest connection whose TLS handshake completed; null while there is none.
    std::shared_ptr<SimulatedPhone> phone() const;
    /// Waits until a connection beyond the first `count` completed handshakes exists, then gives its phone.
    std::shared_ptr<SimulatedPhone> waitForPhone(std::size_t count = 0, Milliseconds limit = defaultWait);

    /// Sends `envelope` (given the phone's next id) on the newest connection and waits until it is
    /// written; the id used, or nothing when there is no connection or the write failed.
    std::optional<std::uint64_t> send(VLEnvelope envelope, Milliseconds limit = defaultWait);
    std::optional<std::uint64_t> sendClockSyncRequest(std::uint64_t t0Us);
    std::optional<std::uint64_t> sendBye(VLBye::Reason reason);
    std::optional<std::uint64_t> sendUnpair();
    /// Writes raw bytes on the newest connection; true once all are written within `limit` (the write
    /// goes on in the background otherwise).
    bool sendBytes(Bytes bytes, Milliseconds limit = defaultWait);

    // --- Observing -----------------------------------------------------------------------------

    /// TCP connections accepted, TLS handshakes completed and failed, since the server was made.
    std::size_t connectionsAccepted() const;
    std::size_t handshakesCompleted() const;
    std::size_t handshakesFailed() const;
    /// With `silentHandshake`: bytes received (the computer's ClientHello) and connections the
    /// computer has closed.
    std::size_t silentBytesReceived() const;
    std::size_t silentConnectionsClosed() const;
    /// The fingerprint of the newest client certificate presented.
    std::optional<Fingerprint> clientFingerprint() const;
    /// Every envelope received on every connection, in order of arrival per connection. (The phone
    /// of a connection the computer has ended is let go of once a newer one completes its handshake;
    /// what it received stays here.)
    std::vector<VLEnvelope> received() const;
    /// The newest Hello received.
    std::optional<VLHello> lastHello() const;

    /// Waits until `condition` holds (checked at every change of the server's state and every 10 ms).
    bool waitUntil(const std::function<bool()>& condition, Milliseconds limit = defaultWait) const;
    /// Waits for an envelope with this body case received after the first `skip` of that case.
    std::optional<VLEnvelope> waitForEnvelope(VLEnvelope::BodyCase bodyCase, std::size_t skip = 0,
                                              Milliseconds limit = defaultWait) const;
    /// Waits for the computer's reply to the phone's envelope `id` on the newest connection.
    std::optional<VLEnvelope> waitForReply(std::uint64_t id, Milliseconds limit = defaultWait) const;

private:
    class Impl;
    const Options options_;
    const DeviceIdentity identity_;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::test
