// The desktop client: construction, the synchronous reads, settings sections, shortcuts, the
// diagnostics log, and the operations it forwards to its feature wirings. Connecting is in
// DesktopClientConnection.cpp.

#include "VelmoraDesktop/DesktopClient.h"

#include "FeatureNotifications/HistoryOpening.h"
#include "VelmoraDesktop/DesktopClientConnection.h"

namespace velmora {

namespace {

// Fills in only what the caller left null, so tests or a host can replace a single service. The
// executor gets no default and has to be supplied.
DesktopClient::Environment withDefaults(DesktopClient::Environment env) {
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing, so the shared sleeper is never deleted through it.
    if (!env.sleeper)
        env.sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &SystemSleeper::shared());
    if (!env.clock) env.clock = std::make_shared<SystemClock>();
    if (!env.random) env.random = std::make_shared<SystemRandom>();
    if (!env.pool) env.pool = std::make_shared<BlockingPool>(2);
    return env;
}

std::shared_ptr<NotificationHistory> openHistory(const DesktopPlatform& platform, RandomSource& random,
                                                 const RedactingLogger& log) {
    // Both are needed: the directory for the history itself and the secure store for its key. A
    // null result means the client runs without a history.
    if (!platform.settingsDirectory || !platform.secure) return nullptr;
    // A key that cannot be read or kept means no history for this run: rows sealed under a key that
    // is lost would be unreadable for ever.
    return openNotificationHistory(*platform.settingsDirectory, *platform.secure, random,
                                   log.child("history"));
}

} // namespace

std::shared_ptr<DesktopClient> DesktopClient::create(std::string name, std::string model,
                                                     std::shared_ptr<const DeviceIdentity> identity,
                                                     DesktopPlatform platform, Environment environment) {
    // The client has to be owned by a `shared_ptr`, because its asynchronous operations call
    // `shared_from_this`.
    return std::make_shared<DesktopClient>(std::move(name), std::move(model), std::move(identity),
                                           std::move(platform), std::move(environment));
}

// The base is initialised first, so `Actor` reads the executor before the environment is moved
// into `env_`. The members follow in the order of their declaration, whatever the order written
// here: `platform_`, `env_` and `log_` must be declared before the registry, settings, icons and
// notifications that are built from them.
DesktopClient::DesktopClient(std::string name, std::string model,
                             std::shared_ptr<const DeviceIdentity> identity, DesktopPlatform platform,
                             Environment environment)
    : Actor(environment.executor), name_(std::move(name)), model_(std::move(model)),
      identity_(std::move(identity)), platform_(std::move(platform)),
      env_(withDefaults(std::move(environment))), log_(platform_.log),
      registry_(
          std::make_shared<DeviceRegistry>(platform_.registryFile, platform_.secure, log_.child("registry"))),
      asyncRegistry_(std::make_shared<AsyncDeviceRegistry>(registry_, env_.pool)),
      settings_(std::make_shared<DesktopSettings>(platform_.settingsDirectory, log_.child("settings"))),
      icons_(platform_.iconDirectory ? std::make_shared<AppIconCache>(*platform_.iconDirectory) : nullptr),
      posted_(std::make_shared<DesktopNotifications>(log_.child("notifications"), icons_, env_.pool)) {
    // Uses the random source of `env_`, where a default has already been filled in, and runs
    // before the notifications wiring is given the history below.
    history_ = openHistory(platform_, *env_.random, log_);
    // Reads the shortcuts through `settings_`, so that the input front end has the user's map
    // before any connection exists.
    input_->setShortcuts(pcShortcuts());
    // One constant bundle is shared by all the wirings. They run on this client's strand and use
    // the same registry and settings objects as the client itself.
    services_ = std::make_shared<const WiringServices>(WiringServices{.strand = strand(),
                                                                      .env = env_,
                                                                      .platform = platform_,
                                                                      .log = log_,
                                                                      .identity = identity_,
                                                                      .registry = registry_,
                                                                      .settings = settings_,
                                                                      .sessionReady = sessionReady_});
    // Kept in a variable because the microphone wiring below is built from this camera's
    // `states()`.
    auto camera = std::make_shared<CameraWiring>(services_);
    // The connection holds the features in this order: it tells them of sessions, stops and closes
    // them in it. Files come first (the folder goes down before anything else stops); remote control
    // comes after mirroring, and the microphone after the camera (the lip-sync link).
    wirings_ = {
        std::make_shared<FilesWiring>(services_),
        std::make_shared<ClipboardWiring>(services_),
        std::make_shared<NotificationsWiring>(services_, posted_, history_, icons_),
        std::make_shared<MirroringWiring>(services_, input_),
        camera,
        std::make_shared<MicrophoneWiring>(services_, camera->states()),
        std::make_shared<ControlWiring>(services_, input_),
        std::make_shared<SystemStatusWiring>(services_),
    };
}

