// The settings documents as the desktop reads them back from disk: any bytes, since a file may have
// been edited by hand or cut short. Nothing crashes; a document that is refused reads as the
// default; one that is taken is written back by the store and reads back as the same record (the
// same text once encoded), and encoding what was read is stable.
//
// Input: one byte choosing the document (mod 7), then the file's bytes. The file is written under
// TMPDIR, which the fuzz stage points at a private folder on a tmpfs.

#include "../ScratchFolder.h"
#include "VelmoraDesktop/DesktopSettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora;

namespace {

std::filesystem::path folder;

template <class T>
void readBack(const std::filesystem::path& file, std::string_view text) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) std::abort();
    }
    DesktopSettings settings(folder);
    const auto key = file.filename().string();
    const auto decoded = SettingsDocument<T>::decode(text);
    const auto read = settings.value(key, T{});
    const auto encoded = SettingsDocument<T>::encode(read);
    if (!decoded) {
        // Refused: the default, exactly.
        if (encoded != SettingsDocument<T>::encode(T{})) std::abort();
        return;
    }
    if (encoded != SettingsDocument<T>::encode(*decoded)) std::abort();
    if (!encoded) return; // a record that cannot be written (a number JSON cannot carry)
    const auto again = SettingsDocument<T>::decode(*encoded);
    if (!again || SettingsDocument<T>::encode(*again) != encoded) std::abort();
    if (!settings.set(key, read)) std::abort();
    if (SettingsDocument<T>::encode(settings.value(key, T{})) != encoded) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = velmora::fuzzing::scratchFolder("settings-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0:
        readBack<ClipSettings>(folder / "clipboard.json", text);
        break;
    case 1:
        readBack<MirrorSettings>(folder / "mirroring.json", text);
        break;
    case 2:
        readBack<PCShortcutMap>(folder / "shortcuts-pc.json", text);
        break;
    case 3:
        readBack<DesktopPreferences>(folder / "desktop.json", text);
        break;
    case 4:
        readBack<NotificationSettings>(folder / "notifications.json", text);
        break;
    case 5:
        readBack<MicPreferences>(folder / "microphone.json", text);
        break;
    default:
        readBack<CameraPreferences>(folder / "camera.json", text);
        break;
    }
    return 0;
}
