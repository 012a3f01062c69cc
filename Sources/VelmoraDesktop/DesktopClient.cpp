// The desktop client: construction, the synchronous reads, settings sections, shortcuts, the
// diagnostics log, the clipboard and the notification panel. Connecting is in
// DesktopClientConnection.cpp; the camera, the webcam and the microphone in their own files.

#include "VelmoraDesktop/DesktopClient.h"

#include "FeatureClipboard/ClipboardMacFeature.h"
#include "FeatureNotifications/HistoryOpening.h"
#include "FeatureNotifications/NotificationsMacFeature.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/VLCrypto.h"
#include "VelmoraDesktop/DesktopClientConnection.h"
#include "VelmoraSession/PhoneAddress.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

DesktopClient::Environment withDefaults(DesktopClient::Environment env) {
    if (!env.sleeper)
        env.sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &SystemSleeper::shared());
    if (!env.clock) env.clock = std::make_shared<SystemClock>();
    if (!env.random) env.random = std::make_shared<SystemRandom>();
    if (!env.pool) env.pool = std::make_shared<BlockingPool>(2);
    return env;
}

std::shared_ptr<NotificationHistory> openHistory(const DesktopPlatform& platform, RandomSource& random,
                                                 const RedactingLogger& log) {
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
    return std::make_shared<DesktopClient>(std::move(name), std::move(model), std::move(identity),
                                           std::move(platform), std::move(environment));
}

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
      posted_(std::make_shared<DesktopNotifications>(icons_, env_.pool)) {
    history_ = openHistory(platform_, *env_.random, log_);
    input_->setShortcuts(pcShortcuts());
}

DesktopClient::~DesktopClient() = default;

// --- Reads -----------------------------------------------------------------------------------------

std::vector<PairedPhone> DesktopClient::pairedPhones() const {
    return registry_->all();
}

bool DesktopClient::hasKey(std::string_view deviceID) const {
    return registry_->kPair(deviceID).has_value();
}

std::string DesktopClient::firstDeviceID() const {
    const auto phones = registry_->all();
    return phones.empty() ? std::string() : phones.front().deviceID;
}

std::string DesktopClient::perPhoneKey(std::string_view prefix, std::string_view deviceID) {
    const bool plain = deviceID.size() <= 64 && std::ranges::all_of(deviceID, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    std::string key(prefix);
    if (plain) {
        key += deviceID;
    } else {
        // phones.json is a file anyone can edit: an id holding "/" or ".." must not name another file.
        const auto digest = VLCrypto::sha256(
            {ByteView(reinterpret_cast<const std::uint8_t*>(deviceID.data()), deviceID.size())});
        key += hex(ByteView(digest).first(16));
    }
    key += ".json";
    return key;
}

std::string DesktopClient::micFile() const {
    return perPhoneKey("microphone-", firstDeviceID());
}

std::string DesktopClient::cameraFile() const {
    return perPhoneKey("camera-", firstDeviceID());
}

std::string DesktopClient::notificationsFile() const {
    return perPhoneKey("notifications-", firstDeviceID());
}

std::optional<std::string> DesktopClient::phoneAddress() const {
    const auto phones = registry_->all();
    if (phones.empty()) return std::nullopt;
    return phones.front().customAddress;
}

std::string DesktopClient::connectionJSON(const ConnectionState& state) const {
    const auto phones = registry_->all();
    if (phones.empty()) return DesktopShellTexts::connectionJSON(state, "", std::nullopt);
    return DesktopShellTexts::connectionJSON(state, phones.front().name, phones.front().customAddress);
}

ClipSettings DesktopClient::clipSettings() const {
    return settings_->value("clipboard.json", ClipSettings{});
}

MirrorSettings DesktopClient::mirrorSettings() const {
    return settings_->value("mirroring.json", MirrorSettings{});
}

NotificationSettings DesktopClient::notificationSettings() const {
    return settings_->value(notificationsFile(), NotificationSettings{});
}

CameraPreferences DesktopClient::cameraPreferences() const {
    return settings_->value(cameraFile(), CameraPreferences{});
}

PCShortcutMap DesktopClient::pcShortcuts() const {
    return settings_->value("shortcuts-pc.json", PCShortcutMap::defaultMap());
}

std::string DesktopClient::diagnosticsJSON() const {
    return diagnosticsOut_->value().toJSON();
}

void DesktopClient::record(const ConnectionStatus& status, std::string_view phone) {
    std::lock_guard lock(diagnosticsLock_);
    auto next = recorder_.record(diagnosticsOut_->value(), status, phone, env_.clock->wallMillis());
    if (next) diagnosticsOut_->publish(std::move(*next));
}

// --- Settings sections and shortcuts ---------------------------------------------------------------

std::optional<std::string> DesktopClient::settingsJSON(std::string_view section) const {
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
        text = microphoneSectionJSON();
    }
    return text;
}

