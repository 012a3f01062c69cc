#pragma once

#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraLinux/SecretServiceError.h"
#include "VelmoraSession/SecureStore.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The secure store over the freedesktop Secret Service (libsecret's synchronous password calls).
///
/// Stored format, kept exactly so that later runs find what earlier ones stored: one item per key,
/// schema "app.velmora.Key" (matched by name) with the single string attribute "key" = prefix + key,
/// label "Velmora: " + prefix + key, in the "default" collection, the secret being the bytes in
/// standard Base64 with padding. The prefix gives each profile its own items ("profile.<name>."), and
/// is empty otherwise.
///
/// Every call blocks the calling thread for one request to the service; a call that has no answer
/// after `callTimeout` (a hung bus or daemon, a prompt nobody answers) is cancelled and counts as the
/// service being unavailable. Holds no state besides its settings. The one failure it absorbs, a read
/// that `data` answers with nothing, is logged once ("keyring.read_failed", with the code); the key
/// and the secret never are.
///
/// Every look-up leaves about 1.5 kB behind inside libsecret (0.20.5: the D-Bus reply of the secret
/// is never released, whichever of its look-up calls is used; everything this class gets back is
/// freed). Callers that need a secret repeatedly keep it rather than read it again.
class SecretServiceStore final : public SecureStore {
public:
    static constexpr std::string_view schemaName = "app.velmora.Key";
    static constexpr std::string_view attributeName = "key";
    static constexpr std::string_view labelPrefix = "Velmora: ";
    static constexpr std::string_view collection = "default";
    static constexpr std::chrono::milliseconds defaultCallTimeout{60000};

    /// Keeps the settings; touches nothing.
    explicit SecretServiceStore(std::string prefix = {},
                                std::chrono::milliseconds callTimeout = defaultCallTimeout,
                                RedactingLogger log = RedactingLogger::none());

    const std::string& prefix() const { return prefix_; }

    /// The stored bytes; nothing when there is no item, when its text does not decode or when the
    /// service fails.
    std::optional<Bytes> data(std::string_view key) override;
    /// The stored bytes; nothing when there is no item. Throws SecretServiceError::Code::unavailable
    /// when the service fails and ::unreadable when the stored text does not decode.
    std::optional<Bytes> existing(std::string_view key) override;
    /// Creates the item or replaces its secret. Throws SecretServiceError::Code::unavailable.
    void set(ByteView value, std::string_view key) override;
    /// Deletes the item; reports nothing whatever the outcome.
    void remove(std::string_view key) override;

    /// Standard Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
    static std::string encodeSecret(ByteView bytes);
    /// The inverse of encodeSecret: nothing for a length that is not a multiple of four, misplaced
    /// padding or any character outside the alphabet (line breaks included).
    static std::optional<Bytes> decodeSecret(std::string_view text);

private:
    std::string attribute(std::string_view key) const { return prefix_ + std::string(key); }

    std::string prefix_;
    std::chrono::milliseconds callTimeout_;
    RedactingLogger log_;
};

} // namespace velmora
