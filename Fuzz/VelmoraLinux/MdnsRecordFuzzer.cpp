// What the mDNS browser makes of bytes any host on the local network announces: a TXT record (in
// its wire form, a length byte before each item, parsed by Avahi as the daemon hands it over), the
// texts of names and items, and the host text of a resolved address. Nothing crashes; every text
// that comes out is well-formed UTF-8 by ICU's reading (an independent decoder), well-formed input
// comes out unchanged, and decoding what came out changes nothing; a TXT key is never empty and
// holds no "="; an address gets "%" and an interface name only when it is IPv6 link-local.
//
// Input: one control byte (bit 0: the address is IPv4; bits 1-7: the interface index, 0 .. 127),
// then the bytes, read both as a TXT record and as a text.

#include "VelmoraLinux/AvahiCore.h"

#include <avahi-common/strlst.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace velmora;

namespace {

bool wellFormed(std::string_view text) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
        if (c < 0) return false;
    }
    return true;
}

void checkText(std::string_view bytes) {
    const auto decoded = AvahiCore::decodeUTF8(bytes);
    if (!wellFormed(decoded)) std::abort();
    if (wellFormed(bytes) && decoded != bytes) std::abort();
    if (AvahiCore::decodeUTF8(decoded) != decoded) std::abort();
    // A name buffer ends at its first zero byte.
    const auto zero = bytes.find('\0');
    if (AvahiCore::string(std::span<const char>(bytes.data(), bytes.size())) !=
        AvahiCore::decodeUTF8(bytes.substr(0, zero)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool ipv4 = (data[0] & 1) != 0;
    const auto interface = static_cast<std::int32_t>(data[0] >> 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    checkText(bytes);

    AvahiStringList* txt = nullptr;
    if (avahi_string_list_parse(bytes.data(), bytes.size(), &txt) == 0) {
        const auto items = static_cast<std::size_t>(avahi_string_list_length(txt));
        const auto pairs = AvahiCore::dictionary(txt);
        if (pairs.size() > items) std::abort();
        for (const auto& [key, value] : pairs) {
            if (key.empty() || key.find('=') != std::string::npos) std::abort();
            if (!wellFormed(key) || !wellFormed(value)) std::abort();
        }
        avahi_string_list_free(txt);
    }

    const std::string address(bytes);
    const auto host = AvahiCore::resolvedHost(address, ipv4, interface);
    std::string lower = address;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool linkLocal = !ipv4 && lower.starts_with("fe80:");
    if (!linkLocal) {
        if (!host || host->host != address || host->linkLocal || host->ipv4 != ipv4) std::abort();
    } else if (host) {
        if (!host->linkLocal || host->ipv4 || host->host.size() <= address.size() + 1 ||
            !host->host.starts_with(address + "%"))
            std::abort();
    }
    return 0;
}
