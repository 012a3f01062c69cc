/*
 * Runs a phone's TLS server on an io_context thread of its own, so that a test can let a computer
 * connect, script the answers and look at what arrived. An accepted control socket goes through
 * the handshake, then through the link layer if resumption is on, and becomes a SimulatedPhone
 * carrying the Hello answer and the test's scripts; bulk sockets go to a handler instead.
 * Acceptors, sockets and tasks belong to the server thread, and calls that change them post work
 * there and wait, so they must come from another thread. Counters, scripts and connections are
 * shared under one mutex, the Hello settings under another.
 */
#include "Support/SimulatedPhoneServer.h"

#include "Support/LinkPhone.h"
#include "VelmoraCore/DeviceClock.h"

#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/SerialQueue.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/SPKI.h"
#include "VelmoraTransport/TransportError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a closed socket is an
// ordinary branch in the coroutines below.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

std::string randomText(std::size_t count) {
    SystemRandom random;
    auto bytes = random.bytes(count);
    return {bytes.begin(), bytes.end()};
}

// Encodes the certificate to DER and fingerprints its public key info. A null certificate counts
// as length 0 and gives nullopt, as does DER in which no SPKI is found.
std::optional<Fingerprint> fingerprintOf(X509* certificate) {
    const int length = certificate ? i2d_X509(certificate, nullptr) : 0;
    if (length <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a copy and not
    // the buffer's own start.
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    auto spki = SPKI::of(der);
    if (!spki) return std::nullopt;
    return Fingerprint::ofSPKI(*spki);
}

// A self-signed certificate of a fresh Ed25519 key, for a phone whose key is not P-256.
std::pair<std::shared_ptr<EVP_PKEY>, std::shared_ptr<X509>> ed25519Certificate() {
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    if (!key || !certificate) throw std::runtime_error("Ed25519 key");
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from one day ago to one day ahead (86400 seconds each way), so a small clock
    // difference does not make it invalid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Ed25519 Phone"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // Ed25519 does its own hashing, so the digest must be null; naming one makes the signing fail.
    if (X509_sign(certificate.get(), key.get(), nullptr) <= 0)
        throw std::runtime_error("Ed25519 certificate");
    return {key, certificate};
}

/// The phone's end of one TLS connection, as a byte stream for the SimulatedPhone. Everything runs on
/// the server's one thread; `close` may come from anywhere and is posted there.
class PhoneSideStream final : public ByteStream, public std::enable_shared_from_this<PhoneSideStream> {
public:
    PhoneSideStream(tcp::socket socket, ssl::context& context)
        : stream_(std::move(socket), context), writes_(asio::make_strand(stream_.get_executor())) {
        // As the computer's side does: small answers go out at once, not after the peer's delayed ACK.
        error_code ignored;
        stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    }

    // Gives the error as a value; callers test it as a condition, where true means the handshake
    // failed.
    Awaitable<error_code> handshake() {
        auto [error] = co_await stream_.async_handshake(ssl::stream_base::server, kAwaitTuple);
        co_return error;
    }

    // Returns up to 16 KiB as soon as some bytes are there, or nullopt at the end. Bytes that
    // arrive are handed over before any error is looked at; a lasting error then shows up in the
    // next read.
    Awaitable<std::optional<Bytes>> read() override {
        Bytes buffer(16 * 1024);
        auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer), kAwaitTuple);
        if (count > 0) {
            buffer.resize(count);
            co_return buffer;
        }
        (void)error; // end of stream, a closed connection or a TLS alert: the phone's side is over
        ended_ = true;
        co_return std::nullopt;
    }

    /// Whether a read has seen the connection end (on the server's thread).
    bool ended() const { return ended_; }

    // A writer may call from any executor (the computer's side writes from its callers' tasks); the
    // socket is touched only on its own thread, so the writes take turns on a strand of it.
    Awaitable<void> write(Bytes bytes) override {
        // The job holds the stream and the bytes itself, so both outlive the wait for earlier
        // writes. Taking shared_from_this means the stream must be owned by a shared_ptr.
        SerialQueue::Job job = [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            return self->writeNow(std::move(bytes));
        };
        co_await writes_.run(std::move(job));
    }

    // Closes the TCP socket without a TLS close_notify. A read that is pending then completes with
    // an error and sets ended_. Closing twice does no harm, because the errors are ignored.
    void close() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.lowest_layer().close(ignored);
        });
    }

    // The computer's certificate is recorded by Impl::verifyComputer during the handshake, not by
    // the stream.
    std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }

private:
    // Writes all of the bytes or throws TransportError to whoever awaits write(). The parameter is
    // taken by value so that it lives in the coroutine frame until the asynchronous write is done.
    Awaitable<void> writeNow(Bytes bytes) {
        auto [error, count] = co_await asio::async_write(stream_, asio::buffer(bytes), kAwaitTuple);
        (void)count;
        if (error) throw TransportError::closed();
    }

    ssl::stream<tcp::socket> stream_;
    SerialQueue writes_;
    bool ended_ = false;
};

} // namespace

/// How Hellos are answered; shared with the phones' scripts, which may outlive a connection.
struct HelloSettings {
    // Guards all the fields below: tests change them from their own threads while reply() reads
    // them on the server's.
    std::mutex mutex;
    HelloAnswer answer = HelloAnswer::ack;
    VLHelloAck ack;
    // While true, start() writes the port it has bound into the ack; setHelloAck() turns it off.
    bool autoControlPort = true;
    std::string busyName = "Other Desk";

    // Reads the settings when a Hello arrives, so a changed answer also applies to connections
    // that are already open.
    PhoneAction reply() {
        std::lock_guard lock(mutex);
        VLEnvelope envelope;
        switch (answer) {
        case HelloAnswer::ack:
            *envelope.mutable_hello_ack() = ack;
            return PhoneAction::reply(std::move(envelope));
        case HelloAnswer::busy:
            envelope.mutable_busy()->set_active_mac_name(busyName);
            return PhoneAction::reply(std::move(envelope));
        case HelloAnswer::versionUnsupported:
            return PhoneAction::replyError(v1::VERSION_UNSUPPORTED, "version unsupported");
        case HelloAnswer::silence:
            return PhoneAction::ignore();
        case HelloAnswer::close:
            return PhoneAction::closeStream();
        }
        // Reached only if `answer` holds a value outside the cases above.
        return PhoneAction::ignore();
    }
};