DesktopClient::~DesktopClient() = default;

// --- Reads -----------------------------------------------------------------------------------------

std::vector<PairedPhone> DesktopClient::pairedPhones() const {
    return registry_->all();
}

bool DesktopClient::hasKey(std::string_view deviceID) const {
    return registry_->kPair(deviceID).has_value();
}

std::string DesktopClient::perPhoneKey(std::string_view prefix, std::string_view deviceID) {
    // The qualified name picks the free function. Without `velmora::` the call would find this
    // member and recurse without end.
    return velmora::perPhoneKey(prefix, deviceID);
}

std::string DesktopClient::micFile() const {
    return wiring<MicrophoneWiring>().settingsFile();
}

std::string DesktopClient::cameraFile() const {
    return wiring<CameraWiring>().settingsFile();
}

// `notificationSettings`, `setNotificationSettings` and the "notifications" section all take the
// document's name from here, so reading and writing cannot drift apart.
std::string DesktopClient::notificationsFile() const {
    return wiring<NotificationsWiring>().settingsFile();
}

AsyncStream<PhoneText> DesktopClient::phoneClipboardUpdates() {
    return wiring<ClipboardWiring>().phoneTexts();
}

AsyncStream<ClipImage> DesktopClient::phoneClipboardImageUpdates() {
    return wiring<ClipboardWiring>().phoneImages();
}

AsyncStream<ClipSendOutcome> DesktopClient::clipboardSendFailures() {
    return wiring<ClipboardWiring>().sendFailures();
}

AsyncStream<SystemStatusAvailability> DesktopClient::systemStatusUpdates() {
    return wiring<SystemStatusWiring>().updates();
}

AsyncStream<std::int64_t> DesktopClient::notificationHistoryUpdates() {
    return wiring<NotificationsWiring>().historyUpdates();
}

AsyncStream<ControlAvailability> DesktopClient::controlUpdates() {
    return wiring<ControlWiring>().updates();
}

AsyncStream<MirrorState> DesktopClient::mirrorUpdates() {
    return wiring<MirroringWiring>().updates();
}

AsyncStream<CameraStreamState> DesktopClient::cameraUpdates() {
    return wiring<CameraWiring>().updates();
}

AsyncStream<std::int64_t> DesktopClient::cameraPanelUpdates() {
    return wiring<CameraWiring>().panelUpdates();
}

AsyncStream<MicStreamState> DesktopClient::microphoneUpdates() {
    return wiring<MicrophoneWiring>().updates();
}

std::optional<std::string> DesktopClient::clipboardText() const {
    // The pasteboard holds whatever was set last, from either side: a text set through
    // `setClipboard` or one the phone copied.
    return wiring<ClipboardWiring>().pasteboard()->text();
}

std::optional<ClipImage> DesktopClient::clipboardImage() const {
    return wiring<ClipboardWiring>().pasteboard()->image();
}

void DesktopClient::mirrorPresented(std::uint32_t frameID, std::uint64_t captureUs) {
    // Goes straight to the wiring, not through the strand as the operations further down do, so it
    // has run by the time the call returns.
    wiring<MirroringWiring>().presented(frameID, captureUs);
}

void DesktopClient::cameraPresented(std::uint32_t frameID, std::uint64_t captureUs) {
    // Direct as well, for the same reason as `mirrorPresented`: the caller waits for no coroutine.
    wiring<CameraWiring>().presented(frameID, captureUs);
}

