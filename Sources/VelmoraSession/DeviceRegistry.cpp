/*
 * Keeps the paired phones in memory and mirrors them to a JSON file, while pairing keys live in
 * the secure store. Construction loads the file, keeps the records that decode and notes what went
 * wrong with the rest. Each change edits the list under lock_, then persist() takes a snapshot,
 * sets a damaged original aside and replaces the file. Where both locks are held, writeLock_ is
 * taken first and lock_ second; keep that order. A change stays in memory even when writing it
 * fails.
 */
#include "VelmoraSession/DeviceRegistry.h"

#include "VelmoraCore/TextEncoding.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bounds the search in keepAside(): ".bad", then ".bad.1" to ".bad.99".
constexpr int kMaxAsideNames = 100;

// Standard Base64 with "=" padding, from the URL-alphabet encoder.
std::string standardBase64(ByteView bytes) {
    std::string text = base64URL(bytes);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Pads to a multiple of four: 32 bytes give 43 characters and need one "=", one byte gives 2
    // and needs two. The outer remainder turns 4 into 0 when the length already fits.
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

// --- Reading ------------------------------------------------------------------------------------

const Json* member(const Json& object, const char* name) {
    // The returned pointer refers into the parsed document and is valid only while that document
    // lives.
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// An optional member: absent and null both mean "not there".
const Json* optionalMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && !value->is_null() ? value : nullptr;
}

// A wrong type gives the same result as an absent member; the caller decides whether that rejects
// the record.
std::optional<std::string> text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> flag(const Json* value) {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::uint16_t> port(const Json* value) {
    if (!value) return std::nullopt;
    // The parser stores non-negative integers as unsigned and negative ones as signed. 65535
    // passes, 65536 and -1 do not, and a fractional form such as 8080.0 is refused because it is
    // neither kind of integer.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(n);
    } else if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(n);
    }
    return std::nullopt;
}

std::optional<FeatureToggles> decodeFeatures(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    auto notifications = flag(member(*value, "notifications"));
    auto clipboard = flag(member(*value, "clipboard"));
    auto files = flag(member(*value, "files"));
    auto mirroring = flag(member(*value, "mirroring"));
    // All four flags are required, so a missing one rejects the record instead of getting a
    // default.
    if (!notifications || !clipboard || !files || !mirroring) return std::nullopt;
    return FeatureToggles{*notifications, *clipboard, *files, *mirroring};
}

std::optional<HostPort> decodeHostPort(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto host = text(member(value, "host"));
    auto number = port(member(value, "port"));
    if (!host || !number) return std::nullopt;
    return HostPort{std::move(*host), *number};
}

// One record, or nothing when anything about it is wrong.
std::optional<PairedPhone> decodeRecord(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto deviceID = text(member(value, "deviceID"));
    auto name = text(member(value, "name"));
    auto model = text(member(value, "model"));
    auto fingerprintText = text(member(value, "fingerprint"));
    auto features = decodeFeatures(member(value, "features"));
    const Json* pairedAt = member(value, "pairedAt");
    auto revoked = flag(member(value, "revoked"));
    if (!deviceID || !name || !model || !fingerprintText || !features || !pairedAt ||
        !pairedAt->is_number() || !revoked)
        return std::nullopt;
    auto fingerprint = fromBase64URL(*fingerprintText);
    // Only a fingerprint that can be pinned is kept: a record with any other length could never be
    // dialled and has no valid form.
    if (!fingerprint || fingerprint->size() != Fingerprint::size) return std::nullopt;

    PairedPhone phone(std::move(*deviceID), std::move(*name), std::move(*model), std::move(*fingerprint),
                      std::nullopt, pairedAt->get<double>());
    phone.features = *features;
    phone.revoked = *revoked;
    // For the optional members, absent or null leaves the field empty, but a present value of the
    // wrong shape rejects the whole record. The load then counts as damaged, and the original is
    // kept aside before the next write.
    if (const Json* last = optionalMember(value, "lastAddress")) {
        phone.lastAddress = decodeHostPort(*last);
        if (!phone.lastAddress) return std::nullopt;
    }
    if (const Json* list = optionalMember(value, "addresses")) {
        if (!list->is_array()) return std::nullopt;
        std::vector<std::string> addresses;
        for (const auto& item : *list) {
            if (!item.is_string()) return std::nullopt;
            addresses.push_back(item.get<std::string>());
        }
        // Assigned even when the array is empty, so "no addresses" stays distinct from "member
        // absent" through a load and a save.
        phone.addresses = std::move(addresses);
    }
    if (const Json* control = optionalMember(value, "controlPort")) {
        phone.controlPort = port(control);
        if (!phone.controlPort) return std::nullopt;
    }
    if (const Json* custom = optionalMember(value, "customAddress")) {
        phone.customAddress = text(custom);
        if (!phone.customAddress) return std::nullopt;
    }
    return phone;
}

