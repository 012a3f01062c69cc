#pragma once

#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraDesktop/SettingsDocuments.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The client's settings: one JSON document per key. Given a directory, a key is a file of exactly
/// that name directly inside it; given none, the documents live in memory for the life of the
/// object. The two forms never mix. There is no cache: every read reads the file again, so a document
/// changed by hand is seen at the next read.
///
/// Reading a key that is missing, unreadable or refused by its record's decoder gives the caller's
/// default for the whole record; a refused document is logged once per read as
/// "settings.document_rejected" (its kind and why, never its content) and left as it is until the
/// next write of the key replaces it.
///
/// Writing is atomic: the document goes to a temporary file beside the target (mode 0600) that then
/// replaces it by a rename, so a reader sees the old document or the new one, never a mixture. A
/// write that fails, or a record that cannot be encoded, leaves the previous document and answers
/// false. The store never creates its directory.
///
/// A key must be one plain file name (not empty, ".", "..", nor holding "/" or NUL): any other reads
/// as the default and is never written.
///
/// A plain object behind one mutex, held across each file access but not while encoding or decoding.
/// Any thread. Its calls block on the disk: actors call them through the BlockingPool or accept a
/// short local file access.
class DesktopSettings {
public:
    /// Documents larger than this are not read (a hand-edited file could be anything).
    static constexpr std::uintmax_t maxDocumentBytes = 4 * 1024 * 1024;

    explicit DesktopSettings(std::optional<std::filesystem::path> directory,
                             RedactingLogger log = RedactingLogger::none());
    DesktopSettings(const DesktopSettings&) = delete;
    DesktopSettings& operator=(const DesktopSettings&) = delete;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    /// The record stored under `key`, or `fallback`.
    template <class T>
    T value(std::string_view key, const T& fallback) const {
        const auto text = read(key);
        if (!text) return fallback;
        auto decoded = SettingsDocument<T>::decode(*text);
        if (!decoded) {
            rejected(SettingsDocument<T>::kind, *text);
            return fallback;
        }
        return std::move(*decoded);
    }

    /// Stores `record` under `key`, replacing what was there; false when it could not be encoded or
    /// written (the previous document then stays).
    template <class T>
    bool set(std::string_view key, const T& record) {
        const auto text = SettingsDocument<T>::encode(record);
        if (!text) {
            log_.warn("settings.encode_failed", LogField::state("document", SettingsDocument<T>::kind));
            return false;
        }
        return write(key, SettingsDocument<T>::kind, *text);
    }

    /// Removes the document stored under `key`; true when none is left (also when there was none).
    /// A failure other than a missing file is logged as "settings.remove_failed" with its errno.
    bool remove(std::string_view key);

    /// The raw text stored under `key`, if any (tests, diagnostics).
    std::optional<std::string> read(std::string_view key) const;

    /// Whether `key` is a plain file name the store accepts.
    static bool isPlainKey(std::string_view key);

private:
    bool write(std::string_view key, SettingsDocumentKind kind, const std::string& text);
    void rejected(SettingsDocumentKind kind, std::string_view text) const;

    const std::optional<std::filesystem::path> directory_;
    const RedactingLogger log_;
    mutable std::mutex lock_;
    std::map<std::string, std::string, std::less<>> memory_;
};

} // namespace velmora
