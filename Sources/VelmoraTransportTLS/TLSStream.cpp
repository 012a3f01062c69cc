#include "VelmoraTransportTLS/TLSStream.h"

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Channel.h"
#include "VelmoraCore/SerialQueue.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/SPKI.h"
#include "VelmoraTransport/TransportError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <mutex>

namespace velmora {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

[[noreturn]] void throwLibraryError(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) throw boost::system::system_error(asio::error::invalid_argument, what);
    throw boost::system::system_error(error_code(static_cast<int>(code), asio::error::get_ssl_category()),
                                      what);
}

// The client configuration: TLS 1.3 only, our certificate and key, the peer's certificate required and
// judged only by the verification hook (no trust store, no host name), no server name, no ALPN.
ssl::context makeClientContext(const DeviceIdentity& identity) {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        throwLibraryError("protocol version");
    if (identity.nativeCertificate() == nullptr ||
        SSL_CTX_use_certificate(native, identity.nativeCertificate()) != 1)
        throwLibraryError("use_certificate");
    if (SSL_CTX_use_PrivateKey(native, identity.nativeKey()) != 1) throwLibraryError("use_private_key");
    if (SSL_CTX_check_private_key(native) != 1) throwLibraryError("check_private_key");
    // SSL objects copy the verify mode when they are made, so it is set before the stream exists.
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

// The DER bytes of a certificate; nothing when it cannot be encoded.
std::optional<Bytes> derOf(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != length) return std::nullopt;
    return der;
}

// The stable name of a socket or resolver error, for connectFailed's reason.
std::string errorName(const error_code& error) {
    namespace e = asio::error;
    struct Name {
        error_code code;
        const char* name;
    };
    const Name names[] = {
        {e::connection_refused, "connectionRefused"},
        {e::host_unreachable, "hostUnreachable"},
        {e::network_unreachable, "networkUnreachable"},
        {e::network_down, "networkDown"},
        {e::connection_reset, "connectionReset"},
        {e::connection_aborted, "connectionAborted"},
        {e::timed_out, "timedOut"},
        {e::access_denied, "accessDenied"},
        {e::address_family_not_supported, "addressFamilyNotSupported"},
        {e::address_in_use, "addressInUse"},
        {e::host_not_found, "hostNotFound"},
        {e::host_not_found_try_again, "hostNotFoundTryAgain"},
        {e::no_data, "noAddress"},
        {e::service_not_found, "serviceNotFound"},
        {e::no_recovery, "resolverFailed"},
        {e::not_found, "notFound"},
    };
    for (const auto& n : names)
        if (error == n.code) return n.name;
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

} // namespace

namespace detail {

/// The state of one connection, shared by the stream, its pending operations and the handshake
/// hook. The socket and everything marked "strand" are touched only on `strand`; the peer record has
/// a mutex, held only for single reads and writes. Received bytes wait in `inbox_`, a channel whose
/// weight is their size: while it holds `inboundHighWater` bytes the reading task waits for room
/// instead of reading the socket. Writes take turns in `writes_`, in their callers' tasks, and each
/// is started on the strand.
class TLSConnection : public std::enable_shared_from_this<TLSConnection> {
public:
    TLSConnection(const Executor& executor, const DeviceIdentity& identity, PeerTrust trust)
        : strand(asio::make_strand(executor)), context_(makeClientContext(identity)), resolver_(strand),
          stream_(strand, context_), trust_(std::move(trust)), readBuffer_(kReadChunk),
          inbox_(
              Channel<Bytes>::make({.maxWeight = TLSStream::inboundHighWater, .whenFull = WhenFull::wait})) {
        SSL_CTX_set_cert_verify_callback(context_.native_handle(), &TLSConnection::verifyPeer, this);
    }

    const Strand strand;

    // --- Connecting (strand) ----------------------------------------------------------------------

    /// Resolves and connects under the deadline. Gives the error, timed_out for the deadline.
    Awaitable<error_code> connectTCP(std::string host, std::uint16_t port, Nanoseconds timeout,
                                     Sleeper& sleeper) {
        auto deadline = beginPhase(timeout, sleeper);
        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(host, std::to_string(port), kAwaitTuple);
        error_code result = resolveError;
        // The addresses one after another, until one connects or the deadline passes (which cancels
        // the connect in progress).
        if (!result) result = asio::error::host_not_found;
        for (const auto& entry : endpoints) {
            if (closed_ || phaseTimedOut_) break;
            auto& socket = stream_.lowest_layer();
            error_code ignored;
            socket.close(ignored);
            auto [connectError] = co_await socket.async_connect(entry.endpoint(), kAwaitTuple);
            result = connectError;
            if (!result) {
                socket.set_option(tcp::no_delay(true), ignored);
                break;
            }
        }
        co_return endPhase(result);
    }