// Owns the loop, its thread and everything that runs on it. Members fall into two groups: those
// under mutex_, readable from any thread, and those touched on the server thread alone.
class SimulatedPhoneServer::Impl {
public:
    Impl(const Options& options, const DeviceIdentity& identity)
        : options_(options), identity_(identity), context_(ssl::context::tls_server),
          work_(asio::make_work_guard(io_)), tasks_(io_.get_executor()) {
        SSL_CTX* native = context_.native_handle();
        // Minimum and maximum are set to the same version, so the server speaks exactly one: TLS
        // 1.2 with tls12Only, TLS 1.3 otherwise.
        const int version = options.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
        SSL_CTX_set_min_proto_version(native, version);
        SSL_CTX_set_max_proto_version(native, version);
        if (options.ed25519Certificate) {
            // The context takes references of its own, so these two may go at the end of the
            // block.
            auto [key, certificate] = ed25519Certificate();
            SSL_CTX_use_certificate(native, certificate.get());
            SSL_CTX_use_PrivateKey(native, key.get());
        } else {
            SSL_CTX_use_certificate(native, identity.nativeCertificate());
            SSL_CTX_use_PrivateKey(native, identity.nativeKey());
        }
        // The results of the calls above are not looked at; a missing or mismatched certificate
        // and key are caught here, before the thread exists.
        if (SSL_CTX_check_private_key(native) != 1) throw std::runtime_error("phone certificate");
        // A computer that presents no certificate fails the handshake. One that does is judged by
        // verifyComputer alone, which replaces OpenSSL's chain check, so no issuing authority is
        // needed.
        context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        SSL_CTX_set_cert_verify_callback(native, &Impl::verifyComputer, this);

        // Filled in without the lock, since neither the server thread nor a script can see it yet.
        auto& ack = hello->ack;
        auto* device = ack.mutable_device();
        device->set_device_id(identity.fingerprint().deviceID());
        device->set_display_name(options.name);
        device->set_model(options.model);
        device->set_kind(VLDeviceInfo::PHONE);
        device->set_platform(VLDeviceInfo::ANDROID);
        ack.set_protocol(1);
        ack.add_capabilities("peers.multi");
        ack.add_capabilities("clip.order");
        // These three are drawn once per server, so all connections get the same values until
        // setHelloAck() replaces the ack.
        ack.set_session_nonce(randomText(32));
        ack.set_session_token(randomText(32));
        ack.set_rt_secret(randomText(32));
        ack.add_addresses(SimulatedPhoneServer::host);
        if (options.linkResumption)
            linkPhone_ =
                std::make_unique<LinkPhone>(io_.get_executor(), systemClock_, SystemSleeper::shared());
        // Comes last, when the members the loop's handlers use are ready. The work guard keeps
        // run() from returning while nothing is posted yet.
        thread_ = std::thread([this] { io_.run(); });
    }

    // Shuts down in a fixed order: close everything on the loop, let the loop drain, stop it, join
    // the thread, then drop the remaining phones.
    ~Impl() {
        onLoop([this] {
            stopOnLoop();
            std::lock_guard lock(mutex_);
            connections_.clear();
        });
        // Without this the loop would never run dry, and the wait below would take its full 200 ×
        // 10 ms, about two seconds.
        work_.reset();
        // Everything is closed: the loop runs out of work by itself; a straggler must not hang the test.
        for (int i = 0; i < 200 && !io_.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io_.stop();
        thread_.join();
        // A handshake that finished during the shut-down may have added a phone; phones must go while
        // the loop they post to still exists.
        std::lock_guard lock(mutex_);
        // connections_ is declared before io_, so plain member destruction would free these phones
        // after the loop was gone.
        connections_.clear();
    }

    // Runs `work` on the server's thread and waits for it.
    template <class Work>
    void onLoop(Work work) {
        // Must not be called on the server thread: get() would wait for a handler that cannot run.
        // As the caller is blocked meanwhile, the work may capture locals by reference. An
        // exception from the work is rethrown to the caller.
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(io_, [&] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        future.get();
    }

    // Does nothing if already listening. Port 0 means the port used last, or one the system picks
    // the first time: if start(0) got 50123, then after stop() another start(0) binds 50123 again.
    // A failed bind throws to the caller and leaves acceptor_ empty.
    void start(std::uint16_t port) {
        onLoop([&] {
            if (acceptor_) return;
            tcp::acceptor acceptor(io_);
            const tcp::endpoint endpoint(asio::ip::make_address(SimulatedPhoneServer::host),
                                         port ? port : port_.load());
            acceptor.open(endpoint.protocol());
            // Lets a restart bind the same port while closed connections of the previous run are
            // still in TIME_WAIT.
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(endpoint);
            acceptor.listen();
            port_ = acceptor.local_endpoint().port();
            acceptor_.emplace(std::move(acceptor));
            {
                std::lock_guard lock(hello->mutex);
                if (hello->autoControlPort) hello->ack.set_control_port(port_);
            }
            acceptTask_ = Task::spawn(io_.get_executor(), [this]() { return acceptLoop(); });
        });
        changed();
    }

    // Returns once the listeners are closed and the connections told to close. port_, the scripts
    // and the record of connections stay for a later start().
    void stop() {
        onLoop([this] { stopOnLoop(); });
        changed();
    }

    // Ends the present connections but leaves both listeners open, so the computer can reconnect
    // at once.
    void closeConnections() {
        onLoop([this] { closeConnectionsOnLoop(); });
        changed();
    }

    std::uint16_t port() const { return port_.load(); }

    // Opens a second listener on a port the system picks and returns that port. stop() closes it
    // and start() does not reopen it, so call this again after a restart.
    std::uint16_t listenForBulk(SimulatedPhoneServer::BulkHandler handler) {
        std::uint16_t port = 0;
        onLoop([&] {
            tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address(SimulatedPhoneServer::host), 0));
            port = acceptor.local_endpoint().port();
            bulkAcceptor_.emplace(std::move(acceptor));
            // Set before the accept loop is spawned, which calls it for incoming connections.
            bulkHandler_ = std::move(handler);
            bulkTask_ = Task::spawn(io_.get_executor(), [this]() { return bulkAcceptLoop(); });
        });
        return port;
    }

