#pragma once

// The keyring that Tests/Support/with-keyring.sh brings up, and secret-tool as an independent reader
// and writer of its items.

#include "TestProcesses.h"

#include <map>
#include <string>
#include <vector>

namespace velmora::test {

/// Why the keyring tests cannot run here, or nothing when with-keyring.sh brought a keyring up.
inline std::optional<std::string> keyringSkipReason(const char* wantedMode = "ready") {
    if (environment("VELMORA_KEYRING") == wantedMode) return std::nullopt;
    return environment("VELMORA_KEYRING_UNAVAILABLE")
        .value_or("not started through Tests/Support/with-keyring.sh (the test needs a keyring of its own)");
}

/// One item as `secret-tool search --all` shows it: "label", "secret", "schema" and each
/// "attribute.<name>".
using KeyringItem = std::map<std::string, std::string>;

/// Every item whose attributes include the given ones (pairs of name and value, test constants).
inline std::vector<KeyringItem> searchItems(const std::string& attributes) {
    const auto result = runCommand("timeout 10 secret-tool search --all " + attributes + " 2>&1");
    std::vector<KeyringItem> items;
    std::size_t start = 0;
    while (start < result.output.size()) {
        auto end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("[/")) {
            items.emplace_back();
        } else if (auto eq = line.find(" = "); eq != std::string::npos && !items.empty()) {
            items.back()[line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    return items;
}

/// Stores an item with secret-tool, the secret given exactly (no trailing line break added).
inline bool storeItem(const std::string& attributes, const std::string& secret) {
    return runCommand("printf %s '" + secret + "' | timeout 10 secret-tool store --label=fixture " +
                      attributes + " 2>&1")
               .status == 0;
}

} // namespace velmora::test
