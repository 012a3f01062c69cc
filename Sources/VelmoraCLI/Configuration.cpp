/*
 * Works out where the configuration lives and how a profile's secrets and phone list are named.
 * Environment values reach directory() only through the lookup function it is handed, so a caller
 * can supply another one. keyPrefix() and registryFile() work from their arguments alone, and both
 * treat an empty profile as the plain, unmarked case.
 */
#include "VelmoraCLI/Configuration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::Configuration {

Environment processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) return std::string(value);
        if (name == "HOME") {
            if (const passwd* account = ::getpwuid(::getuid());
                account != nullptr && account->pw_dir != nullptr)
                return std::string(account->pw_dir);
        }
        return std::nullopt;
    };
}

std::filesystem::path directory(const std::optional<std::filesystem::path>& config,
                                const Environment& environment) {
    if (config) return *config;
    // An empty XDG_CONFIG_HOME counts as unset, as the XDG base-directory rules say: taken as it is,
    // it would put the configuration into whatever directory the program was started from.
    if (auto base = environment("XDG_CONFIG_HOME"); base && !base->empty())
        return std::filesystem::path(*base) / "velmora";
    const std::filesystem::path home = environment("HOME").value_or(std::string());
    return home / ".config" / "velmora";
}

std::string keyPrefix(std::string_view profile) {
    if (profile.empty()) return {};
    return "profile." + std::string(profile) + ".";
}

std::filesystem::path registryFile(const std::filesystem::path& directory, std::string_view profile) {
    if (profile.empty()) return directory / "phones.json";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name = "phones-";
    for (const char c : profile) {
        // Where char is signed, a byte above 127 would be negative, and its shifted value would
        // index outside hex.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (kept) {
            name.push_back(c);
        } else {
            // '%' is not among the kept bytes, so it is escaped too and two different profiles
            // cannot share a file name. For "a/b", '/' is 0x2F, giving "phones-a%2Fb.json".
            name.push_back('%');
            name.push_back(hex[byte >> 4]);
            name.push_back(hex[byte & 0xF]);
        }
    }
    return directory / (name + ".json");
}

} // namespace velmora::Configuration