    // --- Settings and observations (any thread, under mutex_) ----------------------------------------

    const std::shared_ptr<HelloSettings> hello = std::make_shared<HelloSettings>();
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, SimulatedPhone::Script> scripts_;
    // Every completed handshake, newest last: its phone while the connection lasts (and for the
    // newest), what it received once the phone has been let go of.
    struct Connection {
        std::shared_ptr<SimulatedPhone> phone;
        // Filled when `phone` is let go of; until then it is empty and the phone itself holds the
        // envelopes.
        std::vector<VLEnvelope> envelopes;
    };
    std::vector<Connection> connections_;
    // Counts new phones: a link that resumes an existing stream does not raise it.
    std::size_t handshakes_ = 0;
    // Counts TCP connections to the control port before any TLS, silent ones included; bulk
    // connections are not counted.
    std::size_t accepted_ = 0;
    std::size_t handshakesFailed_ = 0;
    std::size_t silentBytes_ = 0;
    std::size_t silentClosed_ = 0;
    std::optional<Fingerprint> clientFingerprint_;

    // Signals without holding mutex_, so a waiter can miss it; waitUntil() looks again after 10 ms
    // at the latest.
    void changed() const { changed_.notify_all(); }

    // Copies the pointers so that callers can use the phones without holding mutex_. A phone whose
    // stream has ended is included until forgetEndedLocked() lets go of it.
    std::vector<std::shared_ptr<SimulatedPhone>> livePhones() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<SimulatedPhone>> phones;
        for (const auto& connection : connections_)
            if (connection.phone) phones.push_back(connection.phone);
        return phones;
    }

    Executor executor() { return io_.get_executor(); }

