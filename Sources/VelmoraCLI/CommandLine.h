#pragma once

// The command line of velmora: options read left to right, each taking the next argument as its
// value, and what the program does with them.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::CommandLine {

/// The usage text, written to standard output by --help and -h (followed by a line break).
inline constexpr std::string_view usage =
    "usage: velmora [--name <computer name>] [--config <dir>] [--profile <name>]   then commands on stdin: "
    "pair, phones, connect, status, clip get|set, quit";

/// What the program runs with.
struct Options {
    std::string name;                            ///< the computer's name; the host name unless --name
    std::optional<std::filesystem::path> config; ///< --config: the configuration directory itself
    std::string profile;                         ///< --profile; empty for none
    friend bool operator==(const Options&, const Options&) = default;
};

/// --help or -h: print the usage and end with status 0.
struct Help {
    friend bool operator==(const Help&, const Help&) = default;
};

/// An argument the program does not know: say so and end with status 2.
struct UnknownOption {
    std::string argument;
    friend bool operator==(const UnknownOption&, const UnknownOption&) = default;
};

using Parsed = std::variant<Options, Help, UnknownOption>;

/// Reads `arguments` (without the program name) over the defaults (`hostName`, no configuration
/// directory, no profile). A later option overrides an earlier one; an option given as the last
/// argument, with no value after it, goes back to its default (the name stays as it was). A value
/// is never read as an option ("--name --help" names the computer "--help"). The first --help, -h or
/// unknown argument ends the reading.
Parsed parse(std::span<const std::string_view> arguments, std::string hostName);

} // namespace velmora::CommandLine
