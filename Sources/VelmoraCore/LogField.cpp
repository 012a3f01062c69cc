#include "VelmoraCore/LogField.h"

#include "VelmoraCore/TextEncoding.h"

#include <algorithm>

namespace velmora {

LogField LogField::fingerprint(std::string_view key, ByteView bytes) {
    // Enough to tell identities apart in a log, too little to stand in for the whole value.
    std::string rendered = hex(bytes.first(std::min<std::size_t>(bytes.size(), 4)));
    rendered += "\xE2\x80\xA6"; // U+2026 HORIZONTAL ELLIPSIS
    return LogField(key, std::move(rendered));
}

} // namespace velmora
