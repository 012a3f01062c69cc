/*
 * Stores byte values as Base64 text in the Secret Service through libsecret's blocking calls. Each
 * operation builds the prefixed attribute, puts it in a one-entry table and runs the call under a
 * watchdog that cancels it at the time limit. Writing encodes first and wipes the encoded text
 * afterwards; reading decodes what comes back, and data() is existing() with its
 * SecretServiceError turned into an empty result. The helper objects release their GLib resources
 * on every path, including when an error is thrown.
 */
#include "VelmoraLinux/SecretServiceStore.h"

#include "VelmoraCrypto/VLCrypto.h"

#include <libsecret/secret.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

// The one schema of the store's items. Flags none: items match by the schema name and the attribute.
const SecretSchema* velmora_secret_schema() {
    // A function-local static is initialised once, even with concurrent callers, and the returned
    // pointer stays valid for the rest of the program. The null name ends the attribute list.
    static const SecretSchema schema = {
        "app.velmora.Key",
        SECRET_SCHEMA_NONE,
        {
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// The one-entry attribute table of a call. The value's text stays owned by the caller.
struct AttributeTable {
    // The table has no destroy functions and copies neither pointer, so `value` must outlive it
    // and stay unmodified. Callers therefore declare the string before the table.
    explicit AttributeTable(const std::string& value) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("key"), const_cast<char*>(value.c_str()));
    }
    ~AttributeTable() { g_hash_table_unref(table); }
    AttributeTable(const AttributeTable&) = delete;
    AttributeTable& operator=(const AttributeTable&) = delete;
    GHashTable* table;
};

// libsecret's synchronous calls have no time-out of their own and wait forever on a frozen bus or an
// unanswered prompt. A watchdog thread cancels the call's GCancellable when the limit passes (a GLib
// timeout would not fire inside the call's own main loop).
class CallWatchdog {
public:
    CallWatchdog(std::chrono::milliseconds limit, const RedactingLogger& log)
        : cancellable_(g_cancellable_new()) {
        try {
            thread_ = std::thread([this, limit] {
                std::unique_lock lock(mutex_);
                // The predicate form returns false only if the limit passes with done_ still
                // false. It also covers a call that finishes before this thread starts waiting:
                // done_ is already true, so it returns at once without cancelling.
                if (!finished_.wait_for(lock, limit, [this] { return done_; }))
                    g_cancellable_cancel(cancellable_);
            });
        } catch (const std::system_error& error) {
            // No thread to spare: the call goes ahead without a time limit.
            log.warn("keyring.no_watchdog", LogField::id("code", error.code().value()));
        }
    }
    ~CallWatchdog() {
        {
            // Setting done_ under the mutex keeps the wake-up from falling between the thread's
            // test and its wait. The join must precede the unref, because the thread may still be
            // cancelling the object.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        if (thread_.joinable()) thread_.join();
        g_object_unref(cancellable_);
    }
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

// The text a look-up returned, released (and wiped) by libsecret.
struct SecretText {
    explicit SecretText(gchar* t) : text(t) {}
    ~SecretText() {
        if (text != nullptr) secret_password_free(text);
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    gchar* text;
};

void wipe(std::string& text) {
    VLCrypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// Removes every item matching the attribute; the outcome is not read.
void velmora_secret_clear(const char* attribute, GCancellable* cancellable) {
    const std::string value(attribute);
    AttributeTable attributes(value);
    secret_password_clearv_sync(velmora_secret_schema(), attributes.table, cancellable, nullptr);
}

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character, the reverse of indexing `alphabet`: 'A' gives 0, 'a' 26,
// '0' 52. Everything else gives -1, including '=', which the decoder relies on to reject misplaced
// padding.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

SecretServiceStore::SecretServiceStore(std::string prefix, std::chrono::milliseconds callTimeout,
                                       RedactingLogger log)
    : prefix_(std::move(prefix)), callTimeout_(callTimeout), log_(std::move(log)) {}

std::optional<Bytes> SecretServiceStore::data(std::string_view key) {
    // The same lookup, with every failure read as "nothing stored".
    try {
        // Only SecretServiceError is absorbed; another exception, such as a failed allocation,
        // still reaches the caller.
        return existing(key);
    } catch (const SecretServiceError& error) {
        log_.warn("keyring.read_failed", LogField::id("code", error.failureCode()));
        return std::nullopt;
    }
}

std::optional<Bytes> SecretServiceStore::existing(std::string_view key) {
    const std::string value = attribute(key);
    AttributeTable attributes(value);
    CallWatchdog watchdog(callTimeout_, log_);
    GError* error = nullptr;
    // A cancelled call returns with an error and no text, so a time-out takes the same path as a
    // service failure below.
    SecretText text(secret_password_lookupv_sync(velmora_secret_schema(), attributes.table,
                                                 watchdog.cancellable(), &error));
    if (error != nullptr) {
        g_error_free(error);
        // A text that came back together with an error is used as if there were no error.
        if (text.text == nullptr) throw SecretServiceError(SecretServiceError::Code::unavailable);
    }
    // No error and no text means that no item matched, which is an ordinary answer and not a
    // failure.
    if (text.text == nullptr) return std::nullopt;
    auto bytes = decodeSecret(text.text);
    if (!bytes) throw SecretServiceError(SecretServiceError::Code::unreadable);
    return bytes;
}

void SecretServiceStore::set(ByteView value, std::string_view key) {
    const std::string name = attribute(key);
    const std::string label = std::string(labelPrefix) + name;
    std::string secret = encodeSecret(value);
    AttributeTable attributes(name);
    bool stored = false;
    {
        CallWatchdog watchdog(callTimeout_, log_);
        GError* error = nullptr;
        // The scope ends the watchdog as soon as the call returns. The result is kept in `stored`
        // instead of throwing here, so that the secret text is wiped on failure as well as on
        // success.
        stored = secret_password_storev_sync(velmora_secret_schema(), attributes.table,
                                             SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             watchdog.cancellable(), &error) != FALSE;
        if (error != nullptr) g_error_free(error);
    }
    wipe(secret);
    if (!stored) throw SecretServiceError(SecretServiceError::Code::unavailable);
}

void SecretServiceStore::remove(std::string_view key) {
    const std::string value = attribute(key);
    CallWatchdog watchdog(callTimeout_, log_);
    // The watchdog still matters although the outcome is ignored: without it a frozen service
    // would block the caller forever.
    velmora_secret_clear(value.c_str(), watchdog.cancellable());
}

std::string SecretServiceStore::encodeSecret(ByteView bytes) {
    std::string out;
    // This is the exact output size, for example 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The
    // string therefore never reallocates while growing, which would leave partial copies that the
    // caller's wipe cannot reach.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top. 4D 61 6E
        // gives 19, 22, 5 and 46, which is "TWFu".
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One left-over byte fills two characters, the missing bits being zero: 4D gives 19 and 16, so
    // "TQ==". Two bytes fill three: 4D 61 gives "TWE=". With none left, nothing is added.
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> SecretServiceStore::decodeSecret(std::string_view text) {
    // Empty text passes this test and skips the loop, so it decodes to an empty value and not to a
    // failure, matching what encodeSecret writes for no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Padding is recognised only at the end of the last group. An '=' anywhere else, as in
        // "T=E=", reaches sextet() and fails the whole decode.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::array<int, 4> values{};
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            values[k] = sextet(text[i + k]);
            if (values[k] < 0) return std::nullopt;
        }
        // Padded positions were left at zero and add nothing here. "TWE=" gives 4D6100 in
        // hexadecimal; with one padding character the first two bytes, 4D and 61, are kept and the
        // last is dropped.
        const std::uint32_t n =
            (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
            (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

} // namespace velmora
