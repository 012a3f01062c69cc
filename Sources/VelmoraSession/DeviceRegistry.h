#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraSession/PairedPhone.h"
#include "VelmoraSession/SecureStore.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The phones file could not be written. The in-memory list holds the change all the same, and the
/// next write that succeeds carries it to the file.
class RegistryError : public std::exception {
public:
    enum class Code {
        notKeptAside, ///< a file that did not load cleanly could not be copied aside, so it is left alone
        notEncoded,   ///< the list could not be encoded as JSON
        notWritten,   ///< writing, flushing or renaming the new file failed
    };

    RegistryError(Code code, int systemError) : code_(code), systemError_(systemError) {}

    Code code() const { return code_; }
    /// The errno of the failed file operation; 0 when there is none.
    int systemError() const { return systemError_; }
    const char* what() const noexcept override;

    friend std::string_view rawValue(Code code);
    friend bool operator==(const RegistryError& a, const RegistryError& b) {
        return a.code_ == b.code_ && a.systemError_ == b.systemError_;
    }

private:
    Code code_;
    int systemError_;
};

/// The computer's list of paired phones: one record per phone in phones.json and the phone's 32-byte
/// pairing key in the secure store under "kpair." + deviceID.
///
/// The list loads once, when the registry is created; from then on the in-memory list is
/// authoritative and every add, update and remove rewrites the whole file from it. The file is
/// written pretty-printed with sorted member names, atomically (a temporary file beside it, flushed
/// to disk, then renamed over it), one write at a time, so the file always ends up holding the newest
/// list. A write that fails is reported to the caller as a RegistryError once the in-memory change is
/// made; the next successful write carries every change.
///
/// Loading keeps every record that decodes and skips only those that do not (a missing member, a
/// wrong type, a port outside 0–65535, a fingerprint that is not Base64 of exactly 32 bytes). Bytes
/// that are not UTF-8 are read as U+FFFD first, so they cost only a record they leave invalid. A file
/// larger than `maxFileBytes` is not read at all. A file that did not decode cleanly is kept as
/// "phones.json.bad" (or ".bad.1", ".bad.2", … when that name is taken) before it is first overwritten,
/// so no record is ever lost unseen; when that copy cannot be made the file is left as it is. What was
/// wrong is `loadProblem()`, and logged once as "registry.load_problem".
///
/// All operations are synchronous and may be called from any thread; those that touch the secure
/// store or the file block the calling thread. Actors use the registry through `AsyncDeviceRegistry`,
/// which runs those on a blocking pool. The secure store is called on the caller's thread, outside
/// the registry's lock.
class DeviceRegistry {
public:
    /// The largest phones.json read: far above any real list (a record takes well under 1 KiB).
    static constexpr std::uintmax_t maxFileBytes = 16 * 1024 * 1024;

    /// Why the file did not load cleanly. `recordsSkipped` wins over `textRepaired` when both apply.
    enum class LoadProblem {
        none,
        unreadable,     // the file exists but could not be read; the list is empty
        tooLarge,       // larger than maxFileBytes; not read, the list is empty
        notAList,       // not a JSON array; the list is empty
        recordsSkipped, // some records did not decode; the others are listed
        textRepaired,   // every record decoded, after bytes that are not UTF-8 were read as U+FFFD
    };

    /// Loads the list from `file`; without a file the list lives only in memory.
    DeviceRegistry(std::optional<std::filesystem::path> file, std::shared_ptr<SecureStore> secure,
                   RedactingLogger log = RedactingLogger::none());
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    /// The secure-store entry of a phone's pairing key: "kpair." + deviceID.
    static std::string kPairKey(std::string_view deviceID);

    /// A copy of the list, in registry order.
    std::vector<PairedPhone> all() const;
    /// The first record with that deviceID.
    std::optional<PairedPhone> phone(std::string_view deviceID) const;
    /// The phone's pairing key; nothing when it is absent or the store cannot be read.
    std::optional<Bytes> kPair(std::string_view deviceID) const;

    /// Stores the pairing key, then replaces every record with the phone's deviceID by this one at the
    /// end of the list and rewrites the file. When the store refuses the key its error is thrown and
    /// nothing else changes; when the file cannot be written, RegistryError.
    void add(const PairedPhone& phone, ByteView kPair);
    /// Applies `change` in place to the first record with that deviceID (under the registry's lock: it
    /// must not call the registry), then rewrites the file, also when no record matched. Throws
    /// RegistryError when the file cannot be written.
    void update(std::string_view deviceID, const std::function<void(PairedPhone&)>& change);
    /// Deletes the pairing key and every record with that deviceID, then rewrites the file. Throws
    /// RegistryError when the file cannot be written.
    void remove(std::string_view deviceID);

    /// Whether every record of the file decoded when it was loaded (true for a missing file).
    bool loadedCleanly() const;
    /// What was wrong with the file when it was loaded; `none` when it loaded cleanly.
    LoadProblem loadProblem() const;

private:
    void load();
    void persist();
    int keepAside();

    const std::optional<std::filesystem::path> file_;
    const std::shared_ptr<SecureStore> secure_;
    const RedactingLogger log_;

    LoadProblem loadProblem_ = LoadProblem::none; // set while loading, never changed afterwards

    mutable std::mutex lock_; // guards phones_
    std::vector<PairedPhone> phones_;

    std::mutex writeLock_;                // one write at a time; guards the fields below
    bool keptAside_ = true;               // false while a file that did not load cleanly is not yet copied
    std::optional<std::string> original_; // that file's bytes, when they could be read
};

std::string_view rawValue(DeviceRegistry::LoadProblem problem);

} // namespace velmora