std::optional<std::string> DesktopClient::phoneAddress() const {
    // Only the first phone of the registry counts. The result is empty both when no phone is
    // paired and when that phone has no address of its own.
    const auto phones = registry_->all();
    if (phones.empty()) return std::nullopt;
    return phones.front().customAddress;
}

std::string DesktopClient::connectionJSON(const ConnectionState& state) const {
    // One copy of the list serves the whole call, so the name and the address belong to the same
    // phone even if the registry changes meanwhile. Without a phone the texts get an empty name
    // and no address.
    const auto phones = registry_->all();
    if (phones.empty()) return DesktopShellTexts::connectionJSON(state, "", std::nullopt);
    return DesktopShellTexts::connectionJSON(state, phones.front().name, phones.front().customAddress);
}

ClipSettings DesktopClient::clipSettings() const {
    // The second argument is the fallback, so a section never saved reads as a default
    // `ClipSettings`.
    return settings_->value("clipboard.json", ClipSettings{});
}

MirrorSettings DesktopClient::mirrorSettings() const {
    return settings_->value("mirroring.json", MirrorSettings{});
}

NotificationSettings DesktopClient::notificationSettings() const {
    return settings_->value(notificationsFile(), NotificationSettings{});
}

CameraPreferences DesktopClient::cameraPreferences() const {
    return wiring<CameraWiring>().preferences();
}

MicPreferences DesktopClient::micPreferences() const {
    return wiring<MicrophoneWiring>().preferences();
}

PCShortcutMap DesktopClient::pcShortcuts() const {
    // The fallback is the built-in map, not an empty one, so a first run already has working
    // shortcuts. `restoreDefaultShortcuts` writes the same map.
    return settings_->value("shortcuts-pc.json", PCShortcutMap::defaultMap());
}

std::string DesktopClient::diagnosticsJSON() const {
    return diagnosticsOut_->value().toJSON();
}

void DesktopClient::record(const ConnectionStatus& status, std::string_view phone) {
    // The lock covers reading the current value, computing the next and publishing it. Two
    // statuses recorded at once would otherwise both start from the same value, and one of them
    // would be lost.
    std::lock_guard lock(diagnosticsLock_);
    auto next = recorder_.record(diagnosticsOut_->value(), status, phone, env_.clock->wallMillis());
    // An empty `next` means the recorder has nothing to add, and readers of the diagnostics are
    // not woken.
    if (next) diagnosticsOut_->publish(std::move(*next));
}

// --- Settings sections and shortcuts ---------------------------------------------------------------

std::optional<std::string> DesktopClient::settingsJSON(std::string_view section) const {
    // Stays empty for a name that matches no branch, which tells an unknown section from one that
    // holds defaults. The camera's preferences have no branch, so "camera" gives nothing either.
    // Each text is encoded from the typed value, not copied from a file, so defaults appear in it
    // too.
    std::optional<std::string> text;
    if (section == "clipboard") {
        text = SettingsDocument<ClipSettings>::encode(clipSettings());
    } else if (section == "mirroring") {
        text = SettingsDocument<MirrorSettings>::encode(mirrorSettings());
    } else if (section == "shortcuts") {
        text = SettingsDocument<PCShortcutMap>::encode(pcShortcuts());
    } else if (section == "desktop") {
        text = SettingsDocument<DesktopPreferences>::encode(
            settings_->value("desktop.json", DesktopPreferences{}));
    } else if (section == "notifications") {
        text = SettingsDocument<NotificationSettings>::encode(notificationSettings());
    } else if (section == "microphone") {
        text = SettingsDocument<MicPreferences>::encode(micPreferences());
    }
    return text;
}

bool DesktopClient::setShortcut(GlobalAction action, const PCKey& key, KeyModifiers modifiers) {
    // Works on a copy. When `setOnly` refuses the key, the stored map and the one in the input
    // front end both stay as they were.
    auto map = pcShortcuts();
    if (!map.setOnly(action, key, modifiers)) return false;
    setPCShortcuts(std::move(map));
    return true;
}

void DesktopClient::restoreDefaultShortcuts() {
    setPCShortcuts(PCShortcutMap::defaultMap());
}

