#pragma once

// The simulated phone's storage as the computer serves it as a folder, end to end: on the phone's
// side the TLS server on 127.0.0.1 with its files service and bulk listener; on the computer's side
// a session manager connected to it over pinned TLS, the session files transport over whichever
// session is current, the files client and the phone volume source. The FUSE volume that mounts
// the source is the test's own. For end-to-end tests and benchmarks, on a pool of threads with
// real time; every wait is bounded.
//
//     SimulatedPhoneFolder phone(pool.get_executor(), {});
//     auto root = phone.files->addRoot("Internal storage", 64ull << 30, 10ull << 30);
//     ASSERT_TRUE(phone.connect());                       // the manager is connected
//     FUSEVolume volume(pool.get_executor(), phone.source, "velmora");
//     ... mount, use, unmount ...
//     phone.finish();                                     // quiet uploads committed, tasks ended
//
// The destructor finishes the source (when `finish` was not called) and stops the manager.

#include "FeatureFiles/FilesClient.h"
#include "FeatureFiles/PhoneVolumeSource.h"
#include "FeatureFiles/SessionFilesTransport.h"
#include "Support/SimulatedPhoneFiles.h"
#include "Support/SimulatedPhoneServer.h"
#include "VelmoraCore/Async.h"
#include "VelmoraSession/SessionManager.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace velmora::test {

class SimulatedPhoneFolder {
public:
    struct Options {
        PhoneVolumeSource::Options volume;
        /// The files client's request time-out and the longest wait between chunks of a transfer.
        std::chrono::seconds requestTimeout{30};
        /// How long an operation waits for a phone session to come up.
        std::chrono::seconds connectTimeout{2};
        /// Capabilities the phone announces besides the defaults.
        std::vector<std::string> capabilities{"files.lookup"};
    };

    SimulatedPhoneFolder(const Executor& executor, Options options);
    ~SimulatedPhoneFolder();
    SimulatedPhoneFolder(const SimulatedPhoneFolder&) = delete;
    SimulatedPhoneFolder& operator=(const SimulatedPhoneFolder&) = delete;

    /// Starts the session manager and waits until a phone session is up.
    bool connect(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Waits until the session manager has a session other than `previous` (a reconnection).
    bool waitForSession(const std::shared_ptr<PhoneSession>& previous,
                        std::chrono::milliseconds limit = std::chrono::seconds(15));
    /// Ends the source's work (see PhoneVolumeSource::finish) and gives what it did.
    std::optional<PhoneVolumeSource::Finished>
    finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Stops the session manager.
    void stop();

    /// Runs the coroutine `body()` returns on the executor and waits for it, at most `limit`.
    template <class Body, class T = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type>
    std::optional<detail::ValueOf<T>> run(Body body,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto promise = std::make_shared<std::promise<std::optional<detail::ValueOf<T>>>>();
        auto future = promise->get_future();
        auto task = Task::spawn(executor_, [body, promise]() mutable -> Awaitable<void> {
            std::optional<detail::ValueOf<T>> value;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await body();
                    value.emplace();
                } else {
                    value.emplace(co_await body());
                }
            } catch (...) {
                value.reset();
            }
            promise->set_value(std::move(value));
        });
        if (future.wait_for(limit) != std::future_status::ready) {
            task.cancel();
            future.wait_for(std::chrono::seconds(5));
            return std::nullopt;
        }
        return future.get();
    }

    SimulatedPhoneServer server;
    std::unique_ptr<SimulatedPhoneFiles> files;
    std::shared_ptr<SessionManager> manager;
    std::shared_ptr<SessionFilesTransport> transport;
    std::shared_ptr<FilesClient> client;
    std::shared_ptr<PhoneVolumeSource> source;

private:
    const Executor executor_;
    bool finished_ = false;
    bool stopped_ = false;
};

} // namespace velmora::test
