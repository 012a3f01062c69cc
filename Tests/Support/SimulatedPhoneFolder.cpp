/*
 * Builds both ends of a files session in one process. The constructor scripts the phone's server,
 * enters it with the computer as an already paired phone, and stacks session manager, transport,
 * files client and volume source, each on the one before. connect() then starts the manager and
 * polls for a session. Teardown runs the other way: source, manager, files service, server.
 */
#include "Support/SimulatedPhoneFolder.h"

#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraSession/AsyncDeviceRegistry.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraSession/TLSTargetDialer.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <thread>

namespace velmora::test {

SimulatedPhoneFolder::SimulatedPhoneFolder(const Executor& executor, Options options) : executor_(executor) {
    files = std::make_unique<SimulatedPhoneFiles>(server);
    auto ack = server.helloAck();
    ack.set_bulk_port(files->bulkPort());
    for (const auto& capability : options.capabilities)
        ack.add_capabilities(capability);
    server.setHelloAck(ack);

    auto random = std::make_shared<SystemRandom>();
    auto identity = std::make_shared<DeviceIdentity>(
        DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), *random));
    const auto fingerprint = server.fingerprint();
    // Made from the running server's own fingerprint and port, so no pairing or discovery has to
    // take place first.
    PairedPhone phone(fingerprint.deviceID(), "Simulated Phone", "Simulator",
                      Bytes(fingerprint.bytes().begin(), fingerprint.bytes().end()), std::nullopt, 0);
    phone.customAddress = std::string(SimulatedPhoneServer::host) + ":" + std::to_string(server.port());
    auto registry = std::make_shared<DeviceRegistry>(std::nullopt, std::make_shared<InMemorySecureStore>());
    registry->add(phone, Bytes(32, 0x42));
    // The sleeper pointer is built on an empty owner, so it never deletes the shared sleeper it
    // points to.
    manager = SessionManager::create(
        executor,
        {.phone = phone,
         .registry = std::make_shared<AsyncDeviceRegistry>(registry, std::make_shared<BlockingPool>(1)),
         .identity = identity,
         .dialer = std::make_shared<TLSTargetDialer>(*identity, TLSDialer::defaultTimeout, executor,
                                                     SystemSleeper::shared(), nullptr),
         .discovery = std::make_shared<NoDiscovery>(),
         .network = std::make_shared<NoNetworkEvents>(),
         .sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<void>{}, &SystemSleeper::shared()),
         .deviceClock = std::make_shared<SystemClock>(),
         .random = random,
         .localInfo = {},
         .capabilities = {},
         .attemptWindow = std::chrono::seconds(2)});

    transport =
        std::make_shared<SessionFilesTransport>(executor, PhoneSessions::of(manager), options.connectTimeout);
    client = FilesClient::make(transport,
                               {.timeout = options.requestTimeout, .transferIdle = options.requestTimeout});
    source =
        PhoneVolumeSource::make(executor, client, std::make_shared<SystemClock>(), std::move(options.volume));
}

// The source is finished before the manager stops, while its last work can still reach a session.
SimulatedPhoneFolder::~SimulatedPhoneFolder() {
    if (!finished_) finish();
    stop();
    files.reset();
    server.stop();
}

// The result of start() is not looked at: a failed start shows as no session. `limit` covers only
// the wait for the session; start() has the default limit of run().
bool SimulatedPhoneFolder::connect(std::chrono::milliseconds limit) {
    run([m = manager]() { return m->start(); });
    return waitForSession(nullptr, limit);
}

// Compares pointers, so a null `previous` accepts any session. A limit of zero gives false without
// a look.
bool SimulatedPhoneFolder::waitForSession(const std::shared_ptr<PhoneSession>& previous,
                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto current = manager->currentSession();
        if (current && current != previous) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Marked as finished before the run, so the destructor does not try again after a time-out. Empty
// when the run timed out or threw.
std::optional<PhoneVolumeSource::Finished> SimulatedPhoneFolder::finish(std::chrono::milliseconds limit) {
    finished_ = true;
    return run([s = source]() { return s->finish(); }, limit);
}

void SimulatedPhoneFolder::stop() {
    if (stopped_) return;
    stopped_ = true;
    run([m = manager]() { return m->stop(); });
}

} // namespace velmora::test