private:
    // Called by OpenSSL inside a handshake, on the control or the bulk port, as both use context_.
    // The fingerprint is stored before the verdict, so a rejected computer's can be observed too.
    // Returning 1 accepts whatever certificate was presented.
    static int verifyComputer(X509_STORE_CTX* store, void* argument) {
        auto* self = static_cast<Impl*>(argument);
        auto fingerprint = fingerprintOf(X509_STORE_CTX_get0_cert(store));
        {
            std::lock_guard lock(self->mutex_);
            self->clientFingerprint_ = fingerprint;
        }
        self->changed();
        return self->options_.rejectClientCertificate ? 0 : 1;
    }

    Awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] = co_await acceptor_->async_accept(kAwaitTuple);
            // Closing the acceptor in stopOnLoop() completes the pending accept with an error,
            // which ends the loop.
            if (error) co_return;
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            changed();
            if (options_.silentHandshake) {
                // The socket is kept open and read but never answered, so the computer's handshake
                // hangs.
                auto held = std::make_shared<tcp::socket>(std::move(socket));
                silent_.push_back(held);
                discard(held, std::make_shared<std::array<char, 4096>>());
                continue;
            }
            auto stream = std::make_shared<PhoneSideStream>(std::move(socket), context_);
            // Listed while no phone owns it yet, so that closeConnectionsOnLoop() can reach a
            // connection in the middle of its handshake.
            handshaking_.push_back(stream);
            tasks_.spawn([this, stream]() { return serve(stream); });
        }
    }

    // Reads and counts bytes until an error, starting the next read from the completion handler.
    // The handler owns the socket and the buffer, so both live as long as a read is pending.
    // Reading on is also how the computer's close is noticed.
    void discard(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::array<char, 4096>> buffer) {
        socket->async_read_some(asio::buffer(*buffer),
                                [this, socket, buffer](error_code error, std::size_t count) {
                                    {
                                        std::lock_guard lock(mutex_);
                                        silentBytes_ += count;
                                        // An aborted read means this side closed the socket; other
                                        // errors, such as end of file, count as closed by the
                                        // computer.
                                        if (error && error != asio::error::operation_aborted) ++silentClosed_;
                                    }
                                    changed();
                                    if (!error) discard(socket, buffer);
                                });
    }

    // Takes one accepted connection from its handshake to a started phone. A failed handshake is
    // counted and closed; a link that resumes a stream stops at the link layer and makes no phone.
    Awaitable<void> serve(std::shared_ptr<PhoneSideStream> stream) {
        const auto failed = co_await stream->handshake();
        std::erase(handshaking_, stream);
        if (failed) {
            {
                std::lock_guard lock(mutex_);
                ++handshakesFailed_;
            }
            stream->close();
            changed();
            co_return;
        }
        std::shared_ptr<ByteStream> control = stream;
        if (linkPhone_) {
            // A link of a resumable stream: only a new stream becomes a connection of its own.
            auto created = co_await linkPhone_->serve(stream);
            changed();
            if (!created) co_return;
            control = created;
        }
        auto phone = SimulatedPhone::create(io_.get_executor(), control, SystemSleeper::shared());
        phone->keepReceived(options_.keepReceived);
        // Captures the shared settings and not this object, because the script may outlive the
        // connection.
        phone->on(VLEnvelope::kHello, [settings = hello](const VLEnvelope&) { return settings->reply(); });
        std::vector<std::shared_ptr<SimulatedPhone>> ended;
        {
            // Scripts are copied and the phone is listed under one lock. on() stores its script
            // first and then visits the listed phones, so a script set at this moment reaches the
            // phone one way or the other.
            std::lock_guard lock(mutex_);
            for (const auto& [bodyCase, script] : scripts_)
                phone->on(static_cast<VLEnvelope::BodyCase>(bodyCase), script);
            ended = forgetEndedLocked();
            connections_.push_back({phone, {}});
            ++handshakes_;
        }
        for (const auto& gone : ended)
            gone->close();
        // Started after the scripts are in place, so the first envelope already finds them.
        phone->start();
        changed();
    }

    // The phones whose connection the computer has ended are let go of, all but the newest (which
    // `phone()` still gives): their envelopes stay, their streams go. Under mutex_.
    std::vector<std::shared_ptr<SimulatedPhone>> forgetEndedLocked() {
        // Runs just before the new phone is appended, so the newest may be let go of as well. With
        // A ended and B live when C arrives, A keeps its envelopes and loses its phone, B is
        // untouched and C is added. The caller closes the returned phones after releasing mutex_.
        std::vector<std::shared_ptr<SimulatedPhone>> ended;
        for (auto& connection : connections_) {
            // Entries without a phone are passed over, which keeps the envelopes saved earlier.
            if (!connection.phone || !connection.phone->streamEnded()) continue;
            connection.envelopes = connection.phone->received();
            ended.push_back(std::move(connection.phone));
        }
        return ended;
    }

    Awaitable<void> bulkAcceptLoop() {
        for (;;) {
            auto [error, socket] = co_await bulkAcceptor_->async_accept(kAwaitTuple);
            if (error) co_return;
            auto stream = std::make_shared<PhoneSideStream>(std::move(socket), context_);
            // Connections the computer has ended are closed and let go of.
            std::erase_if(bulkStreams_, [](const std::shared_ptr<PhoneSideStream>& held) {
                if (!held->ended()) return false;
                held->close();
                return true;
            });
            bulkStreams_.push_back(stream);
            tasks_.spawn([this, stream]() -> Awaitable<void> {
                // True means an error: the handler sees only streams whose handshake succeeded.
                if (co_await stream->handshake()) {
                    stream->close();
                    co_return;
                }
                // Runs on the server thread, so a handler that blocks holds up all the other
                // connections.
                bulkHandler_(stream, io_.get_executor());
            });
        }
    }

    // Must run on the server thread. Entries of handshaking_ are closed but not cleared, since
    // serve() erases its own once the handshake returns.
    void closeConnectionsOnLoop() {
        for (auto& stream : bulkStreams_)
            stream->close();
        bulkStreams_.clear();
        for (auto& phone : livePhones())
            phone->close();
        for (auto& stream : handshaking_)
            stream->close();
        for (auto& socket : silent_) {
            error_code ignored;
            // Completes the pending read as aborted, so discard() does not count this as a close
            // by the computer.
            socket->close(ignored);
        }
        silent_.clear();
    }

    // Must run on the server thread. May be repeated, as stop() followed by the destructor does:
    // the acceptors are closed only if present.
    void stopOnLoop() {
        tasks_.cancelAll();
        if (acceptor_) {
            error_code ignored;
            acceptor_->close(ignored);
            acceptor_.reset();
        }
        acceptTask_.cancel();
        if (bulkAcceptor_) {
            error_code ignored;
            bulkAcceptor_->close(ignored);
            bulkAcceptor_.reset();
        }
        bulkTask_.cancel();
        closeConnectionsOnLoop();
        if (linkPhone_) linkPhone_->closeAll();
    }

