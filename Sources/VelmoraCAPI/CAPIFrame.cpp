// The frame of the C interface: the version text, creating and destroying a handle, and the release
// of returned memory.

#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/CAPIPlatform.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/HostSecureStore.h"
#include "VelmoraCLI/DiscoveryOnFirstUse.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraFFmpeg/FFmpegOpusDecoder.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"
#include "VelmoraLinux/SecretServiceStore.h"
#include "VelmoraLinux/SocketBroadcastProbe.h"
#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraSession/IdentityStore.h"
#include "VelmoraSession/NetworkEvents.h"
#include "VelmoraSession/TLSTargetDialer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

using namespace velmora;

namespace {

// Which step of loading the device identity a store was last asked for, so that a failed creation
// can say what failed.
enum class IdentityStep { read, write };
// Where the secrets are kept.
enum class SecretStore { secretService, host };

constexpr std::string_view rawValue(SecretStore store) {
    return store == SecretStore::secretService ? "secret_service" : "host";
}

constexpr std::string_view rawValue(IdentityStep step) {
    return step == IdentityStep::read ? "read" : "write";
}

// Passes every call on and remembers the kind of the last one; used only while the identity loads.
class StepRecordingStore final : public SecureStore {
public:
    explicit StepRecordingStore(SecureStore& inner) : inner_(inner) {}
    std::optional<Bytes> data(std::string_view key) override {
        step = IdentityStep::read;
        return inner_.data(key);
    }
    std::optional<Bytes> existing(std::string_view key) override {
        step = IdentityStep::read;
        return inner_.existing(key);
    }
    void set(ByteView value, std::string_view key) override {
        step = IdentityStep::write;
        inner_.set(value, key);
    }
    void remove(std::string_view key) override {
        step = IdentityStep::write;
        inner_.remove(key);
    }
    IdentityStep step = IdentityStep::read;

private:
    SecureStore& inner_;
};

// The secure store a host record asks for: the host's own callbacks as soon as one is given, the
// desktop keyring otherwise.
std::shared_ptr<SecureStore> secureStoreFor(const std::shared_ptr<HostGate>& gate,
                                            const RedactingLogger& log) {
    if (gate->hasSecretCallbacks()) return std::make_shared<HostSecureStore>(gate);
    return std::make_shared<SecretServiceStore>(std::string(), SecretServiceStore::defaultCallTimeout,
                                                log.child("keyring"));
}

DesktopPlatform platformFor(const std::shared_ptr<const DeviceIdentity>& identity,
                            std::shared_ptr<SecureStore> secure, const char* dataDir,
                            const RedactingLogger& log) {
    const auto executor = CRuntime::shared().executor();
    // Avahi comes to life when a connection first browses or resolves, never at creation.
    auto discovery = std::make_shared<DiscoveryOnFirstUse>(DiscoveryOnFirstUse::avahi());
    DesktopPlatform platform;
    platform.dialer = std::make_shared<TLSTargetDialer>(*identity, std::chrono::seconds(3), executor,
                                                        SystemSleeper::shared(), discovery);
    platform.discovery = discovery;
    platform.network = std::make_shared<NoNetworkEvents>();
    platform.secure = std::move(secure);
    if (dataDir) {
        const std::filesystem::path directory(textIn(dataDir));
        platform.registryFile = directory / "phones.json";
        platform.iconDirectory = directory / "icons";
        platform.settingsDirectory = directory;
    }
    // The broadcast probe's absorbed failures reach the host's log like every component's.
    platform.probe = std::make_shared<SocketBroadcastProbe>(log.child("probe"));
    platform.folders = fuseFolders(executor, log.child("files"));
    platform.videoDecoder = FFmpegVideoDecoder::make();
    platform.micDecoder = FFmpegOpusDecoder::decoders();
    platform.log = log;
    return platform;
}

} // namespace

extern "C" {

const char* velmora_version(void) {
    // Built once and kept for the life of the process: every call returns the same pointer.
    static const char* const text = [] {
        const auto range = ProtocolVersions::supported;
        return textOut("0.1.0 (protocol " + std::to_string(range.lower) + "-" + std::to_string(range.upper) +
                       ")");
    }();
    return text;
}

velmora_client* velmora_client_create(const char* name, const char* dataDir, const velmora_host* host) {
    if (!name || !host) return nullptr;
    std::shared_ptr<HostGate> gate;
    std::shared_ptr<HostLogSink> sink;
    try {
        gate = std::make_shared<HostGate>(*host);
        sink = std::make_shared<HostLogSink>(gate);
    } catch (const std::bad_alloc&) {
        // Out of memory before there is a log to say so: the NULL handle is all the host hears.
        return nullptr;
    }
    // Every line goes to the host's log callback; a host that gives none hears nothing.
    const RedactingLogger log(std::move(sink), "core");
    try {
        const auto capiLog = log.child("capi");
        if (host->secret_set && !host->secret_get) {
            // Every secret would read as absent, so every start would make and store a new
            // identity, and every pairing would be lost with the old one.
            capiLog.error("create_refused_secret_set_without_get", LogField::flag("secret_get", false),
                          LogField::flag("secret_set", true));
            return nullptr;
        }
        const auto computerName = textIn(name);
        auto secure = secureStoreFor(gate, log);
        std::shared_ptr<const DeviceIdentity> identity;
        {
            SystemClock clock;
            SystemRandom random;
            StepRecordingStore recording(*secure);
            try {
                identity = std::make_shared<const DeviceIdentity>(
                    IdentityStore::loadOrCreate(recording, computerName, clock, random, log));
            } catch (const SecretServiceError& failure) {
                // The desktop keyring could not give or keep this computer's identity: say which
                // service, which step and how, not just that something failed.
                capiLog.error("create_failed", LogField::state("store", SecretStore::secretService),
                              LogField::state("step", recording.step),
                              LogField::state("error", failure.code()));
                return nullptr;
            } catch (const HostSecureStore::Refused&) {
                capiLog.error("create_failed", LogField::state("store", SecretStore::host),
                              LogField::state("step", recording.step));
                return nullptr;
            }
        }
        auto platform = platformFor(identity, std::move(secure), dataDir, log);
        auto desktop = DesktopClient::create(computerName, "Computer", identity, std::move(platform),
                                             {.executor = CRuntime::shared().executor()});
        auto object = std::make_shared<CClient>(std::move(desktop), gate, capiLog);
        object->frames = makeFrames(gate, false);
        object->previewFrames = makeFrames(gate, true);
        auto* handle = CClient::open(object);
        try {
            startWatchers(*object);
        } catch (...) {
            logUnhandled(capiLog, "create_failed");
            object->destroy();
            return nullptr;
        }
        return handle;
    } catch (...) {
        logUnhandled(log.child("capi"), "create_failed");
        return nullptr;
    }
}

void velmora_client_destroy(velmora_client* p) {
    try {
        CClient::destroyHandle(p);
    } catch (...) {
        // Only running out of memory or threads can end up here, and the log may be closed already.
        if (auto self = CClient::acquire(p)) logUnhandled(self->log, "destroy_failed");
    }
}

void velmora_free(void* pointer) {
    std::free(pointer);
}

} // extern "C"
