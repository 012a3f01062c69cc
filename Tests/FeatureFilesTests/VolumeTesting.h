#pragma once

// The phone volume source over the scripted phone, on one thread with a manual clock: the quiet
// period is a sleep on that clock, so tests decide when publications run.

#include "FeatureFiles/PhoneVolumeSource.h"
#include "Support/AsyncTesting.h"
#include "Support/ScriptedPhoneFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmora::test {

using Call = ScriptedPhoneFiles::Call;
using namespace std::chrono_literals;

/// The source error an outcome failed with, if it failed with one.
template <class T>
std::optional<NFSSourceError> sourceError(const std::shared_ptr<Outcome<T>>& outcome) {
    if (!outcome->done || !outcome->error || outcome->wasCancelled()) return std::nullopt;
    return sourceErrorOf(outcome->error);
}

inline Bytes bytesOf(const std::string& text) {
    return toBytes(text);
}

/// Byte i is (i * 7 + seed) mod 256.
inline Bytes patterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

inline std::string w(std::uint64_t number) {
    return PhoneVolumeSource::temporaryID('w', number);
}
inline std::string m(std::uint64_t number) {
    return PhoneVolumeSource::temporaryID('m', number);
}

struct VolumeRig {
    AsyncHarness h;
    std::shared_ptr<ScriptedPhoneFiles> phone = std::make_shared<ScriptedPhoneFiles>();
    std::shared_ptr<PhoneVolumeSource> source;
    std::string root;

    explicit VolumeRig(std::size_t maxBuffered = 64u << 20, std::uint64_t chunkSize = 1u << 20,
                       std::function<void(PhoneVolumeSource::Options&)> adjust = {}) {
        root = phone->addRoot("Internal", 64ull << 30, 10ull << 30);
        PhoneVolumeSource::Options options;
        options.chunkSize = chunkSize;
        options.maxBuffered = maxBuffered;
        if (adjust) adjust(options);
        options.quiet = [this]() { return h.clock.sleep(2s); };
        options.sleeper = &h.clock;
        source = PhoneVolumeSource::make(h.executor, phone,
                                         std::shared_ptr<const DeviceClock>(&h.clock, [](auto*) {}), options);
    }
    ~VolumeRig() {
        h.stopAll();
        h.start([s = source]() { return s->finish(); });
        h.run();
    }

    /// Starts the coroutine `body()` returns and runs everything that is ready.
    template <class Body>
    auto start(Body body) {
        auto outcome = h.start(std::move(body));
        h.run();
        return outcome;
    }

    /// Runs it and expects it to succeed; its value.
    template <class Body>
    auto value(Body body) {
        auto outcome = start(std::move(body));
        EXPECT_TRUE(outcome->succeeded()) << describe(outcome->error) << " done=" << outcome->done;
        using Value = std::remove_reference_t<decltype(*outcome->value)>;
        return outcome->value.value_or(Value{});
    }

    /// Runs it and gives the source error it failed with.
    template <class Body>
    std::optional<NFSSourceError> failure(Body body) {
        auto outcome = start(std::move(body));
        EXPECT_TRUE(outcome->done);
        return sourceError(outcome);
    }

    NFSAttributes attributes(const std::string& node) {
        return value([=, this] { return source->attributes(node); });
    }
    NFSEntry lookup(const std::string& dir, const std::string& name) {
        return value([=, this] { return source->lookup(dir, name); });
    }
    NFSListPage list(const std::string& dir, std::uint64_t from, std::uint64_t atLeast) {
        return value([=, this] { return source->list(dir, from, atLeast); });
    }
    NFSEntry create(const std::string& dir, const std::string& name, bool exclusive = false) {
        return value([=, this] { return source->create(dir, name, exclusive); });
    }
    NFSAttributes write(const std::string& node, std::uint64_t offset, const Bytes& data) {
        return value([=, this] { return source->write(node, offset, data); });
    }
    void commit(const std::string& node) {
        value([=, this] { return source->commit(node); });
    }
    std::optional<PhoneVolumeSource::UploadState> upload(const std::string& node) {
        return value([=, this] { return source->uploadState(node); });
    }
    /// Lets the quiet period (and anything due in it) pass.
    void quiet() { h.advance(2s); }
};

} // namespace velmora::test
