#pragma once

#include "VelmoraSession/InMemorySecureStore.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

/// The error of a ScriptedSecureStore told to fail.
struct StoreRefused : std::runtime_error {
    StoreRefused() : std::runtime_error("store refused") {}
};

/// An in-memory secure store that records every call ("data k", "existing k", "set k", "remove k")
/// and can be told to fail reads (`existing`) or writes (`set`) of chosen keys.
class ScriptedSecureStore final : public SecureStore {
public:
    InMemorySecureStore items;
    std::set<std::string, std::less<>> failReads;
    std::set<std::string, std::less<>> failWrites;

    std::optional<Bytes> data(std::string_view key) override {
        record("data", key);
        return items.data(key);
    }
    std::optional<Bytes> existing(std::string_view key) override {
        record("existing", key);
        if (failReads.contains(key)) throw StoreRefused();
        return items.data(key);
    }
    void set(ByteView value, std::string_view key) override {
        record("set", key);
        if (failWrites.contains(key)) throw StoreRefused();
        items.set(value, key);
    }
    void remove(std::string_view key) override {
        record("remove", key);
        items.remove(key);
    }

    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    /// Only the calls that change the store.
    std::vector<std::string> writes() const {
        std::vector<std::string> result;
        for (const auto& call : calls())
            if (call.starts_with("set ") || call.starts_with("remove ")) result.push_back(call);
        return result;
    }
    void clearCalls() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    void record(std::string_view what, std::string_view key) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::string(what) + " " + std::string(key));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

} // namespace velmora::test
