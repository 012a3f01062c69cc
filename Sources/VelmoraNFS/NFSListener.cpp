/*
 * Accepts TCP connections on a loopback address and runs one coroutine for each, which reads
 * bytes, joins them into records, passes each record to the NFS server and writes the answer back.
 * start opens the port and spawns the accept loop, the loop hands sockets to connectionTasks_, and
 * stop ends the loop before the connections. The loop and the connections share a count of open
 * connections, which enforces the limit. A connection ends on silence, an overlong record, a
 * dropped call or a socket error.
 */
#include "VelmoraNFS/NFSListener.h"

#include "VelmoraCore/Failure.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace velmora {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// Why a connection was ended for its silence.
enum class Silence { idle, record };
std::string_view rawValue(Silence silence) {
    return silence == Silence::idle ? "idle" : "record";
}

const DeviceClock& systemClock() {
    static const SystemClock clock;
    return clock;
}

} // namespace

NFSListener::NFSListener(Executor executor, std::shared_ptr<NFSServer> server, RedactingLogger log,
                         Options options)
    : executor_(executor), server_(std::move(server)), log_(std::move(log)), options_(options),
      connectionTasks_(executor) {
    if (!server_) throw std::invalid_argument("NFSListener needs a server");
    // A read into an empty buffer completes at once with zero bytes, and serve would loop without
    // ever waiting for data.
    if (options_.readSize == 0) options_.readSize = 1;
    if (!options_.sleeper) options_.sleeper = &SystemSleeper::shared();
    if (!options_.clock) options_.clock = &systemClock();
}

NFSListener::~NFSListener() {
    accepting_.cancel();
    connectionTasks_.cancelAll();
}

std::uint16_t NFSListener::start(std::string_view address, std::uint16_t port) {
    // stop closes the acceptor but leaves acceptor_ filled, so a stopped listener cannot be
    // started again.
    if (acceptor_) throw std::logic_error("NFSListener started twice");
    boost::system::error_code error;
    const auto ip = asio::ip::make_address(std::string(address), error);
    // The server takes any client's word for who it is: nothing but this computer may reach it.
    if (error || !ip.is_loopback()) throw std::invalid_argument("NFS is served on a loopback address only");
    const asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor_.emplace(executor_);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    // Read back from the socket because port 0 lets the system pick one; the caller learns the
    // real number from the return value.
    port_ = acceptor_->local_endpoint().port();
    accepting_ = Task::spawn(executor_, [this]() { return acceptLoop(); });
    return port_;
}

Awaitable<void> NFSListener::stop() {
    // The loop is joined first so that it cannot spawn another connection once the existing ones
    // are being cancelled and joined.
    co_await accepting_.cancelAndJoin();
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    co_await connectionTasks_.cancelAndJoinAll();
}

Awaitable<void> NFSListener::acceptLoop() {
    // Errors in a row before the listener gives up: a connection reset before it was taken is
    // passing, running out of descriptors may not be, and retrying it would only spin.
    constexpr int failuresInARow = 100;
    int failures = 0;
    for (;;) {
        auto [error, socket] = co_await acceptor_->async_accept(tuple);
        if (error && isCancellation(boost::system::system_error(error))) co_return;
        if (error) {
            log_.info("nfs.accept_failed", LogField::count("code", error.value()));
            if (++failures >= failuresInARow) co_return;
            continue;
        }
        failures = 0;
        if (connections_.load() >= options_.maxConnections) {
            log_.info("nfs.connection_refused", LogField::count("connections", connections_.load()));
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Counted before the job is spawned, so the next accept already sees this connection in
        // the limit test even if serve has not begun; Count in serve gives the place back.
        ++connections_;
        auto job = [this, s = std::make_shared<asio::ip::tcp::socket>(std::move(socket))]() {
            return serve(std::move(*s));
        };
        connectionTasks_.spawn(std::move(job));
    }
}

Awaitable<void> NFSListener::serve(asio::ip::tcp::socket socket) {
    // Count and ReleaseMount do their work in destructors, so it happens on each way out of serve.
    // released is declared later and therefore destroyed first: the server hears of the closing
    // before the place is free for another connection.
    struct Count {
        std::atomic<std::size_t>& count;
        ~Count() { --count; }
    } counted{connections_};
    const auto connection = nextConnection_.fetch_add(1);
    struct ReleaseMount {
        NFSServer& server;
        std::uint64_t connection;
        ~ReleaseMount() { server.connectionClosed(connection); }
    } released{*server_, connection};
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    RecordAssembler assembler(options_.maxRecord);
    Bytes buffer(options_.readSize);
    const DeviceClock& clock = *options_.clock;
    // When the record under way began (its first byte read), or nothing between records.
    std::optional<std::uint64_t> recordStarted;
    auto readSome = [&socket, &buffer]() -> Awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        co_return co_await socket.async_read_some(asio::buffer(buffer), tuple);
    };
    for (;;) {
        auto limit = options_.idleLimit;
        if (recordStarted) {
            const auto spent =
                Nanoseconds(static_cast<std::int64_t>(clock.monotonicNanos() - *recordStarted));
            // Each further read gets only what is left of the record's deadline, so sending a byte
            // at a time does not extend it. With a deadline of 10 s and a record begun 7 s ago the
            // limit is 3 s; after 12 s it is 0, not -2 s.
            limit = std::max(options_.recordDeadline - spent, Nanoseconds(0));
        }
        const auto got = co_await withTimeout(*options_.sleeper, limit, readSome);
        if (!got) {
            log_.info("nfs.connection_timed_out",
                      LogField::state("waiting", recordStarted ? Silence::record : Silence::idle));
            break;
        }
        const auto [error, read] = *got;
        if (error) break;
        auto records = assembler.feed(ByteView(buffer.data(), read));
        if (!records) {
            log_.info("nfs.record_too_long", LogField::size("limit", options_.maxRecord));
            break;
        }
        const bool finishedSome = !records->empty();
        for (auto& record : *records) {
            // Records are answered one at a time in the order they arrived, and the next read
            // waits until the last answer is written.
            auto answer = co_await server_->handle(std::move(record), connection);
            // A dropped call would leave the client waiting for ever: the connection ends instead.
            if (!answer) {
                log_.info("nfs.call_dropped");
                co_return;
            }
            const auto header = RecordMarking::header(answer->size());
            const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(*answer)};
            auto [writeError, written] = co_await asio::async_write(socket, pieces, tuple);
            (void)written;
            if (writeError) co_return;
        }
        // A record left under way is timed from now when this read began it, so the time spent
        // answering the ones before it is not counted against it.
        if (assembler.pending() == 0) {
            recordStarted.reset();
        } else if (!recordStarted || finishedSome) {
            recordStarted = clock.monotonicNanos();
        }
    }
}

} // namespace velmora
