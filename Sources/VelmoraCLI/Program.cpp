#include "VelmoraCLI/Program.h"

#include "FeatureMicrophone/MicMacFeature.h"
#include "VelmoraCLI/CommandLine.h"
#include "VelmoraCLI/Configuration.h"
#include "VelmoraCLI/DesktopShellClient.h"
#include "VelmoraCLI/DiscoveryOnFirstUse.h"
#include "VelmoraCLI/LineWriter.h"
#include "VelmoraCLI/ShellOutput.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraDesktop/StandardErrorLogSink.h"
#include "VelmoraLinux/SecretServiceStore.h"
#include "VelmoraLinux/SocketBroadcastProbe.h"
#include "VelmoraSession/IdentityStore.h"
#include "VelmoraSession/TLSTargetDialer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <climits>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view keyringMessage =
    "velmora: can't read this computer's key from the Secret Service (is a keyring running and unlocked?)";

std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
    return buffer;
}

// Runs an awaitable on the context's threads and waits for its outcome on the calling thread (the
// program's main thread, which is never one of the context's).
template <class T>
T await(asio::io_context& context, Awaitable<T> work) {
    // Shared with the task, so the promise outlives the task's set_value call.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [promise, work = std::move(work)]() mutable -> Awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                promise->set_value();
            } else {
                promise->set_value(co_await std::move(work));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    const Task task = Task::spawn(context.get_executor(), std::move(body));
    return future.get();
}

// The control plane's threads: a small pool, as the library expects; blocking work (reading standard
// input, the keyring at start-up) stays on the main thread.
class ControlPlane {
public:
    explicit ControlPlane(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { context.run(); });
    }
    ~ControlPlane() {
        guard_.reset();
        context.stop();
        for (auto& thread : threads_)
            thread.join();
    }
    ControlPlane(const ControlPlane&) = delete;
    ControlPlane& operator=(const ControlPlane&) = delete;

    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context);
    std::vector<std::thread> threads_;
};

} // namespace

int runVelmora(int argc, char** argv) {
    // The command line: --help and unknown arguments end the program here.
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = CommandLine::parse(arguments, hostName());
    if (std::holds_alternative<CommandLine::Help>(parsed)) {
        LineWriter(STDOUT_FILENO).write(CommandLine::usage);
        return 0;
    }
    if (const auto* unknown = std::get_if<CommandLine::UnknownOption>(&parsed)) {
        LineWriter(STDERR_FILENO).write("velmora: unknown option " + unknown->argument);
        return 2;
    }
    const auto& options = std::get<CommandLine::Options>(parsed);
    const RedactingLogger log(std::make_shared<StandardErrorLogSink>(), "core");

    // The configuration directory; without it the phones are still kept for this run.
    const auto directory = Configuration::directory(options.config, Configuration::processEnvironment());
    std::error_code created;
    std::filesystem::create_directories(directory, created);
    if (created) log.child("cli").warn("config_directory_failed", LogField::id("errno", created.value()));

    // Secrets under the profile's prefix, the registry file, and this computer's identity.
    auto secure =
        std::make_shared<SecretServiceStore>(Configuration::keyPrefix(options.profile),
                                             SecretServiceStore::defaultCallTimeout, log.child("keyring"));
    const auto registryFile = Configuration::registryFile(directory, options.profile);
    std::shared_ptr<const DeviceIdentity> identity;
    try {
        SystemClock clock;
        SystemRandom random;
        identity = std::make_shared<const DeviceIdentity>(
            IdentityStore::loadOrCreate(*secure, options.name, clock, random, log));
    } catch (const std::exception&) {
        // Reported, not absorbed: the one line says what to do, and the program ends.
        LineWriter(STDERR_FILENO).write(keyringMessage);
        return 1;
    }

    ControlPlane plane(2);

    // The platform: TLS to the phone, discovery, the keyring, the phones file and the broadcast
    // probe. No decoders, virtual devices or folder mount, and settings in memory for this run. The
    // Avahi browser is made only when a connection first needs it, so start-up touches no network.
    auto discovery = std::make_shared<DiscoveryOnFirstUse>(DiscoveryOnFirstUse::avahi());
    DesktopPlatform platform;
    platform.dialer = std::make_shared<TLSTargetDialer>(
        *identity, std::chrono::seconds(3), plane.context.get_executor(), SystemSleeper::shared(), discovery);
    platform.discovery = discovery;
    platform.network = std::make_shared<NoNetworkEvents>();
    platform.secure = secure;
    platform.registryFile = registryFile;
    platform.probe = std::make_shared<SocketBroadcastProbe>(log.child("probe"));
    platform.micDecoder = MicMacFeature::liveDecoder();
    platform.log = log;
    auto client = DesktopClient::create(options.name, "Computer", identity, std::move(platform),
                                        {.executor = plane.context.get_executor()});

    // The output and the shell: lines leave through a writer thread of their own, so a reader that
    // stops reading stalls no command.
    ShellOutput out(STDOUT_FILENO, log.child("cli"));
    DesktopShell shell(
        plane.context.get_executor(), std::make_shared<DesktopShellClient>(client),
        [&out](std::string_view line) { out.line(std::string(line)); },
        [&out](std::string prefix, std::string text) { out.text(std::move(prefix), std::move(text)); });

    // The main loop: one command finished before the next line is read.
    std::string line;
    bool goOn = true;
    while (goOn && std::getline(std::cin, line)) {
        goOn = await(plane.context, shell.handle(std::move(line)));
        line.clear();
    }
    if (goOn) await(plane.context, shell.endOfInput());
    // Everything the client still runs ends before the control plane's threads do.
    await(plane.context, client->close());
    return 0;
}

} // namespace velmora