    /// The TLS handshake under the deadline; on success the reading starts at once, so bytes that
    /// follow the handshake are queued from the first moment.
    Awaitable<error_code> handshake(Nanoseconds timeout, Sleeper& sleeper) {
        auto deadline = beginPhase(timeout, sleeper);
        error_code result = asio::error::operation_aborted;
        if (!closed_) {
            auto [error] = co_await stream_.async_handshake(ssl::stream_base::client, kAwaitTuple);
            result = error;
        }
        result = endPhase(result);
        if (!result) {
            error_code ignored;
            const auto endpoint = stream_.lowest_layer().remote_endpoint(ignored);
            if (!ignored) remoteHost_ = endpoint.address().to_string();
            startReading();
        }
        co_return result;
    }

    std::optional<std::string> remoteHost() const { return remoteHost_; }

    // --- The peer record (any thread) -------------------------------------------------------------

    std::optional<Fingerprint> peerFingerprint() const {
        std::lock_guard guard(peerLock_);
        return peerFingerprint_;
    }
    bool peerRejected() const {
        std::lock_guard guard(peerLock_);
        return peerRejected_;
    }

    // --- Reading (any thread) ---------------------------------------------------------------------

    Awaitable<std::optional<Bytes>> read() {
        auto inbox = inbox_;
        std::optional<Bytes> block;
        bool cancelled = false;
        try {
            block = co_await inbox->next();
        } catch (const boost::system::system_error& error) {
            if (!isCancellation(error)) throw;
            cancelled = true;
        }
        if (cancelled) {
            // A reader that stops waiting ends the stream: nothing else would ever read it.
            close();
            co_return std::nullopt;
        }
        co_return block;
    }

    std::size_t buffered() const { return inbox_->weight(); }

    // --- Writing (any thread) ---------------------------------------------------------------------

    /// Writes whole buffers one after another, in call order; a write under way is never cut short.
    /// The writes take turns in their callers' tasks and each is started on the strand, so a write to
    /// an idle connection starts no task.
    Awaitable<void> write(Bytes bytes) {
        auto self = shared_from_this();
        // The job runs inside `run`, in this frame's task, so it refers to the bytes here (a job small
        // enough to need no allocation of its own).
        SerialQueue::Job job = [this, bytes = &bytes] { return writeNow(std::move(*bytes)); };
        co_await writes_.run(std::move(job));
    }

    Awaitable<void> writeGathered(Bytes head, SharedByteSlice body) {
        auto self = shared_from_this();
        SerialQueue::Job job = [this, parts = std::pair(&head, &body)] {
            return writeGatheredNow(std::move(*parts.first), std::move(*parts.second));
        };
        co_await writes_.run(std::move(job));
    }

    // --- Closing (any thread) ---------------------------------------------------------------------

    void close() {
        asio::dispatch(strand, [self = shared_from_this()] { self->closeNow(); });
    }

private:
    // Verification hook, called by the TLS library during the handshake (on the strand) with the peer's
    // chain. Decides by the leaf's key alone and records the fingerprint, also when refusing it.
    static int verifyPeer(X509_STORE_CTX* store, void* argument) {
        auto* connection = static_cast<TLSConnection*>(argument);
        std::optional<Fingerprint> fingerprint;
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
            if (auto der = derOf(leaf)) {
                if (auto spki = SPKI::of(*der)) fingerprint = Fingerprint::ofSPKI(*spki);
            }
        }
        const bool accepted = fingerprint && connection->trust_.accepts(*fingerprint);
        {
            std::lock_guard guard(connection->peerLock_);
            connection->peerFingerprint_ = fingerprint;
            connection->peerRejected_ = !accepted;
        }
        if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return accepted ? 1 : 0;
    }

    // One deadline at a time: each phase has a number; the timer of a phase that has ended is ignored.
    Task beginPhase(Nanoseconds timeout, Sleeper& sleeper) {
        const std::uint64_t phase = ++phase_;
        phaseOpen_ = true;
        phaseTimedOut_ = false;
        std::weak_ptr<TLSConnection> weak = weak_from_this();
        return Task::spawn(
            strand.get_inner_executor(), [weak, phase, timeout, &sleeper]() -> Awaitable<void> {
                co_await sleeper.sleep(timeout);
                if (auto self = weak.lock())
                    asio::dispatch(self->strand, [self, phase] { self->deadlinePassed(phase); });
            });
    }

    error_code endPhase(error_code result) {
        phaseOpen_ = false;
        return phaseTimedOut_ ? error_code(asio::error::timed_out) : result;
    }

    void deadlinePassed(std::uint64_t phase) {
        if (phase != phase_ || !phaseOpen_) return;
        phaseTimedOut_ = true;
        // Ends the pending resolve, connect or handshake; the caller closes the connection.
        error_code ignored;
        resolver_.cancel();
        stream_.lowest_layer().cancel(ignored);
    }

