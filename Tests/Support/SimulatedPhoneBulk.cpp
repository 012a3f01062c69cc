/*
 * Turns incoming connections into phone-side bulk channels, either from an in-memory dialer or
 * from a TLS listener. Both routes run `acceptBulkAttach` on the new stream, build a `BulkChannel`
 * over what remains and hand it to `PhoneBulkEndpoints`, where a test thread can wait for it. The
 * listener does its accepting, handshakes and socket work on one thread of its own; calls from
 * elsewhere reach a socket by being posted or queued there. Teardown closes channels and streams
 * before it cancels the tasks.
 */
#include "Support/SimulatedPhoneBulk.h"

#include "Support/MemoryStream.h"

#include "VelmoraCore/SerialQueue.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraTransport/TransportError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace {

// 32 × 1024 × 1024, given to `BulkChannel::make` on both routes so that their channels behave
// alike.
constexpr std::uint64_t phoneBufferCap = 33'554'432;

// Yields `prefix` first, then reads from the wrapped stream.
class PrefixedStream final : public ByteStream {
public:
    PrefixedStream(Bytes prefix, std::shared_ptr<ByteStream> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    Awaitable<std::optional<Bytes>> read() override {
        // The exchange empties the prefix, so it is given once. An empty prefix is skipped rather
        // than yielded as an empty chunk.
        if (!prefix_.empty()) co_return std::exchange(prefix_, {});
        co_return co_await inner_->read();
    }
    Awaitable<void> write(Bytes bytes) override { co_await inner_->write(std::move(bytes)); }
    void close() override { inner_->close(); }
    std::optional<Fingerprint> peerFingerprint() const override { return inner_->peerFingerprint(); }

private:
    Bytes prefix_;
    std::shared_ptr<ByteStream> inner_;
};

} // namespace

Awaitable<std::pair<VLBulkAttach, std::shared_ptr<ByteStream>>>
acceptBulkAttach(std::shared_ptr<ByteStream> stream) {
    ControlFraming::Decoder decoder;
    Bytes seen;
    for (;;) {
        auto chunk = co_await stream->read();
        if (!chunk) throw TransportError::closed();
        // The decoder hands back payloads only, so the raw bytes are kept as well; they are needed
        // to find what follows the frame.
        seen.insert(seen.end(), chunk->begin(), chunk->end());
        auto frames = decoder.feed(*chunk);
        if (!frames) throw std::runtime_error("bulk attach frame too large");
        if (frames->empty()) continue;
        auto envelope = decodeEnvelope(frames->front());
        if (!envelope || !envelope->has_bulk_attach()) throw std::runtime_error("no bulk attach");
        // Whatever followed the frame in this read belongs to the bulk frames.
        const auto used = ControlFraming::headerBytes + frames->front().size();
        Bytes rest(seen.begin() + static_cast<std::ptrdiff_t>(used), seen.end());
        co_return std::pair{
            envelope->bulk_attach(),
            std::shared_ptr<ByteStream>(std::make_shared<PrefixedStream>(std::move(rest), stream))};
    }
}

void PhoneBulkEndpoints::add(VLBulkAttach attach, std::shared_ptr<BulkChannel> channel) {
    {
        std::lock_guard lock(mutex_);
        // A channel that has ended is let go of once a newer one of its purpose is here.
        std::erase_if(channels_, [&](const auto& held) {
            return held.first.purpose() == attach.purpose() && !held.second->isOpen();
        });
        // This count never goes down, unlike the list: after one channel ended and a second
        // arrived, it is 2 while one is held. It is updated before `attach` is moved from.
        ++accepted_[attach.purpose()];
        channels_.emplace_back(std::move(attach), std::move(channel));
    }
    changed_.notify_all();
}

std::shared_ptr<BulkChannel> PhoneBulkEndpoints::channel(VLBulkAttach::Purpose purpose) const {
    std::lock_guard lock(mutex_);
    // Newest first, since `add` appends. The result may already have ended, because ended channels
    // are dropped only when a newer one arrives.
    for (auto it = channels_.rbegin(); it != channels_.rend(); ++it)
        if (it->first.purpose() == purpose) return it->second;
    return nullptr;
}