void DesktopClient::setPCShortcuts(PCShortcutMap map) {
    // Stored first, because the next line moves the map away. Both steps are needed: the document
    // serves the next run, the front end the current one.
    settings_->set("shortcuts-pc.json", map);
    input_->setShortcuts(std::move(map));
}

Awaitable<bool> DesktopClient::setSettingsJSON(std::string section, std::string json) {
    // The strong reference keeps the client alive until the coroutine has finished, even if the
    // host lets go of it meanwhile. The section and the text are moved into the lambda for the
    // same reason.
    auto self = shared_from_this();
    return onActor([self, section = std::move(section), json = std::move(json)]() -> Awaitable<bool> {
        if (section == "clipboard") {
            // Decoding comes before any write, so a text that does not decode returns false and
            // leaves both the document and the running feature unchanged.
            auto value = SettingsDocument<ClipSettings>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->services_->storeSetting("clipboard.json", *value);
            // The order is decode, store, apply. A failed write ends here, so false always means
            // that the running feature still has its former settings.
            if (!stored) co_return false;
            // Reaches a feature only while one is attached; otherwise the stored document is read
            // by the next `prepare`.
            co_await self->wiring<ClipboardWiring>().update(*value);
            co_return true;
        }
        if (section == "mirroring") {
            auto value = SettingsDocument<MirrorSettings>::decode(json);
            if (!value) co_return false;
            // This section is only stored: nothing is handed to the mirroring wiring here, and the
            // result is simply whether the write succeeded.
            co_return co_await self->services_->storeSetting("mirroring.json", *value);
        }
        if (section == "shortcuts") {
            auto value = SettingsDocument<PCShortcutMap>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->services_->storeSetting("shortcuts-pc.json", *value);
            if (!stored) co_return false;
            // The value may be moved only now, as the store above still needed it. Shortcuts act
            // at once, with or without a phone.
            self->input_->setShortcuts(std::move(*value));
            co_return true;
        }
        if (section == "desktop") {
            auto value = SettingsDocument<DesktopPreferences>::decode(json);
            if (!value) co_return false;
            // Stored only, like "mirroring"; no wiring is told.
            co_return co_await self->services_->storeSetting("desktop.json", *value);
        }
        if (section == "notifications") {
            auto value = SettingsDocument<NotificationSettings>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->services_->storeSetting(self->notificationsFile(), *value);
            if (!stored) co_return false;
            // Applied after the write for the same reason as the clipboard section: a false result
            // must leave the running feature as it was.
            co_await self->wiring<NotificationsWiring>().apply(std::move(*value));
            co_return true;
        }
        if (section == "microphone") {
            // The microphone wiring gets the raw text and handles the whole section itself; its
            // answer is passed on unchanged.
            const bool stored = co_await self->wiring<MicrophoneWiring>().setSection(json);
            co_return stored;
        }
        // An unknown section gives the same false as a refused document or a failed write, so the
        // caller cannot tell these apart.
        co_return false;
    });
}

Awaitable<void> DesktopClient::setClipSettings(ClipSettings settings) {
    auto self = shared_from_this();
    return onActor([self, settings]() -> Awaitable<void> {
        // The result is not looked at, so the running feature follows the new settings even when
        // they could not be written. `setSettingsJSON` differs: there a failed write stops the
        // change.
        co_await self->services_->storeSetting("clipboard.json", settings);
        co_await self->wiring<ClipboardWiring>().update(settings);
    });
}

// --- Forwarded to the wirings --------------------------------------------------------------------------

Awaitable<void> DesktopClient::setClipboard(std::string text, bool concealed) {
    // The lambda owns the text, since the caller's string may be gone by the time it runs. Its
    // captures are constant, so `setText` receives a copy of its own that lives in its coroutine.
    // The operations below pass their arguments in the same way.
    return forward<ClipboardWiring>([text = std::move(text), concealed](ClipboardWiring& clipboard) {
        return clipboard.setText(text, concealed);
    });
}

Awaitable<bool> DesktopClient::setClipboardImage(ClipImage image) {
    // Copying the `ClipImage` copies its MIME type but shares the encoded bytes. False comes back
    // for a type other than PNG or JPEG.
    return forward<ClipboardWiring>(
        [image = std::move(image)](ClipboardWiring& clipboard) { return clipboard.setImage(image); });
}

