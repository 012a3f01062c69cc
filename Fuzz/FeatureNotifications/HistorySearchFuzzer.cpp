// The history compares searches with the search form of texts the phone sent: any bytes, ill-formed
// UTF-8 included. Nothing crashes, the form is well-formed UTF-8 and folding it again changes nothing.

#include "FeatureNotifications/NotificationHistory.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto form = NotificationHistory::searchForm(text);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(form.size());) {
        UChar32 c = 0;
        U8_NEXT(form.data(), i, static_cast<std::int32_t>(form.size()), c);
        if (c < 0) std::abort();
    }
    if (NotificationHistory::searchForm(form) != form) std::abort();
    return 0;
}
