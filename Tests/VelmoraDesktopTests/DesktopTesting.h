#pragma once

// Shared helpers of the desktop client's tests.

#include "Support/AsyncTesting.h"
#include "VelmoraCore/AsyncStream.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace velmora::test {

/// A fresh folder under the system's temporary folder, removed with everything in it.
struct DesktopTempDir {
    std::filesystem::path path;
    DesktopTempDir() {
        std::random_device device;
        path = std::filesystem::temp_directory_path() / ("velmora-desktop-" + std::to_string(device()));
        std::filesystem::create_directories(path);
    }
    ~DesktopTempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
};

/// The harness's manual clock as the shared sleeper components take; the harness outlives them.
inline std::shared_ptr<Sleeper> sleeperOf(AsyncHarness& harness) {
    return std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &harness.clock);
}

/// What a stream gave so far, filled in by a task of the harness as values arrive.
template <class T>
struct Collected {
    std::vector<T> values;
    bool ended = false;
};

/// Reads `stream` in a task of the harness until it ends or the harness stops.
template <class T>
std::shared_ptr<Collected<T>> collect(AsyncHarness& harness, AsyncStream<T> stream) {
    auto out = std::make_shared<Collected<T>>();
    auto source = std::make_shared<AsyncStream<T>>(std::move(stream));
    harness.start([source, out]() -> Awaitable<void> {
        while (auto value = co_await source->next())
            out->values.push_back(std::move(*value));
        out->ended = true;
    });
    harness.run();
    return out;
}

} // namespace velmora::test