// --- Writing ------------------------------------------------------------------------------------

Json encodeRecord(const PairedPhone& phone) {
    // Member names and types here must match what decodeRecord() demands, or the next load skips
    // the record. Empty optionals are left out, not written as null.
    Json record = Json::object();
    record["deviceID"] = phone.deviceID;
    record["name"] = phone.name;
    record["model"] = phone.model;
    record["fingerprint"] = standardBase64(phone.fingerprint);
    if (phone.lastAddress)
        record["lastAddress"] = {{"host", phone.lastAddress->host}, {"port", phone.lastAddress->port}};
    if (phone.addresses) record["addresses"] = *phone.addresses;
    if (phone.controlPort) record["controlPort"] = *phone.controlPort;
    if (phone.customAddress) record["customAddress"] = *phone.customAddress;
    record["features"] = {{"notifications", phone.features.notifications},
                          {"clipboard", phone.features.clipboard},
                          {"files", phone.features.files},
                          {"mirroring", phone.features.mirroring}};
    record["pairedAt"] = phone.pairedAt;
    record["revoked"] = phone.revoked;
    return record;
}

// The list as the file's text: pretty-printed, members sorted by name (nlohmann's objects are sorted
// maps), invalid UTF-8 in the phone's texts replaced rather than failing the write.
std::string encodeList(const std::vector<PairedPhone>& phones) {
    // An explicit array makes an empty list come out as "[]"; a default Json value would be
    // written as "null", which load() reports as notAList.
    Json list = Json::array();
    for (const auto& phone : phones)
        list.push_back(encodeRecord(phone));
    return list.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered, so the loop continues with the rest: if 4 of
        // 10 are taken, 6 are offered next. An interrupted call is repeated; other failures leave
        // errno for the caller.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Best effort: by now the rename has happened, so a failure here is not reported.
void syncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Replaces `target` in one step with a file holding `bytes`: a temporary file beside it is written
// and flushed to disk, then renamed over it, and the directory entry is flushed too. Gives 0, or the
// errno of the step that failed.
int writeAtomically(const fs::path& target, std::string_view bytes) {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    std::string temporary = (directory / (target.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp overwrites the X characters in place, hence the mutable string. It creates the file
    // readable and writable by its owner only, and the target takes on that mode with the rename.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    // Each step runs only if the one before succeeded, and errno is saved before close() can
    // change it. Flushing must precede the rename, or a crash could leave the target's name on
    // incomplete content.
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on both paths, but the earliest error is the one kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    syncDirectory(directory);
    return 0;
}

enum class ReadResult { read, missing, unreadable, tooLarge };

// Reads the whole file, or up to one byte past `limit` to tell that it is too large.
ReadResult readFile(const fs::path& path, std::string& content, std::uintmax_t limit) {
    std::error_code error;
    // A quick exit for ordinary large files. If the size cannot be determined, the code goes on
    // and lets opening the file decide.
    if (const auto size = fs::file_size(path, error); !error && size > limit) return ReadResult::tooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a file that does not exist counts as missing. A permission problem, for instance,
        // must be reported as unreadable, so that load() does not take the file for an empty
        // start.
        const auto status = fs::status(path, error);
        return status.type() == fs::file_type::not_found ? ReadResult::missing : ReadResult::unreadable;
    }
    // In pieces, so a file that grows (or a device that never ends) stops at the limit too.
    std::string text;
    std::array<char, 64 * 1024> piece;
    // The last piece is usually short, which makes read() fail although bytes arrived; gcount()
    // catches that tail. A file of 100,000 bytes comes as 65,536 and then 34,464.
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) return ReadResult::tooLarge;
    }
    // Tells a real read error from the ordinary end of the file; `content` is assigned only after
    // this check.
    if (in.bad()) return ReadResult::unreadable;
    content = std::move(text);
    return ReadResult::read;
}

} // namespace