Awaitable<std::string> DesktopClient::notificationsJSON(std::optional<std::string> search) {
    // The optional is passed on as it is, so no search and a search for an empty text remain two
    // different requests.
    return forward<NotificationsWiring>([search = std::move(search)](NotificationsWiring& notifications) {
        return notifications.panelJSON(search);
    });
}

Awaitable<void> DesktopClient::replyToNotification(std::string key, std::string text) {
    return forward<NotificationsWiring>(
        [key = std::move(key), text = std::move(text)](NotificationsWiring& notifications) {
            return notifications.reply(key, text);
        });
}

Awaitable<void> DesktopClient::respond(std::string identifier, UserAction action) {
    return forward<NotificationsWiring>(
        [identifier = std::move(identifier), action = std::move(action)](NotificationsWiring& notifications) {
            return notifications.respond(identifier, action);
        });
}

Awaitable<void> DesktopClient::setNotificationSettings(NotificationSettings settings) {
    auto self = shared_from_this();
    // Captured by value because the settings are used twice, once for the document and once for
    // the feature, with an await in between.
    return onActor([self, settings = std::move(settings)]() -> Awaitable<void> {
        // A store that could not write has logged it; the feature still follows the user's choice
        // for this connection.
        co_await self->services_->storeSetting(self->notificationsFile(), settings);
        co_await self->wiring<NotificationsWiring>().apply(settings);
    });
}

Awaitable<void> DesktopClient::watchSystemStatus(bool on) {
    return forward<SystemStatusWiring>([on](SystemStatusWiring& status) { return status.watch(on); });
}

Awaitable<void> DesktopClient::mountFiles(std::filesystem::path folder) {
    return forward<FilesWiring>(
        [folder = std::move(folder)](FilesWiring& files) { return files.mount(folder); });
}

Awaitable<void> DesktopClient::unmountFiles() {
    return forward<FilesWiring>([](FilesWiring& files) { return files.unmount(); });
}

Awaitable<bool> DesktopClient::filesMounted() {
    return forward<FilesWiring>([](FilesWiring& files) { return files.mounted(); });
}

Awaitable<MirrorState> DesktopClient::startMirror(bool takeOver, std::shared_ptr<FramePresenting> presenter) {
    // The captured pointer keeps the presenter alive until the wiring has received it. The state
    // returned is the wiring's own answer to the start; later changes arrive through
    // `mirrorUpdates`.
    return forward<MirroringWiring>([takeOver, presenter = std::move(presenter)](MirroringWiring& mirroring) {
        return mirroring.start(takeOver, presenter);
    });
}

Awaitable<void> DesktopClient::stopMirror() {
    return forward<MirroringWiring>([](MirroringWiring& mirroring) { return mirroring.stop(); });
}

Awaitable<std::optional<MirrorStats>> DesktopClient::mirrorStats() {
    return forward<MirroringWiring>([](MirroringWiring& mirroring) { return mirroring.stats(); });
}

Awaitable<CameraStreamState> DesktopClient::startCamera(std::optional<CameraLensInfo::Facing> facing,
                                                        CameraControls controls, bool takeOver,
                                                        std::shared_ptr<FramePresenting> into) {
    // An empty `facing` is forwarded as it is, which leaves the choice of camera to the wiring.
    return forward<CameraWiring>(
        [facing, controls = std::move(controls), takeOver, into = std::move(into)](CameraWiring& camera) {
            return camera.start(facing, controls, takeOver, into);
        });
}

Awaitable<void> DesktopClient::stopCamera() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.stop(); });
}

Awaitable<void> DesktopClient::switchCamera(CameraLensInfo::Facing facing) {
    return forward<CameraWiring>([facing](CameraWiring& camera) { return camera.switchTo(facing); });
}

Awaitable<void> DesktopClient::cameraUpdate(std::function<void(CameraControls&)> change) {
    // The caller hands over an edit of the controls, not a full set, so it need not know the
    // values it leaves alone. The function is stored and run later, so whatever it captures must
    // still be valid then.
    return forward<CameraWiring>(
        [change = std::move(change)](CameraWiring& camera) { return camera.update(change); });
}

