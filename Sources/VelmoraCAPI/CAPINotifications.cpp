// Notifications, clipboard, settings, system status, diagnostics and the phone's files.

#include "VelmoraCAPI/CClient.h"
#include "VelmoraFUSE/FUSEVolume.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

using namespace velmora;

namespace {

// The answer of `velmora_notification_*` for the desktop notification `id`.
template <class MakeAction>
void respond(std::string_view function, velmora_client* p, const char* id, MakeAction makeAction) {
    // The action is made only for a non-null id and before the task starts, so any text behind the
    // host's pointers is already converted when the client's respond runs.
    entry(function, p, [id, &makeAction](CClient& self) {
        if (!id) return;
        auto identifier = textIn(id);
        auto action = makeAction();
        self.blocking(
            [client = self.client, identifier, action]() { return client->respond(identifier, action); });
    });
}

// The client's synchronous reads, as tasks of blocking calls.
Awaitable<std::string> diagnosticsJSON(std::shared_ptr<DesktopClient> client) {
    co_return client->diagnosticsJSON();
}

// The section name is taken by value, so the coroutine's frame owns it and does not depend on the
// caller's string.
Awaitable<std::optional<std::string>> settingsJSON(std::shared_ptr<DesktopClient> client,
                                                   std::string section) {
    co_return client->settingsJSON(section);
}

Awaitable<std::optional<std::string>> clipboardText(std::shared_ptr<DesktopClient> client) {
    co_return client->clipboardText();
}

Awaitable<std::optional<ClipImage>> clipboardImage(std::shared_ptr<DesktopClient> client) {
    co_return client->clipboardImage();
}

} // namespace

namespace {

/// The largest picture the host may put on the clipboard: 1 GiB.
constexpr int64_t maxClipboardImageBytes = int64_t{1} << 30;

} // namespace