std::string_view rawValue(DeviceRegistry::LoadProblem problem) {
    switch (problem) {
    case DeviceRegistry::LoadProblem::none:
        return "none";
    case DeviceRegistry::LoadProblem::unreadable:
        return "unreadable";
    case DeviceRegistry::LoadProblem::tooLarge:
        return "too_large";
    case DeviceRegistry::LoadProblem::notAList:
        return "not_a_list";
    case DeviceRegistry::LoadProblem::recordsSkipped:
        return "records_skipped";
    case DeviceRegistry::LoadProblem::textRepaired:
        return "text_repaired";
    }
    return "unknown";
}

std::string_view rawValue(RegistryError::Code code) {
    switch (code) {
    case RegistryError::Code::notKeptAside:
        return "notKeptAside";
    case RegistryError::Code::notEncoded:
        return "notEncoded";
    case RegistryError::Code::notWritten:
        return "notWritten";
    }
    return "notWritten";
}

const char* RegistryError::what() const noexcept {
    switch (code_) {
    case Code::notKeptAside:
        return "the phones file could not be kept aside";
    case Code::notEncoded:
        return "the phones list could not be encoded";
    case Code::notWritten:
        return "the phones file could not be written";
    }
    return "the phones file could not be written";
}

DeviceRegistry::DeviceRegistry(std::optional<fs::path> file, std::shared_ptr<SecureStore> secure,
                               RedactingLogger log)
    : file_(std::move(file)), secure_(std::move(secure)), log_(std::move(log)) {
    // No lock is needed here, since no other thread can have the object during construction.
    load();
    if (loadProblem_ != LoadProblem::none)
        log_.warn("registry.load_problem", LogField::state("problem", loadProblem_),
                  LogField::count("phones", phones_.size()));
}

std::string DeviceRegistry::kPairKey(std::string_view deviceID) {
    // Reading, storing and removing a key all build its name here; another prefix would no longer
    // find keys already stored.
    return "kpair." + std::string(deviceID);
}

void DeviceRegistry::load() {
    if (!file_) return;
    std::string content;
    switch (readFile(*file_, content, maxFileBytes)) {
    case ReadResult::missing:
        return;
    case ReadResult::unreadable:
        loadProblem_ = LoadProblem::unreadable;
        // Makes the next persist() save a copy of this file before replacing it.
        keptAside_ = false;
        return;
    case ReadResult::tooLarge:
        // Not parsed: no real list comes near the bound, and its bytes are not held in memory; the
        // copy aside is made from the file itself.
        loadProblem_ = LoadProblem::tooLarge;
        keptAside_ = false;
        return;
    case ReadResult::read:
        break;
    }
    // The parser refuses the whole document at the first byte that is not UTF-8.
    const std::string text = validUTF8(content);
    // With exceptions off, a syntax error gives a discarded value that is not an array. Broken
    // text, an empty file and valid JSON of another type therefore all end as notAList.
    const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::vector<PairedPhone> phones;
    if (!document.is_array()) {
        loadProblem_ = LoadProblem::notAList;
    } else {
        for (const auto& item : document) {
            if (auto phone = decodeRecord(item)) {
                phones.push_back(std::move(*phone));
            } else {
                loadProblem_ = LoadProblem::recordsSkipped;
            }
        }
        // Skipped records take precedence over repaired text, as only one problem is kept.
        if (loadProblem_ == LoadProblem::none && text != content) loadProblem_ = LoadProblem::textRepaired;
    }
    phones_ = std::move(phones);
    if (loadProblem_ != LoadProblem::none) {
        keptAside_ = false;
        // Holds the bytes as read, not the repaired text, so the copy aside is exact. For
        // unreadable or oversized files it stays empty and keepAside() copies the file itself.
        original_ = std::move(content);
    }
}

bool DeviceRegistry::loadedCleanly() const {
    return loadProblem_ == LoadProblem::none;
}

DeviceRegistry::LoadProblem DeviceRegistry::loadProblem() const {
    return loadProblem_;
}

std::vector<PairedPhone> DeviceRegistry::all() const {
    std::lock_guard guard(lock_);
    return phones_;
}

std::optional<PairedPhone> DeviceRegistry::phone(std::string_view deviceID) const {
    std::lock_guard guard(lock_);
    auto found = std::find_if(phones_.begin(), phones_.end(),
                              [&](const PairedPhone& p) { return p.deviceID == deviceID; });
    if (found == phones_.end()) return std::nullopt;
    return *found;
}

