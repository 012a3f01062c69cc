/*
 * Folds the arguments into one Options in a single pass, dropping it for Help or UnknownOption on
 * an early return.
 */
#include "VelmoraCLI/CommandLine.h"

namespace velmora::CommandLine {

Parsed parse(std::span<const std::string_view> arguments, std::string hostName) {
    Options options{std::move(hostName), std::nullopt, {}};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--name") {
            // The ++i consumes the value, so the loop's own step lands beyond it: for "--name a
            // -h", i goes 0, 1, 2.
            if (hasValue) options.name = std::string(arguments[++i]);
        } else if (argument == "--config") {
            options.config = hasValue ? std::optional<std::filesystem::path>(arguments[++i]) : std::nullopt;
        } else if (argument == "--profile") {
            options.profile = hasValue ? std::string(arguments[++i]) : std::string();
        } else if (argument == "--help" || argument == "-h") {
            return Help{};
        } else {
            // An owning copy, so the result can outlive the characters the views point to.
            return UnknownOption{std::string(argument)};
        }
    }
    return options;
}

} // namespace velmora::CommandLine