public:
    // Closes the links beneath the resumable streams and leaves the phones in connections_ alone.
    // Does nothing without linkResumption.
    void dropLinks() {
        onLoop([this] {
            if (!linkPhone_) return;
            for (auto& link : linkPhone_->links())
                link->close();
        });
        changed();
    }

    std::size_t linksAccepted(VLLinkKind kind) const { return linkPhone_ ? linkPhone_->accepted(kind) : 0; }

private:
    const Options options_;
    const DeviceIdentity identity_;
    // Declared before the context, sockets, acceptors and tasks that use it, so those are
    // destroyed first.
    asio::io_context io_;
    SystemClock systemClock_;
    std::unique_ptr<LinkPhone> linkPhone_;
    ssl::context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;

    // server thread only
    std::optional<tcp::acceptor> acceptor_;
    // Atomic because port() reads it from any thread without a lock. It is 0 before the first
    // start and keeps its value after stop().
    std::atomic<std::uint16_t> port_{0};
    Task acceptTask_;
    TaskGroup tasks_;
    std::vector<std::shared_ptr<PhoneSideStream>> handshaking_;
    std::vector<std::shared_ptr<tcp::socket>> silent_;
    std::optional<tcp::acceptor> bulkAcceptor_;
    SimulatedPhoneServer::BulkHandler bulkHandler_;
    Task bulkTask_;
    std::vector<std::shared_ptr<PhoneSideStream>> bulkStreams_;
};

namespace {

// Makes a new identity at each call. The server calls it once, so its fingerprint survives
// restart() but differs from another server's.
DeviceIdentity phoneIdentity(const std::string& name) {
    SystemRandom random;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return DeviceIdentity::generate(name, now.count(), random);
}

} // namespace

SimulatedPhoneServer::SimulatedPhoneServer() : SimulatedPhoneServer(Options{}) {}