std::size_t PhoneBulkEndpoints::count(VLBulkAttach::Purpose purpose) const {
    std::lock_guard lock(mutex_);
    const auto found = accepted_.find(purpose);
    return found == accepted_.end() ? 0 : found->second;
}

std::shared_ptr<BulkChannel> PhoneBulkEndpoints::waitFor(VLBulkAttach::Purpose purpose, std::size_t after,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    const auto accepted = [&] {
        const auto found = accepted_.find(purpose);
        return found == accepted_.end() ? 0 : found->second;
    };
    // Compares the running count, not the list, so a connection accepted before the call is
    // noticed at once. To wait for a reconnect, pass the earlier `count`: with `after` = 1, only
    // the second connection satisfies it.
    if (!changed_.wait_for(lock, limit, [&] { return accepted() > after; })) return nullptr;
    for (auto it = channels_.rbegin(); it != channels_.rend(); ++it)
        if (it->first.purpose() == purpose) return it->second;
    return nullptr;
}

void PhoneBulkEndpoints::closeAll() {
    std::lock_guard lock(mutex_);
    // `close` is called with `mutex_` held, so it must not call back into this object on the same
    // thread.
    for (const auto& [attach, channel] : channels_)
        channel->close();
}

MemoryBulkDialer::~MemoryBulkDialer() {
    endpoints.closeAll();
    // Covers connections whose attach never arrived and which therefore have no channel in
    // `endpoints`.
    for (const auto& end : phoneEnds_)
        end->close();
    tasks_.cancelAll();
}

Awaitable<std::shared_ptr<ByteStream>> MemoryBulkDialer::dial(DialTarget, PeerTrust) {
    // Refused dials count too. The target and trust arguments play no part in memory.
    ++dials;
    if (refuse) throw TransportError::connectFailed("refused");
    auto pair = MemoryStreamPair::make();
    phoneEnds_.push_back(pair.remote);
    auto remote = std::shared_ptr<ByteStream>(pair.remote);
    // The attach is read in a task because the caller can write it only once it has `pair.local`;
    // waiting for it here would block the dial forever.
    tasks_.spawn([this, remote]() -> Awaitable<void> {
        auto [attach, stream] = co_await acceptBulkAttach(remote);
        endpoints.add(attach,
                      BulkChannel::make(executor_, stream, phoneBufferCap, 0, RedactingLogger::none()));
    });
    co_return pair.local;
}

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The phone's end of one TLS bulk connection. Runs on the server's thread.
class TLSPhoneStream final : public ByteStream, public std::enable_shared_from_this<TLSPhoneStream> {
public:
    TLSPhoneStream(tcp::socket socket, ssl::context& context)
        : stream_(std::move(socket), context), writes_(asio::make_strand(stream_.get_executor())) {}
    Awaitable<boost::system::error_code> handshake() {
        auto [error] = co_await stream_.async_handshake(ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        co_return error;
    }
    Awaitable<std::optional<Bytes>> read() override {
        Bytes buffer(64 * 1024);
        auto [error, count] = co_await stream_.async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        (void)error;
        // The error itself is dropped: a read that brings no bytes, for whatever reason, is the
        // end of the stream, and bytes that did arrive are still delivered.
        if (count == 0) {
            ended_ = true;
            co_return std::nullopt;
        }
        buffer.resize(count);
        co_return buffer;
    }
    /// Whether a read has seen the connection end (on the server's thread).
    bool ended() const { return ended_; }
    // A writer may call from any executor (the computer's side writes from its callers' tasks); the
    // socket is touched only on its own thread, so the writes take turns on a strand of it.
    Awaitable<void> write(Bytes bytes) override {
        // The job owns both the stream and the bytes, so they last until its turn on the strand.
        SerialQueue::Job job = [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            return self->writeNow(std::move(bytes));
        };
        co_await writes_.run(std::move(job));
    }
    void close() override {
        // Posted because `close` may be called from another thread. Errors are ignored, so closing
        // twice does no harm.
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.lowest_layer().close(ignored);
        });
    }
    std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }

