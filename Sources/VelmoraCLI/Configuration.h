#pragma once

// Where velmora keeps what it knows: the configuration directory, the paired-phone registry file and
// the key prefix of its secrets, all from the command line and the environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::Configuration {

/// Looks up one environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment, with the home directory of the user's account standing in for an unset
/// HOME.
Environment processEnvironment();

/// The configuration directory: `config` unchanged when given; otherwise "velmora" in
/// $XDG_CONFIG_HOME, or in ".config" of $HOME when XDG_CONFIG_HOME is unset or empty.
std::filesystem::path directory(const std::optional<std::filesystem::path>& config,
                                const Environment& environment);

/// The prefix of every secure-store key: empty without a profile, else "profile." + profile + ".".
std::string keyPrefix(std::string_view profile);

/// The paired-phone registry of a profile in `directory`: "phones.json" without a profile, else
/// "phones-" + the profile + ".json", each byte outside letters, digits, ".", "_" and "-" written as
/// "%XX". A profile has its own secrets, so it keeps its own list of phones too: a phone paired in
/// one profile is neither shown nor forgotten in another.
std::filesystem::path registryFile(const std::filesystem::path& directory, std::string_view profile);

} // namespace velmora::Configuration