std::optional<Bytes> DeviceRegistry::kPair(std::string_view deviceID) const {
    return secure_->data(kPairKey(deviceID));
}

void DeviceRegistry::add(const PairedPhone& phone, ByteView kPair) {
    // The key is stored first: if that throws, the list and the file are unchanged, and no phone
    // is listed without its key having been stored.
    secure_->set(kPair, kPairKey(phone.deviceID));
    {
        std::lock_guard guard(lock_);
        // Pairing a known phone again replaces its record and moves it to the end of the list.
        std::erase_if(phones_, [&](const PairedPhone& p) { return p.deviceID == phone.deviceID; });
        phones_.push_back(phone);
    }
    persist();
}

void DeviceRegistry::update(std::string_view deviceID, const std::function<void(PairedPhone&)>& change) {
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(phones_.begin(), phones_.end(),
                                  [&](const PairedPhone& p) { return p.deviceID == deviceID; });
        // `change` runs with lock_ held, so it must not call registry methods that take the same
        // lock.
        if (found != phones_.end()) change(*found);
    }
    // Runs even when no record matched, so an unknown deviceID still rewrites the file and can
    // still fail.
    persist();
}

void DeviceRegistry::remove(std::string_view deviceID) {
    // Done before lock_ is taken, so a slow store does not hold up readers of the list.
    secure_->remove(kPairKey(deviceID));
    {
        std::lock_guard guard(lock_);
        std::erase_if(phones_, [&](const PairedPhone& p) { return p.deviceID == deviceID; });
    }
    persist();
}

// Copies a file that did not load cleanly to the first free ".bad" name beside it. 0 once a copy
// exists (or there is nothing left to keep), else the errno of the failed copy.
int DeviceRegistry::keepAside() {
    // Called by persist() with writeLock_ held, which keeps two writers from making the copy at
    // once.
    if (keptAside_) return 0;
    std::error_code error;
    if (fs::symlink_status(*file_, error).type() == fs::file_type::not_found) {
        keptAside_ = true; // the file is gone: nothing to keep
        return 0;
    }
    fs::path aside;
    for (int n = 0; n < kMaxAsideNames; ++n) {
        fs::path candidate = *file_;
        candidate += n == 0 ? ".bad" : ".bad." + std::to_string(n);
        // The link itself is examined, so a dangling symlink counts as a taken name. With ".bad"
        // and ".bad.1" present, ".bad.2" is chosen.
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            aside = std::move(candidate);
            break;
        }
    }
    // With all 100 names taken, ".bad" is overwritten, so the registry can still save.
    if (aside.empty()) {
        aside = *file_;
        aside += ".bad";
    }
    int failure = 0;
    if (original_) {
        failure = writeAtomically(aside, *original_);
    } else if (!fs::copy_file(*file_, aside, fs::copy_options::overwrite_existing, error) || error) {
        // A copy that reports false without an error code becomes EIO, because 0 would read as
        // success.
        failure = error ? error.value() : EIO;
    }
    // After a failure the flag stays false and the original bytes stay in memory, so the next
    // persist() tries again.
    keptAside_ = failure == 0;
    if (keptAside_) original_.reset();
    return failure;
}

void DeviceRegistry::persist() {
    if (!file_) return;
    // One write at a time, each with a snapshot taken after the previous write ended, so an older
    // list can never replace a newer one.
    std::lock_guard writing(writeLock_);
    std::vector<PairedPhone> snapshot;
    {
        // Held only for the copy, so readers do not wait for the disk.
        std::lock_guard guard(lock_);
        snapshot = phones_;
    }
    // A directory that cannot be made shows as the write failing below.
    std::error_code ignored;
    if (file_->has_parent_path()) fs::create_directories(file_->parent_path(), ignored);
    // Must come before the write below, which replaces the only other copy of a damaged file. If
    // it fails, the file is left as it was.
    if (const int error = keepAside(); error != 0)
        throw RegistryError(RegistryError::Code::notKeptAside, error);
    std::string bytes;
    try {
        bytes = encodeList(snapshot);
    } catch (const Json::exception&) {
        // The second argument is 0 because no system call failed.
        throw RegistryError(RegistryError::Code::notEncoded, 0);
    }
    // On failure the previous file is still in place, and a later successful persist() also writes
    // the change that was not saved now.
    if (const int error = writeAtomically(*file_, bytes); error != 0)
        throw RegistryError(RegistryError::Code::notWritten, error);
}

} // namespace velmora