private:
    // `bytes` is taken by value because `async_write` does not copy its buffer; the coroutine
    // keeps it alive until the write completes.
    Awaitable<void> writeNow(Bytes bytes) {
        auto [error, count] = co_await asio::async_write(stream_, asio::buffer(bytes),
                                                         asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        (void)count;
        if (error) throw TransportError::closed();
    }

    ssl::stream<tcp::socket> stream_;
    SerialQueue writes_;
    bool ended_ = false;
};

class SimulatedPhoneBulkServer::Impl {
public:
    explicit Impl(const DeviceIdentity& identity)
        : context_(ssl::context::tls_server), work_(asio::make_work_guard(io_)), acceptor_(io_),
          tasks_(io_.get_executor()) {
        SSL_CTX* native = context_.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
        SSL_CTX_use_certificate(native, identity.nativeCertificate());
        SSL_CTX_use_PrivateKey(native, identity.nativeKey());
        // Also fails when the certificate or key was not loaded above, as the results of those two
        // calls are not looked at.
        if (SSL_CTX_check_private_key(native) != 1) throw std::runtime_error("phone certificate");
        context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        // The control connection already authenticated the computer; any certificate is taken here.
        SSL_CTX_set_cert_verify_callback(
            native, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Port 0 lets the system choose, so the real number is known only after the bind. It is
        // stored before the thread starts and not changed again, which lets `port` read it without
        // a lock.
        port_ = acceptor_.local_endpoint().port();
        tasks_.spawn([this]() { return acceptLoop(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    // Must not run on the server's own thread: it would wait for a handler that only that thread
    // can run.
    ~Impl() {
        std::promise<void> done;
        asio::post(io_, [&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            endpoints.closeAll();
            for (const auto& stream : streams_)
                stream->close();
            tasks_.cancelAll();
            done.set_value();
        });
        // The posted handler uses `done` by reference, so this frame has to stay until it has
        // finished.
        done.get_future().wait();
        work_.reset();
        // Gives remaining handlers up to 200 × 10 ms = 2 s to drain; `stop` then abandons what is
        // left so that the join can return.
        for (int i = 0; i < 200 && !io_.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io_.stop();
        thread_.join();
    }

    Awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
            // Closing the acceptor in the destructor ends the loop this way.
            if (error) co_return;
            auto stream = std::make_shared<TLSPhoneStream>(std::move(socket), context_);
            // Connections the computer has ended are closed and let go of.
            std::erase_if(streams_, [](const std::shared_ptr<TLSPhoneStream>& held) {
                if (!held->ended()) return false;
                held->close();
                return true;
            });
            streams_.push_back(stream);
            // One task per connection, so a slow handshake or a late attach does not hold up the
            // next accept.
            tasks_.spawn([this, stream]() -> Awaitable<void> {
                if (co_await stream->handshake()) {
                    stream->close();
                    co_return;
                }
                auto [attach, rest] = co_await acceptBulkAttach(stream);
                endpoints.add(attach, BulkChannel::make(io_.get_executor(), rest, phoneBufferCap, 0,
                                                        RedactingLogger::none()));
            });
        }
    }

    // Declared first, and so destroyed last, because the acceptor, the work guard and the tasks
    // are all built on it.
    asio::io_context io_;
    ssl::context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    TaskGroup tasks_;
    std::vector<std::shared_ptr<TLSPhoneStream>> streams_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    PhoneBulkEndpoints endpoints;
};

SimulatedPhoneBulkServer::SimulatedPhoneBulkServer(const DeviceIdentity& identity)
    : impl_(std::make_unique<Impl>(identity)) {}
// Defaulted here, where `Impl` is complete, as `unique_ptr` needs the full type to delete it.
SimulatedPhoneBulkServer::~SimulatedPhoneBulkServer() = default;
std::uint16_t SimulatedPhoneBulkServer::port() const {
    return impl_->port_;
}
PhoneBulkEndpoints& SimulatedPhoneBulkServer::endpoints() {
    return impl_->endpoints;
}
Executor SimulatedPhoneBulkServer::executor() const {
    return impl_->io_.get_executor();
}

} // namespace velmora::test
