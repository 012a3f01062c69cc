#pragma once

// An NFS server over a file source, listening on 127.0.0.1 on a pool of threads with real time,
// for tests that talk to it over TCP (raw sockets, libnfs's tools). Every wait is bounded.

#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Task.h"
#include "VelmoraNFS/NFSListener.h"
#include "VelmoraNFS/NFSServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace velmora::test {

/// An io_context run by a few threads until it goes.
struct ThreadPool {
    asio::io_context context;
    explicit ThreadPool(int count = 4) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~ThreadPool() {
        work.reset();
        context.stop();
        for (auto& thread : threads)
            thread.join();
    }
    Executor executor() { return context.get_executor(); }

private:
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
};

/// A server over `source` and its listener on 127.0.0.1. `url` reaches it; `freshURL` puts a new
/// server (and port) in place first, for a run that must find the export never mounted.
class NFSRig {
public:
    static constexpr std::uint32_t uid = 1000;

    explicit NFSRig(std::shared_ptr<NFSFileSource> source, NFSListener::Options options = {})
        : source_(std::move(source)), options_(options) {
        open();
    }
    ~NFSRig() { close(); }

    /// The nfs:// URL of `path` below the export, for libnfs, as the given uid.
    std::string url(const std::string& path = "", std::uint32_t asUid = uid) const {
        const auto p = std::to_string(port);
        return "nfs://127.0.0.1/velmora" + path + "?nfsport=" + p + "&mountport=" + p +
               "&version=3&uid=" + std::to_string(asUid) + "&gid=" + std::to_string(asUid);
    }

    /// `url` of a server that was never mounted.
    std::string freshURL(const std::string& path = "", std::uint32_t asUid = uid) {
        close();
        open();
        return url(path, asUid);
    }

    std::vector<NFSEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    ThreadPool pool;
    std::shared_ptr<NFSServer> server;
    std::unique_ptr<NFSListener> listener;
    std::uint16_t port = 0;

private:
    void open() {
        SystemRandom random;
        NFSExport exported{"/velmora", uid, uid, random.bytes(16)};
        server = std::make_shared<NFSServer>(
            source_, exported, [] { return std::uint64_t{0}; },
            [this](const NFSEvent& e) {
                std::lock_guard lock(mutex_);
                events_.push_back(e);
            },
            random, RedactingLogger::none());
        listener = std::make_unique<NFSListener>(pool.executor(), server, RedactingLogger::none(), options_);
        port = listener->start("127.0.0.1");
    }

    void close() {
        if (!listener) return;
        std::promise<void> stopped;
        auto stopping = Task::spawn(pool.executor(), [&]() -> Awaitable<void> {
            co_await listener->stop();
            stopped.set_value();
        });
        stopped.get_future().wait_for(std::chrono::seconds(10));
        listener.reset();
    }

    std::shared_ptr<NFSFileSource> source_;
    NFSListener::Options options_;
    mutable std::mutex mutex_;
    std::vector<NFSEvent> events_;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

/// Runs a shell command with a time limit (libnfs's tools wait for ever on a server that does not
/// answer); its exit status and what it wrote to stdout and stderr.
inline CommandResult runCommand(const std::string& command,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto line = "timeout " + std::to_string(limit.count()) + " " + command + " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string inQuotes(const std::string& text) {
    return "'" + text + "'";
}

} // namespace velmora::test
