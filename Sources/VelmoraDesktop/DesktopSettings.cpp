/*
 * Stores each document as a file in the directory, or as a map entry when there is no directory.
 * Every access checks the key first, then takes the mutex, then picks one of the two forms. A file
 * write runs in a fixed order: create a temporary file, write it, sync it, close it, rename it
 * over the target, sync the directory. Any failure up to the rename deletes the temporary file,
 * logs the step with its errno and leaves the target untouched.
 */
#include "VelmoraDesktop/DesktopSettings.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

enum class WriteProblem { create, write, sync, rename };

std::string_view rawValue(WriteProblem problem) {
    switch (problem) {
    case WriteProblem::create:
        return "create";
    case WriteProblem::write:
        return "write";
    case WriteProblem::sync:
        return "sync";
    case WriteProblem::rename:
        return "rename";
    }
    return "unknown";
}

// Why a document was refused, as far as a log line may say.
enum class Refusal { notJSON, invalid };

std::string_view rawValue(Refusal refusal) {
    return refusal == Refusal::notJSON ? "notJSON" : "invalid";
}

// Loops because `write` may take only part of the text: if it accepts 6 of 10 bytes, the next call
// starts at offset 6 with 4 left. A call interrupted by a signal is repeated.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

DesktopSettings::DesktopSettings(std::optional<std::filesystem::path> directory, RedactingLogger log)
    : directory_(std::move(directory)), log_(std::move(log)) {}

// Keeps the joined path directly inside the directory: ".." would name its parent, and joining an
// absolute path would replace the directory altogether. "desktop.json" passes, "a/b" does not.
bool DesktopSettings::isPlainKey(std::string_view key) {
    if (key.empty() || key == "." || key == "..") return false;
    return key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

std::optional<std::string> DesktopSettings::read(std::string_view key) const {
    if (!isPlainKey(key)) return std::nullopt;
    std::lock_guard lock(lock_);
    if (!directory_) {
        const auto found = memory_.find(key);
        if (found == memory_.end()) return std::nullopt;
        return found->second;
    }
    const auto path = *directory_ / std::string(key);
    std::error_code error;
    // The overloads taking an error code don't throw, so a missing file or a directory of that
    // name simply reads as nothing stored.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    // A document of exactly 4194304 bytes is still read; one byte more is not.
    if (error || size > maxDocumentBytes) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // An empty file marks only `text` as failed, not `file`, so it reads as an empty string rather
    // than as missing.
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(text).str();
}

bool DesktopSettings::remove(std::string_view key) {
    if (!isPlainKey(key)) return false;
    std::lock_guard lock(lock_);
    if (!directory_) {
        if (const auto found = memory_.find(key); found != memory_.end()) memory_.erase(found);
        return true;
    }
    const auto path = *directory_ / std::string(key);
    // A file that is already gone counts as success, matching the in-memory form.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    log_.warn("settings.remove_failed", LogField::id("errno", errno));
    return false;
}

bool DesktopSettings::write(std::string_view key, SettingsDocumentKind kind, const std::string& text) {
    if (!isPlainKey(key)) {
        log_.warn("settings.bad_key", LogField::state("document", kind));
        return false;
    }
    std::lock_guard lock(lock_);
    if (!directory_) {
        memory_.insert_or_assign(std::string(key), text);
        return true;
    }
    const auto failed = [&](WriteProblem problem, int code) {
        log_.warn("settings.write_failed", LogField::state("document", kind),
                  LogField::state("step", problem), LogField::id("errno", code));
        return false;
    };
    const auto target = *directory_ / std::string(key);
    // mkstemp makes the temporary file readable by the user only; the rename keeps that mode.
    std::string temporary = (*directory_ / (std::string(key) + ".XXXXXX")).string();
    // Replaces the X characters inside `temporary` itself, so from here on the string holds the
    // real file name. It lies in the target's directory because a rename can't cross file systems.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failed(WriteProblem::create, errno);
    const auto discard = [&](WriteProblem problem) {
        // Saved first, since `close` and `unlink` may overwrite errno.
        const int code = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return failed(problem, code);
    };
    if (!writeAll(fd, text)) return discard(WriteProblem::write);
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0) return discard(WriteProblem::sync);
    // Can still report a delayed write error. `discard` is not used here because it would close
    // the descriptor a second time, and another thread may have been given that number by then.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return failed(WriteProblem::sync, code);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return failed(WriteProblem::rename, code);
    }
    // The rename itself is durable once the directory is; a failure here loses nothing written.
    const int dir = ::open(directory_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Called by `value` after `read` has released the mutex. Parsing again separates the two classes:
// "{" is logged as notJSON, while well-formed JSON that the decoder refused is logged as invalid.
void DesktopSettings::rejected(SettingsDocumentKind kind, std::string_view text) const {
    // The decoder's reason is an English sentence; the log takes only its class, never the text.
    const bool notJSON = !nlohmann::json::accept(text);
    log_.warn("settings.document_rejected", LogField::state("document", kind),
              LogField::state("why", notJSON ? Refusal::notJSON : Refusal::invalid));
}

} // namespace velmora
