/*
 * Gives registry tests a private folder, a scripted secure store and a recorded log, plus a
 * builder for predictable phones. SetUp creates the folder and TearDown deletes it with its
 * content. Registries made by open() share the same file, store and log, so a test can open a
 * second one to see what the first one persisted.
 */
#pragma once

#include "ScriptedSecureStore.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraSession/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

namespace velmora::test {

/// A temporary folder for phones.json and a scripted secure store.
struct RegistryFixture : ::testing::Test {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::shared_ptr<ScriptedSecureStore> store = std::make_shared<ScriptedSecureStore>();
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-registry-XXXXXX").string();
        // mkdtemp replaces the X characters inside pattern itself, so the string holds the real
        // folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder / "phones.json";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::unique_ptr<DeviceRegistry> open() {
        return std::make_unique<DeviceRegistry>(file, store, RedactingLogger(log, "registry"));
    }

    static void write(const std::filesystem::path& path, std::string_view content) {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the next step reads it.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    /// The names in the folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

/// A phone whose fingerprint is the 32 bytes first, first + 1, …, keyed by that fingerprint's deviceID.
inline PairedPhone makePhone(std::uint8_t first, std::string name = "Pixel") {
    Bytes fingerprint(32);
    std::iota(fingerprint.begin(), fingerprint.end(), first);
    auto id = Fingerprint::fromBytes(fingerprint)->deviceID();
    // The date ends in .5 because a double holds that fraction exactly, so a reloaded phone can
    // compare equal.
    return PairedPhone(id, std::move(name), "Pixel 8", fingerprint, std::nullopt, 721692800.5);
}

} // namespace velmora::test
