#pragma once

// How the files client reaches the phone: one request and its reply, one notice without a reply, a
// bulk channel for file contents, and the phone's optional file capabilities. Also the one error
// conversion every files operation applies, and the result record of an upload.

#include "FeatureFiles/BulkOpening.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/FilesError.h"
#include "VelmoraProtocol/FilesMessages.h"
#include "VelmoraTransport/BulkChannel.h"
#include "VelmoraTransport/RPCSession.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

/// The way to the phone. Any number of tasks may call every operation at once; each completes on
/// the caller's executor, and cancelling the caller ends it with operation_aborted.
class FilesTransport {
public:
    virtual ~FilesTransport() = default;

    /// Sends `envelope` as a request and gives the reply; throws what the carrier throws (an error
    /// reply as `RPCError`, a time-out, a closed or missing session).
    virtual Awaitable<VLEnvelope> request(VLEnvelope envelope, Nanoseconds timeout) = 0;

    /// The bulk channel that file contents travel on; throws when none can be opened.
    virtual Awaitable<std::shared_ptr<BulkChannel>> bulk() = 0;

    /// Stops handing out `channel`: the next `bulk()` opens a new one, even while `channel` has not
    /// noticed that its connection is gone (the phone may say so on the control session first).
    /// Transfers still on it go on. The default does nothing.
    virtual void retire(const std::shared_ptr<BulkChannel>& channel);

    /// The phone's capability strings. Never throws; the default knows none.
    virtual Awaitable<std::vector<std::string>> phoneCapabilities();

    /// Sends a one-way notice; no reply is awaited. The default sends nothing and succeeds.
    virtual Awaitable<void> send(VLEnvelope envelope);
};

/// The transport over a bare RPC session: requests and notices go to `rpc` unchanged, the
/// capabilities are fixed at construction, and one bulk channel is opened on first use and shared by
/// every caller. A shared channel that has ended is dropped, and the next caller opens a new one, so
/// a broken bulk connection does not fail every later transfer for the life of the transport.
class RPCFilesTransport final : public FilesTransport {
public:
    using OpenBulk = std::function<Awaitable<std::shared_ptr<BulkChannel>>()>;

    /// Contacts nobody. `openBulk` is called from a task the transport owns, on `executor`.
    RPCFilesTransport(const Executor& executor, std::shared_ptr<RPCSession> rpc,
                      std::vector<std::string> capabilities, OpenBulk openBulk);
    /// Cancels an open under way; callers still waiting for it fail with operation_aborted.
    ~RPCFilesTransport() override;

    Awaitable<VLEnvelope> request(VLEnvelope envelope, Nanoseconds timeout) override;
    /// The shared channel: at most one open runs at a time, and everyone who asks meanwhile gets its
    /// outcome. An open that fails passes its error, unchanged, to everyone who waited for it, and the
    /// next call opens afresh.
    Awaitable<std::shared_ptr<BulkChannel>> bulk() override;
    void retire(const std::shared_ptr<BulkChannel>& channel) override;
    Awaitable<std::vector<std::string>> phoneCapabilities() override;
    Awaitable<void> send(VLEnvelope envelope) override;

private:
    const Executor executor_;
    const std::shared_ptr<RPCSession> rpc_;
    const std::vector<std::string> capabilities_;
    const OpenBulk openBulk_;
    std::mutex lock_;
    std::shared_ptr<BulkOpening> opening_; // guarded by lock_
};

/// The files error that any failure stands for: a `FilesError` unchanged; an error reply from the
/// phone by its code (the detail kept for conflict, invalid name and other); a failed bulk transfer
/// (`BulkIntegrityError`) as integrity; everything else (transport failures, time-outs, a closed or
/// missing session) as unreachable.
FilesError filesError(const std::exception_ptr& error);

/// The raw value of a files error's case, for log fields.
std::string_view rawValue(FilesError::Kind kind);

/// Rethrows `error` converted by `filesError`, except a cancellation, which is rethrown unchanged.
[[noreturn]] void throwAsFilesError(const std::exception_ptr& error);

/// The outcome of a whole-file upload: the phone's record of the file, and whether committing it
/// made a conflict copy.
struct FileOpResult {
    VLItem item;
    bool conflictCopyCreated = false;
};

} // namespace velmora
