#pragma once

#include "VelmoraCore/Bytes.h"

#include <exception>
#include <optional>
#include <string_view>

namespace velmora {

/// What a secure store throws when it cannot read or write. Implementations derive their errors from
/// it, so that whoever absorbs such a failure can log its code without knowing the store.
class SecureStoreError : public std::exception {
public:
    /// The implementation's own error code, a small number.
    virtual int failureCode() const noexcept = 0;
};

/// A small key-value store for secrets (the device identity, pairing keys, the history key). Keys are
/// text, values are bytes. Calls are synchronous and may block the calling thread while a keyring
/// answers (a D-Bus round trip, a prompt): actors reach a store only through `AsyncSecureStore` (or
/// the registry's `AsyncDeviceRegistry`), which run the calls on a blocking pool; start-up code that
/// runs on its caller's thread (the identity store) calls it directly. Implementations accept calls
/// from any thread and from several callers at once.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    /// The stored bytes, or nothing when the key is absent or cannot be read. Never throws.
    virtual std::optional<Bytes> data(std::string_view key) = 0;

    /// The stored bytes, or nothing when the key is definitely absent. Throws the store's own error
    /// (a SecureStoreError) when the store cannot be read. By default the same as data(), never
    /// throwing.
    virtual std::optional<Bytes> existing(std::string_view key) { return data(key); }

    /// Stores `value` under `key`, replacing any previous value. Throws the store's own error (a
    /// SecureStoreError) when storing fails.
    virtual void set(ByteView value, std::string_view key) = 0;

    /// Deletes `key`. Reports nothing; removing an absent key is not an error.
    virtual void remove(std::string_view key) = 0;
};

} // namespace velmora