SimulatedPhoneServer::SimulatedPhoneServer(Options options)
    : options_(std::move(options)), identity_(phoneIdentity(options_.name)),
      impl_(std::make_unique<Impl>(options_, identity_)) {
    if (options_.startListening) start(options_.port);
}

SimulatedPhoneServer::~SimulatedPhoneServer() {
    impl_.reset();
}

void SimulatedPhoneServer::start(std::uint16_t port) {
    impl_->start(port);
}

void SimulatedPhoneServer::stop() {
    impl_->stop();
}

// Listens on the same port again with the same identity, scripts and Hello settings, since the
// Impl stays. The bulk listener does not come back.
void SimulatedPhoneServer::restart() {
    const auto previous = port();
    stop();
    start(previous);
}

void SimulatedPhoneServer::closeConnections() {
    impl_->closeConnections();
}

void SimulatedPhoneServer::dropLinks() {
    impl_->dropLinks();
}

std::size_t SimulatedPhoneServer::linksAccepted(VLLinkKind kind) const {
    return impl_->linksAccepted(kind);
}

std::uint16_t SimulatedPhoneServer::port() const {
    return impl_->port();
}

void SimulatedPhoneServer::answerHello(HelloAnswer answer) {
    std::lock_guard lock(impl_->hello->mutex);
    impl_->hello->answer = answer;
}

VLHelloAck SimulatedPhoneServer::helloAck() const {
    std::lock_guard lock(impl_->hello->mutex);
    return impl_->hello->ack;
}

// Replaces the whole ack and stops start() from writing its port into it, so the control port
// given here stays as it is.
void SimulatedPhoneServer::setHelloAck(VLHelloAck ack) {
    std::lock_guard lock(impl_->hello->mutex);
    impl_->hello->ack = std::move(ack);
    impl_->hello->autoControlPort = false;
}

std::string SimulatedPhoneServer::busyName() const {
    std::lock_guard lock(impl_->hello->mutex);
    return impl_->hello->busyName;
}

void SimulatedPhoneServer::setBusyName(std::string name) {
    std::lock_guard lock(impl_->hello->mutex);
    impl_->hello->busyName = std::move(name);
}

// Keeps the script for phones still to come and installs it on those already connected.
void SimulatedPhoneServer::on(VLEnvelope::BodyCase bodyCase, SimulatedPhone::Script script) {
    {
        std::lock_guard lock(impl_->mutex_);
        impl_->scripts_[static_cast<int>(bodyCase)] = script;
    }
    for (auto& phone : impl_->livePhones())
        phone->on(bodyCase, script);
}

std::uint16_t SimulatedPhoneServer::listenForBulk(BulkHandler handler) {
    return impl_->listenForBulk(std::move(handler));
}

// The newest phone, even if its stream has ended; null before the first completed handshake.
std::shared_ptr<SimulatedPhone> SimulatedPhoneServer::phone() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->connections_.empty() ? nullptr : impl_->connections_.back().phone;
}

// `count` is how many handshakes had completed before the awaited one: 0 waits for the first, 1
// for the second. Returns the newest phone, or null if time runs out.
std::shared_ptr<SimulatedPhone> SimulatedPhoneServer::waitForPhone(std::size_t count, Milliseconds limit) {
    if (!waitUntil([&] { return handshakesCompleted() > count; }, limit)) return nullptr;
    return phone();
}