    void startReading() {
        if (closed_) return;
        reader_ = Task::spawnOn(strand, readLoop(shared_from_this()));
    }

    // Reads the socket until it ends, fails or the stream closes; waits while the inbox is full.
    static Awaitable<void> readLoop(std::shared_ptr<TLSConnection> self) {
        for (;;) {
            auto [error, count] =
                co_await self->stream_.async_read_some(asio::buffer(self->readBuffer_), kAwaitTuple);
            if (count > 0) {
                Bytes block(self->readBuffer_.begin(),
                            self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
                const bool queued = co_await self->inbox_->push(std::move(block), count);
                if (!queued) break;
            }
            if (error) break;
        }
        self->closeNow();
    }

    // One write on the socket, started on the strand; the bytes stay in this frame until it ends.
    template <class Buffers>
    Awaitable<void> writeOnStrand(const Buffers& buffers) {
        auto start = [this, &buffers](auto done) {
            if (closed_) {
                done(asio::error::not_connected);
                return;
            }
            asio::async_write(stream_, buffers,
                              [done = std::move(done)](error_code error, std::size_t) { done(error); });
        };
        const auto error = co_await startOn(strand, std::move(start));
        if (error) {
            close();
            throw TransportError::closed();
        }
    }

    Awaitable<void> writeNow(Bytes bytes) {
        const auto buffer = asio::buffer(bytes);
        co_await writeOnStrand(buffer);
    }

    // The head and the body in one write, each from its own buffer.
    Awaitable<void> writeGatheredNow(Bytes head, SharedByteSlice body) {
        const auto tail = body.view();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                        asio::buffer(tail.data(), tail.size())};
        co_await writeOnStrand(buffers);
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        resolver_.cancel();
        auto& socket = stream_.lowest_layer();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // What was received can still be read, then reads give nothing.
        inbox_->finish();
    }

    ssl::context context_;
    tcp::resolver resolver_;
    ssl::stream<tcp::socket> stream_;
    const PeerTrust trust_;

    // strand
    bool closed_ = false;
    std::uint64_t phase_ = 0;
    bool phaseOpen_ = false;
    bool phaseTimedOut_ = false;
    Bytes readBuffer_;
    std::optional<std::string> remoteHost_; // written once on the strand before the stream exists
    Task reader_;

    mutable std::mutex peerLock_;
    std::optional<Fingerprint> peerFingerprint_;
    bool peerRejected_ = false;

    const std::shared_ptr<Channel<Bytes>> inbox_;
    SerialQueue writes_;
};

} // namespace detail

Awaitable<std::shared_ptr<TLSStream>> TLSStream::connect(std::string host, std::uint16_t port,
                                                         DeviceIdentity identity, PeerTrust trust,
                                                         Nanoseconds timeout, Sleeper& sleeper,
                                                         Executor executor) {
    // An identity the TLS library refuses fails here, before anything is opened.
    auto connection = std::make_shared<detail::TLSConnection>(executor, identity, std::move(trust));
    try {
        const auto connected = co_await runOn(
            connection->strand, connection->connectTCP(std::move(host), port, timeout, sleeper));
        if (connected) {
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
            if (connected == asio::error::timed_out) throw TransportError::timedOut();
            throw TransportError::connectFailed(errorName(connected));
        }
        const auto handshaken = co_await runOn(connection->strand, connection->handshake(timeout, sleeper));
        if (handshaken) {
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
            if (connection->peerRejected()) throw TransportError::untrustedPeer();
            if (handshaken == asio::error::timed_out) throw TransportError::timedOut();
            throw TransportError::closed();
        }
        co_return std::shared_ptr<TLSStream>(
            new TLSStream(connection, connection->peerFingerprint(), connection->remoteHost()));
    } catch (...) {
        connection->close();
        throw;
    }
}

TLSStream::TLSStream(std::shared_ptr<detail::TLSConnection> connection,
                     std::optional<Fingerprint> peerFingerprint, std::optional<std::string> remoteHost)
    : connection_(std::move(connection)), peerFingerprint_(std::move(peerFingerprint)),
      remoteHost_(std::move(remoteHost)) {}

TLSStream::~TLSStream() {
    connection_->close();
}

Awaitable<std::optional<Bytes>> TLSStream::read() {
    auto connection = connection_;
    co_return co_await connection->read();
}

Awaitable<void> TLSStream::write(Bytes bytes) {
    auto connection = connection_;
    co_await connection->write(std::move(bytes));
}

Awaitable<void> TLSStream::writeGathered(Bytes head, SharedByteSlice body) {
    auto connection = connection_;
    co_await connection->writeGathered(std::move(head), std::move(body));
}

void TLSStream::close() {
    connection_->close();
}

std::size_t TLSStream::bufferedBytes() const {
    return connection_->buffered();
}

} // namespace velmora
