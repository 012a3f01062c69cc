#include "VelmoraCore/CharacterBreaks.h"

#include <unicode/locid.h>

#include <memory>
#include <mutex>

namespace velmora::characterBreaks {

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Segmentation data is loaded once, into a prototype made under the static's guard; every thread
// then works on its own clone, because an iterator keeps per-text state. Clones are made under a
// mutex: ICU's own locks and reference counts are invisible to the thread sanitizer, and cloning
// happens only once per thread.
icu::BreakIterator* threadIterator() {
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

} // namespace velmora::characterBreaks