bool DesktopClient::setShortcut(GlobalAction action, const PCKey& key, KeyModifiers modifiers) {
    auto map = pcShortcuts();
    if (!map.setOnly(action, key, modifiers)) return false;
    setPCShortcuts(std::move(map));
    return true;
}

void DesktopClient::restoreDefaultShortcuts() {
    setPCShortcuts(PCShortcutMap::defaultMap());
}

void DesktopClient::setPCShortcuts(PCShortcutMap map) {
    settings_->set("shortcuts-pc.json", map);
    input_->setShortcuts(std::move(map));
}

Awaitable<bool> DesktopClient::setSettingsJSON(std::string section, std::string json) {
    auto self = shared_from_this();
    return onActor([self, section = std::move(section), json = std::move(json)]() -> Awaitable<bool> {
        if (section == "clipboard") {
            auto value = SettingsDocument<ClipSettings>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->storeSetting("clipboard.json", *value);
            if (!stored) co_return false;
            if (auto* connection = self->connection_.get()) co_await connection->clipboard->update(*value);
            co_return true;
        }
        if (section == "mirroring") {
            auto value = SettingsDocument<MirrorSettings>::decode(json);
            if (!value) co_return false;
            co_return co_await self->storeSetting("mirroring.json", *value);
        }
        if (section == "shortcuts") {
            auto value = SettingsDocument<PCShortcutMap>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->storeSetting("shortcuts-pc.json", *value);
            if (!stored) co_return false;
            self->input_->setShortcuts(std::move(*value));
            co_return true;
        }
        if (section == "desktop") {
            auto value = SettingsDocument<DesktopPreferences>::decode(json);
            if (!value) co_return false;
            co_return co_await self->storeSetting("desktop.json", *value);
        }
        if (section == "notifications") {
            auto value = SettingsDocument<NotificationSettings>::decode(json);
            if (!value) co_return false;
            const bool stored = co_await self->storeSetting(self->notificationsFile(), *value);
            if (!stored) co_return false;
            co_await self->applyNotificationSettings(std::move(*value));
            co_return true;
        }
        if (section == "microphone") {
            const bool stored = co_await self->setMicrophoneSection(json);
            co_return stored;
        }
        co_return false;
    });
}

Awaitable<void> DesktopClient::setClipSettings(ClipSettings settings) {
    auto self = shared_from_this();
    return onActor([self, settings]() -> Awaitable<void> {
        co_await self->storeSetting("clipboard.json", settings);
        if (auto* connection = self->connection_.get()) co_await connection->clipboard->update(settings);
    });
}

// --- Clipboard ---------------------------------------------------------------------------------------

Awaitable<void> DesktopClient::setClipboard(std::string text, bool concealed) {
    auto self = shared_from_this();
    return onActor([self, text = std::move(text), concealed]() -> Awaitable<void> {
        self->pasteboard_->set(ClipContent{{Rep{ClipKind::plainText, Bytes(text.begin(), text.end())}}},
                               concealed);
        if (auto* connection = self->connection_.get()) {
            auto clipboard = connection->clipboard;
            co_await clipboard->sendNow();
        }
    });
}

