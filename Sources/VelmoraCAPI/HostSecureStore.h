#pragma once

#include "VelmoraCAPI/HostGate.h"
#include "VelmoraCore/LogSink.h"
#include "VelmoraSession/SecureStore.h"

#include <memory>

namespace velmora {

/// The secure store over the host's secret callbacks. Every operation calls the host synchronously
/// on the calling thread, never retries and never caches: each read asks the host again. A missing
/// `secret_get` reads every key as absent, a missing `secret_set` refuses every write, a missing
/// `secret_remove` ignores deletions. Once the handle is closing every read and write is refused.
/// Holds no lock of its own; safe from any thread.
class HostSecureStore final : public SecureStore {
public:
    /// Thrown by `existing` and `set` when the host refuses (or cannot be asked).
    class Refused final : public SecureStoreError {
    public:
        int failureCode() const noexcept override { return 1; }
        const char* what() const noexcept override { return "the host refused the secret operation"; }
    };

    explicit HostSecureStore(std::shared_ptr<HostGate> host) : host_(std::move(host)) {}

    std::optional<Bytes> data(std::string_view key) override;
    std::optional<Bytes> existing(std::string_view key) override;
    void set(ByteView value, std::string_view key) override;
    void remove(std::string_view key) override;

private:
    std::shared_ptr<HostGate> host_;
};

/// The log sink over the host's `log` callback: the level letter and the line as the logger built
/// it. Nothing once the handle is closing. Safe from any thread.
class HostLogSink final : public LogSink {
public:
    explicit HostLogSink(std::shared_ptr<HostGate> host) : host_(std::move(host)) {}
    void write(LogLevel level, std::string_view line) override { host_->log(level, line); }

private:
    std::shared_ptr<HostGate> host_;
};

} // namespace velmora