// Runs the send on the server thread while the caller waits. No phone, an exception and a timeout
// all give nullopt; after a timeout the send is not cancelled and may still go out.
std::optional<std::uint64_t> SimulatedPhoneServer::send(VLEnvelope envelope, Milliseconds limit) {
    auto current = phone();
    if (!current) return std::nullopt;
    auto future = asio::co_spawn(impl_->executor(), current->send(std::move(envelope)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

bool SimulatedPhoneServer::sendBytes(Bytes bytes, Milliseconds limit) {
    auto current = phone();
    if (!current) return false;
    auto future = asio::co_spawn(impl_->executor(), current->sendBytes(std::move(bytes)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return false;
    try {
        future.get();
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::uint64_t> SimulatedPhoneServer::sendClockSyncRequest(std::uint64_t t0Us) {
    VLEnvelope envelope;
    envelope.mutable_clock_sync_request()->set_t0_us(t0Us);
    return send(std::move(envelope));
}

std::optional<std::uint64_t> SimulatedPhoneServer::sendBye(VLBye::Reason reason) {
    VLEnvelope envelope;
    envelope.mutable_bye()->set_reason(reason);
    return send(std::move(envelope));
}

std::optional<std::uint64_t> SimulatedPhoneServer::sendUnpair() {
    VLEnvelope envelope;
    // The body has no fields to set, but touching it selects the case; otherwise the envelope
    // would go out without a body.
    envelope.mutable_unpair();
    return send(std::move(envelope));
}

std::size_t SimulatedPhoneServer::connectionsAccepted() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->accepted_;
}

std::size_t SimulatedPhoneServer::handshakesCompleted() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->handshakes_;
}

std::size_t SimulatedPhoneServer::handshakesFailed() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->handshakesFailed_;
}

std::size_t SimulatedPhoneServer::silentBytesReceived() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->silentBytes_;
}

std::size_t SimulatedPhoneServer::silentConnectionsClosed() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->silentClosed_;
}

std::optional<Fingerprint> SimulatedPhoneServer::clientFingerprint() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->clientFingerprint_;
}

// Envelopes of all connections, oldest connection first. The list is copied under the lock and the
// phones are asked after it is released; the copies keep a phone alive if it is let go of
// meanwhile.
std::vector<VLEnvelope> SimulatedPhoneServer::received() const {
    std::vector<Impl::Connection> connections;
    {
        std::lock_guard lock(impl_->mutex_);
        connections = impl_->connections_;
    }
    std::vector<VLEnvelope> all;
    for (const auto& connection : connections) {
        const auto envelopes = connection.phone ? connection.phone->received() : connection.envelopes;
        all.insert(all.end(), envelopes.begin(), envelopes.end());
    }
    return all;
}

std::optional<VLHello> SimulatedPhoneServer::lastHello() const {
    std::optional<VLHello> hello;
    // Runs to the end so that the latest Hello across all connections wins.
    for (const auto& envelope : received())
        if (envelope.has_hello()) hello = envelope.hello();
    return hello;
}

bool SimulatedPhoneServer::waitUntil(const std::function<bool()>& condition, Milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked without holding mutex_, because conditions such as handshakesCompleted() lock it
        // themselves. It is checked at least once, even with a limit of zero.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Envelopes arrive inside the SimulatedPhone, which does not signal us: poll as well.
        std::unique_lock lock(impl_->mutex_);
        impl_->changed_.wait_for(lock, Milliseconds(10));
    }
}

// `skip` is how many matches to pass over, counted across all connections. With skip 1 and Hello,
// Bye, Hello received, the first Hello raises `seen` to 1 and the second is returned.
std::optional<VLEnvelope> SimulatedPhoneServer::waitForEnvelope(VLEnvelope::BodyCase bodyCase,
                                                                std::size_t skip, Milliseconds limit) const {
    std::optional<VLEnvelope> found;
    waitUntil(
        [&] {
            std::size_t seen = 0;
            for (const auto& envelope : received()) {
                if (envelope.body_case() != bodyCase) continue;
                if (seen++ == skip) {
                    found = envelope;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// Looks only at the newest phone, so a reply that arrived on an earlier connection is not found.
std::optional<VLEnvelope> SimulatedPhoneServer::waitForReply(std::uint64_t id, Milliseconds limit) const {
    std::optional<VLEnvelope> found;
    waitUntil(
        [&] {
            auto current = phone();
            if (!current) return false;
            for (const auto& envelope : current->received()) {
                if (envelope.reply_to() == id) {
                    found = envelope;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

} // namespace velmora::test
