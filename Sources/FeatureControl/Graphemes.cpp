#include "FeatureControl/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace velmora::graphemes {

namespace {

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Segmentation rules are loaded once into a prototype; each thread works on a clone of its own,
// because an iterator holds the state of the text it walks. Clones are made under a mutex, once per
// thread: ICU's own locking is invisible to the thread sanitizer.
icu::BreakIterator* characterIterator() {
    static std::mutex cloneLock;
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    thread_local const std::unique_ptr<icu::BreakIterator> iterator =
        []() -> std::unique_ptr<icu::BreakIterator> {
        if (!prototype) return nullptr;
        std::lock_guard guard(cloneLock);
        return std::unique_ptr<icu::BreakIterator>(prototype->clone());
    }();
    return iterator.get();
}

// In ASCII every character is a cluster of its own, except a carriage return followed by a line
// feed, which is one.
void forEachAscii(std::string_view text, const std::function<void(std::string_view)>& visit) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        visit(text.substr(i, length));
        i += length;
    }
}

// One cluster per scalar: the fallback when ICU has no segmentation data.
void forEachScalar(std::string_view text, const std::function<void(std::string_view)>& visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        U8_FWD_1(bytes, i, length);
        visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

} // namespace

std::string wellFormed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

void forEach(std::string_view text, const std::function<void(std::string_view cluster)>& visit) {
    if (isAscii(text)) {
        forEachAscii(text, visit);
        return;
    }
    icu::BreakIterator* iterator = characterIterator();
    // UText over UTF-8 reports boundaries as byte offsets into the text itself. Its indexes are 64
    // bits wide, but longer texts than this never reach remote input.
    if (iterator == nullptr ||
        text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        forEachScalar(text, visit);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        forEachScalar(text, visit);
        return;
    }
    iterator->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        forEachScalar(text, visit);
        return;
    }
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    // The iterator keeps its own clone of the UText; give it an empty text so that nothing refers to
    // the caller's bytes once this returns.
    static const icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(utext);
}

std::string_view first(std::string_view text) {
    std::string_view found;
    bool taken = false;
    forEach(text, [&](std::string_view cluster) {
        if (!taken) found = cluster;
        taken = true;
    });
    return found;
}

std::string upperCased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(
                                          text.size(), std::numeric_limits<std::int32_t>::max()))));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace velmora::graphemes
