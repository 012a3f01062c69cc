/*
 * Gives file sources their common ground: fixed texts for source errors, the folding of any caught
 * exception into one such error, a check on entry names, and defaults for operations a source need
 * not override. Whole-directory listing is built on the virtual paged `list`, so a source supplies
 * only the paging.
 */
#include "FeatureFiles/NFSFileSource.h"

#include <algorithm>

namespace velmora {

std::string_view rawValue(NFSSourceError error) {
    switch (error) {
    case NFSSourceError::noEntry:
        return "noEntry";
    case NFSSourceError::notDir:
        return "notDir";
    case NFSSourceError::io:
        return "io";
    case NFSSourceError::exists:
        return "exists";
    case NFSSourceError::notEmpty:
        return "notEmpty";
    case NFSSourceError::isDir:
        return "isDir";
    case NFSSourceError::notSupported:
        return "notSupported";
    }
    // Reached only by a value outside the enumerators; it then reads as a plain `io`.
    return "io";
}

const char* NFSSourceFailure::what() const noexcept {
    switch (error_) {
    case NFSSourceError::noEntry:
        return "no such entry";
    case NFSSourceError::notDir:
        return "not a directory";
    case NFSSourceError::io:
        return "input/output failure";
    case NFSSourceError::exists:
        return "entry exists";
    case NFSSourceError::notEmpty:
        return "directory not empty";
    case NFSSourceError::isDir:
        return "is a directory";
    case NFSSourceError::notSupported:
        return "not supported";
    }
    return "input/output failure";
}

NFSSourceError sourceErrorOf(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so null is answered before the try.
    if (!error) return NFSSourceError::io;
    try {
        std::rethrow_exception(error);
    } catch (const NFSSourceFailure& failure) {
        return failure.error();
    } catch (...) {
        return NFSSourceError::io;
    }
}

bool isValidEntryName(std::string_view name) {
    // The size counts bytes, not characters: 128 two-byte UTF-8 letters make 256 and are refused.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return std::ranges::none_of(name, [](char c) { return c == '/' || c == '\0'; });
}

Awaitable<std::optional<NFSSpace>> NFSFileSource::space(std::string) {
    co_return std::nullopt;
}

Awaitable<void> NFSWritableSource::released(std::string) {
    co_return;
}

Awaitable<std::vector<NFSEntry>> NFSFileSource::listAll(std::string dir) {
    constexpr std::uint64_t pageSize = 500;
    std::vector<NFSEntry> entries;
    for (;;) {
        // The count gathered so far is the next index: after a first page of 620 entries, the
        // second call starts at 620.
        auto page = co_await list(dir, entries.size(), pageSize);
        if (page.entries.empty()) break; // an empty page ends the walk even when not complete
        std::ranges::move(page.entries, std::back_inserter(entries));
        if (page.complete) break;
    }
    co_return entries;
}

} // namespace velmora