extern "C" {

// Any non-zero `on` starts the watch and 0 ends it; the call waits until the client has handled
// the request.
void velmora_status_watch(velmora_client* p, int32_t on) {
    entry("status_watch", p, [on](CClient& self) {
        self.blocking([client = self.client, on = on != 0]() { return client->watchSystemStatus(on); });
    });
}

char* velmora_diagnostics(velmora_client* p) {
    return entry("diagnostics", p, static_cast<char*>(nullptr), [](CClient& self) {
        const auto json = self.blocking([client = self.client]() { return diagnosticsJSON(client); });
        return textOut(json);
    });
}

char* velmora_notifications(velmora_client* p, const char* search) {
    return entry("notifications", p, static_cast<char*>(nullptr), [search](CClient& self) {
        std::optional<std::string> filter;
        // An empty search filters nothing, as none does.
        if (search && *search) filter = textIn(search);
        // The filter is captured by value. When it is unset, the client gets an empty optional
        // rather than an empty string.
        const auto json =
            self.blocking([client = self.client, filter]() { return client->notificationsJSON(filter); });
        return textOut(json);
    });
}

void velmora_notification_reply(velmora_client* p, const char* key, const char* text) {
    entry("notification_reply", p, [key, text](CClient& self) {
        // Only null pointers are turned away; an empty reply text still goes to the client.
        if (!key || !text) return;
        // Both texts are copied out of the host's memory first, because the task below may still
        // run after this call has returned and the host has released them.
        auto notification = textIn(key);
        auto reply = textIn(text);
        // What the person typed goes even when the handle is destroyed right after (Quit).
        self.finishing([client = self.client, notification, reply]() {
            return client->replyToNotification(notification, reply);
        });
    });
}

void velmora_notification_action(velmora_client* p, const char* id, uint32_t index, const char* replyText) {
    respond("notification_action", p, id, [index, replyText] {
        std::optional<std::string> reply;
        // A null pointer leaves the action without a reply, while a non-null one sets the reply
        // even when its text is empty.
        if (replyText) reply = textIn(replyText);
        // Widening from 32 unsigned to 64 signed bits keeps every index positive: 4294967295 stays
        // 4294967295 and does not become -1.
        return UserAction::action(static_cast<std::int64_t>(index), std::move(reply));
    });
}

void velmora_notification_open(velmora_client* p, const char* id) {
    respond("notification_open", p, id, [] { return UserAction::open(); });
}

void velmora_notification_dismiss(velmora_client* p, const char* id) {
    respond("notification_dismiss", p, id, [] { return UserAction::dismissed(); });
}

char* velmora_settings(velmora_client* p, const char* section) {
    // The return type is spelled out because one path returns nullptr and the other a char*, from
    // which the compiler could not deduce a single type.
    return entry("settings", p, static_cast<char*>(nullptr), [section](CClient& self) -> char* {
        if (!section) return nullptr;
        auto name = textIn(section);
        const auto json =
            self.blocking([client = self.client, name]() { return settingsJSON(client, name); });
        return json ? textOut(*json) : nullptr;
    });
}

// Gives 0 only when the client reports the settings as stored; a missing argument and a refusal by
// the client both give -1.
int32_t velmora_set_settings(velmora_client* p, const char* section, const char* json) {
    return entry("set_settings", p, -1, [section, json](CClient& self) {
        if (!section || !json) return -1;
        auto name = textIn(section);
        auto text = textIn(json);
        const bool stored = self.blocking(
            [client = self.client, name, text]() { return client->setSettingsJSON(name, text); });
        return stored ? 0 : -1;
    });
}

void velmora_set_clipboard(velmora_client* p, const char* text) {
    entry("set_clipboard", p, [text](CClient& self) {
        if (!text) return;
        auto content = textIn(text);
        // Does not wait for the clipboard, and the result of `background` is not looked at, so the
        // host learns nothing of a task that was not accepted. The text is captured by value to
        // outlive this call.
        self.background([client = self.client, content]() { return client->setClipboard(content); });
    });
}

char* velmora_clipboard(velmora_client* p) {
    return entry("clipboard", p, static_cast<char*>(nullptr), [](CClient& self) -> char* {
        const auto text = self.blocking([client = self.client]() { return clipboardText(client); });
        // NULL means that the client has no text to give; a text that is present but empty still
        // goes through textOut.
        return text ? textOut(*text) : nullptr;
    });
}

int32_t velmora_set_clipboard_image(velmora_client* p, const uint8_t* bytes, int64_t length,
                                    const char* mime) {
    return entry("set_clipboard_image", p, -1, [&](CClient& self) {
        // A length no picture on a clipboard reaches is a caller's mistake: refused before anything
        // is read or held.
        if (!bytes || length <= 0 || length > maxClipboardImageBytes || !mime) return -1;
        // Copies the host's bytes, so the buffer is not needed once the call returns. The check
        // above bounds the range: 1073741824 bytes are still accepted, one more is refused.
        ClipImage image{Bytes(bytes, bytes + length), textIn(mime)};
        // Moved into the task, since a second copy could cost up to another 1 GiB.
        const bool stored = self.blocking(
            [client = self.client, image = std::move(image)]() { return client->setClipboardImage(image); });
        return stored ? 0 : -1;
    });
}

uint8_t* velmora_clipboard_image(velmora_client* p, int64_t* length) {
    // Set before anything can fail, so every NULL result comes with a length of 0, even if the
    // body below never runs.
    if (length) *length = 0;
    return entry("clipboard_image", p, static_cast<uint8_t*>(nullptr), [length](CClient& self) -> uint8_t* {
        if (!length) return nullptr;
        const auto image = self.blocking([client = self.client]() { return clipboardImage(client); });
        // An empty picture is answered like a missing one; malloc of 0 bytes may return either
        // null or a pointer, which would leave the result ambiguous.
        if (!image || image->bytes.empty()) return nullptr;
        // Must come from malloc, because velmora_free releases it with std::free.
        auto* copy = static_cast<uint8_t*>(std::malloc(image->bytes.size()));
        if (!copy) return nullptr;
        // The length is written only after this copy, so a non-zero length always goes with filled
        // memory.
        std::memcpy(copy, image->bytes.data(), image->bytes.size());
        *length = static_cast<int64_t>(image->bytes.size());
        return copy;
    });
}

int32_t velmora_mount_files(velmora_client* p, const char* path) {
    return entry("mount_files", p, -1, [path](CClient& self) {
        if (!path) return -1;
        // A relative path counts from the process's current folder.
        auto folder = std::filesystem::absolute(std::filesystem::path(textIn(path)));
        // The order of the handlers matters: HandleClosing has to be caught ahead of the
        // catch-all, which would otherwise log the handle's teardown as a failed mount and return
        // -1.
        try {
            self.blocking([client = self.client, folder]() { return client->mountFiles(folder); });
        } catch (const HandleClosing&) {
            // Leaves the decision to `entry`, which runs this body.
            throw;
        } catch (const DesktopError& refusal) {
            // No session or no folder factory: a refusal, not a fault.
            self.log.info("mount_files_refused", LogField::state("reason", refusal.code()));
            return -1;
        } catch (...) {
            // The mount itself failed.
            absorbFailure(self.log, "mount_files_failed");
            return -1;
        }
        return 0;
    });
}

void velmora_unmount_files(velmora_client* p) {
    entry("unmount_files", p,
          [](CClient& self) { self.blocking([client = self.client]() { return client->unmountFiles(); }); });
}

// Needs no handle. 0 stands for a null base, for nothing found and for a failure alike, so it does
// not prove that the folder is free of old mounts.
int32_t velmora_remove_left_over_folders(const char* base) {
    if (!base) return 0;
    try {
        const auto count = FUSEVolume::removeLeftOver(std::filesystem::path(textIn(base)));
        return static_cast<int32_t>(std::min<int>(count, std::numeric_limits<int32_t>::max()));
    } catch (...) {
        // Without a handle there is no log to tell; nothing was unmounted that could be counted.
        return 0;
    }
}

} // extern "C"
