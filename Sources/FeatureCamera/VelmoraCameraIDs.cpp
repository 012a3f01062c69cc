#include "FeatureCamera/VelmoraCameraIDs.h"

namespace velmora::VelmoraCameraIDs {

std::string UUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string extensionProperty(std::string_view code) {
    std::string name = "4cc_";
    name += code;
    name += "_glob_0000";
    return name;
}

std::uint32_t selector(std::string_view code) {
    std::uint32_t value = 0;
    for (const char c : code)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

} // namespace velmora::VelmoraCameraIDs