Awaitable<bool> DesktopClient::setClipboardImage(ClipImage image) {
    auto self = shared_from_this();
    return onActor([self, image = std::move(image)]() -> Awaitable<bool> {
        ClipKind kind;
        if (image.mime == "image/png") {
            kind = ClipKind::png;
        } else if (image.mime == "image/jpeg") {
            kind = ClipKind::jpeg;
        } else {
            co_return false;
        }
        self->pasteboard_->set(ClipContent{{Rep{kind, image.bytes}}});
        if (auto* connection = self->connection_.get()) {
            auto clipboard = connection->clipboard;
            co_await clipboard->sendNow();
        }
        co_return true;
    });
}

Awaitable<void> DesktopClient::fromPhone(ClipContent content, bool sensitive) {
    auto self = shared_from_this();
    return onActor([self, content = std::move(content), sensitive]() -> Awaitable<void> {
        // A text the phone marked sensitive stays concealed here too: it is never sent back.
        self->pasteboard_->set(content, sensitive && content.text().has_value());
        if (auto text = self->pasteboard_->text()) {
            self->phoneClips_->publish(PhoneText{std::move(*text), sensitive});
        } else if (auto image = self->pasteboard_->image()) {
            self->phoneImages_->publish(*image);
        }
        co_return;
    });
}

// --- Notifications -------------------------------------------------------------------------------------

Awaitable<std::string> DesktopClient::notificationsJSON(std::optional<std::string> search) {
    auto self = shared_from_this();
    return onActor([self, search = std::move(search)]() -> Awaitable<std::string> {
        const auto device = self->firstDeviceID();
        std::vector<HistoryEntry> entries;
        if (auto history = self->history_) {
            std::optional<std::string> text;
            if (search && !search->empty()) text = *search;
            auto read = [history, device, text]() {
                return history->entries(device, text ? std::optional<std::string_view>(*text) : std::nullopt);
            };
            try {
                entries = co_await self->env_.pool->run(std::move(read));
            } catch (const HistoryError&) {
                // Reported where it happened; the panel lists nothing.
                self->log_.warn("notifications.history_read_failed");
            }
        }
        bool access = true;
        if (auto* connection = self->connection_.get())
            access = connection->notifications->phoneHasListenerAccess();
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : entries) {
            list.push_back({{"key", entry.key},
                            {"package", entry.package},
                            {"app", entry.appLabel},
                            {"at", entry.postTimeMs},
                            {"title", entry.title},
                            {"text", entry.text},
                            {"redacted", entry.redacted},
                            {"canReply", entry.canReply}});
        }
        co_return DesktopShellTexts::encode(
            nlohmann::json{{"phoneHasAccess", access}, {"entries", std::move(list)}});
    });
}

Awaitable<void> DesktopClient::replyToNotification(std::string key, std::string text) {
    auto self = shared_from_this();
    return onActor([self, key = std::move(key), text = std::move(text)]() -> Awaitable<void> {
        auto* connection = self->connection_.get();
        if (!connection) co_return;
        auto notifications = connection->notifications;
        co_await notifications->reply(key, 0, text);
    });
}

Awaitable<void> DesktopClient::respond(std::string identifier, UserAction action) {
    auto self = shared_from_this();
    return onActor(
        [self, identifier = std::move(identifier), action = std::move(action)]() -> Awaitable<void> {
            const auto key = self->posted_->key(identifier);
            if (!key) co_return;
            auto* connection = self->connection_.get();
            if (!connection) co_return;
            // An answer goes only to the phone that posted the notification.
            if (self->posted_->deviceOf(identifier) != connection->deviceID) co_return;
            auto notifications = connection->notifications;
            co_await notifications->userResponded(identifier, *key, action);
        });
}

Awaitable<void> DesktopClient::setNotificationSettings(NotificationSettings settings) {
    auto self = shared_from_this();
    return onActor([self, settings = std::move(settings)]() -> Awaitable<void> {
        // A store that could not write has logged it; the feature still follows the user's choice
        // for this connection.
        co_await self->storeSetting(self->notificationsFile(), settings);
        co_await self->applyNotificationSettings(std::move(settings));
    });
}

Awaitable<void> DesktopClient::applyNotificationSettings(NotificationSettings settings) {
    // On the actor.
    if (auto* connection = connection_.get()) {
        auto notifications = connection->notifications;
        co_await notifications->update(std::move(settings));
    }
    historyOut_->bump();
}

} // namespace velmora