Awaitable<void> DesktopClient::cameraSelect(std::string lensID, double zoom) {
    return forward<CameraWiring>(
        [lensID = std::move(lensID), zoom](CameraWiring& camera) { return camera.select(lensID, zoom); });
}

Awaitable<void> DesktopClient::cameraFacing(CameraLensInfo::Facing facing) {
    return forward<CameraWiring>([facing](CameraWiring& camera) { return camera.face(facing); });
}

Awaitable<void> DesktopClient::cameraRotate() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.rotate(); });
}

Awaitable<void> DesktopClient::cameraMirror(bool on) {
    return forward<CameraWiring>([on](CameraWiring& camera) { return camera.mirror(on); });
}

Awaitable<void> DesktopClient::cameraFocus(double x, double y) {
    return forward<CameraWiring>([x, y](CameraWiring& camera) { return camera.focus(x, y); });
}

Awaitable<void> DesktopClient::cameraAutoFocus() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.autoFocus(); });
}

Awaitable<CameraOrientation> DesktopClient::shownOrientation() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.shownOrientation(); });
}

Awaitable<std::string> DesktopClient::cameraPanelJSON() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.panelJSON(); });
}

Awaitable<void> DesktopClient::enableWebcam(std::shared_ptr<VirtualCamera> camera,
                                            std::optional<CameraLensInfo::Facing> facing) {
    // The device is captured as `webcam` to keep it apart from the camera wiring that receives it.
    // Both the device and the optional facing are passed on without a check.
    return forward<CameraWiring>([webcam = std::move(camera), facing](CameraWiring& wiring) {
        return wiring.enableWebcam(webcam, facing);
    });
}

Awaitable<void> DesktopClient::disableWebcam() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.disableWebcam(); });
}

Awaitable<void> DesktopClient::takeOverWebcam() {
    return forward<CameraWiring>([](CameraWiring& camera) { return camera.takeOverWebcam(); });
}

Awaitable<void> DesktopClient::setWebcamFacing(CameraLensInfo::Facing facing) {
    return forward<CameraWiring>([facing](CameraWiring& camera) { return camera.setWebcamFacing(facing); });
}

Awaitable<void> DesktopClient::setCameraPreview(std::shared_ptr<FramePresenting> preview) {
    return forward<CameraWiring>(
        [preview = std::move(preview)](CameraWiring& camera) { return camera.setPreview(preview); });
}

Awaitable<void> DesktopClient::enableMicrophone(std::shared_ptr<VirtualMicrophone> microphone) {
    // Shares ownership of the device with the wiring, so the host may drop its own pointer after
    // the call.
    return forward<MicrophoneWiring>(
        [device = std::move(microphone)](MicrophoneWiring& wiring) { return wiring.enable(device); });
}

Awaitable<void> DesktopClient::disableMicrophone() {
    return forward<MicrophoneWiring>([](MicrophoneWiring& microphone) { return microphone.disable(); });
}

Awaitable<void> DesktopClient::startMicrophone(std::shared_ptr<MicOutput> output, bool takeOver) {
    // Takes an output given by the caller, where `enableMicrophone` takes a virtual device; the
    // two are separate entry points of the wiring.
    return forward<MicrophoneWiring>([output = std::move(output), takeOver](MicrophoneWiring& microphone) {
        return microphone.start(output, takeOver);
    });
}

Awaitable<void> DesktopClient::stopMicrophone() {
    return forward<MicrophoneWiring>([](MicrophoneWiring& microphone) { return microphone.stop(); });
}

Awaitable<bool> DesktopClient::setMicPreferences(MicPreferences preferences) {
    // The answer comes from the wiring, as for the "microphone" section, so this client never
    // writes the microphone's document itself.
    return forward<MicrophoneWiring>([preferences = std::move(preferences)](MicrophoneWiring& microphone) {
        return microphone.setPreferences(preferences);
    });
}

Awaitable<std::string> DesktopClient::microphonePanelJSON() {
    return forward<MicrophoneWiring>([](MicrophoneWiring& microphone) { return microphone.panelJSON(); });
}

Awaitable<void> DesktopClient::takeOverMicrophone() {
    return forward<MicrophoneWiring>([](MicrophoneWiring& microphone) { return microphone.takeOver(); });
}

} // namespace velmora
