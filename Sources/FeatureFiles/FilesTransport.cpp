/*
 * Passes files requests and notices to an RPC session, shares one bulk channel among its callers,
 * and turns failures into files errors. The channel is reached through `opening_`: `bulk` creates
 * or reuses it, while `retire` and a failed wait drop it so that the next `bulk` starts afresh.
 * `lock_` guards that pointer and is released before any wait.
 */
#include "FeatureFiles/FilesTransport.h"

#include "VelmoraCore/Promise.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/RPCError.h"

namespace velmora {

Awaitable<std::vector<std::string>> FilesTransport::phoneCapabilities() {
    co_return std::vector<std::string>{};
}

Awaitable<void> FilesTransport::send(VLEnvelope) {
    co_return;
}

void FilesTransport::retire(const std::shared_ptr<BulkChannel>&) {}

RPCFilesTransport::RPCFilesTransport(const Executor& executor, std::shared_ptr<RPCSession> rpc,
                                     std::vector<std::string> capabilities, OpenBulk openBulk)
    : executor_(executor), rpc_(std::move(rpc)), capabilities_(std::move(capabilities)),
      openBulk_(std::move(openBulk)) {}

RPCFilesTransport::~RPCFilesTransport() {
    std::lock_guard guard(lock_);
    if (opening_) opening_->cancel();
}

Awaitable<VLEnvelope> RPCFilesTransport::request(VLEnvelope envelope, Nanoseconds timeout) {
    co_return co_await rpc_->request(std::move(envelope), timeout);
}

Awaitable<void> RPCFilesTransport::send(VLEnvelope envelope) {
    co_await rpc_->send(std::move(envelope));
}

Awaitable<std::vector<std::string>> RPCFilesTransport::phoneCapabilities() {
    co_return capabilities_;
}

Awaitable<std::shared_ptr<BulkChannel>> RPCFilesTransport::bulk() {
    std::shared_ptr<BulkOpening> opening;
    {
        std::lock_guard guard(lock_);
        // A channel that has ended can carry nothing more, and an open that failed while nobody
        // waited is not worth handing out: the next transfer gets a new one.
        if (!opening_ || !opening_->usable()) opening_ = BulkOpening::start(executor_, openBulk_);
        // The copy keeps the opening alive once the lock is released, and lets the failure path
        // below tell whether it has been replaced meanwhile.
        opening = opening_;
    }
    std::exception_ptr failure;
    try {
        co_return co_await opening->channel();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation leaves the opening in place, so one caller giving up does not cost the others
    // their shared channel.
    if (!isCancellation(failure)) {
        // This open failed: forget it (if it is still the current one), so the next call tries again.
        std::lock_guard guard(lock_);
        // If A and B wait on the same failed opening, A may reset it and a third call start
        // another before B gets here; B then finds a different pointer and leaves the new one
        // alone.
        if (opening_ == opening) opening_.reset();
    }
    std::rethrow_exception(failure);
}

void RPCFilesTransport::retire(const std::shared_ptr<BulkChannel>& channel) {
    std::lock_guard guard(lock_);
    // A late call about an older channel matches nothing here and leaves a newer opening
    // untouched.
    if (opening_ && opening_->gave(channel)) opening_.reset();
}

std::string_view rawValue(FilesError::Kind kind) {
    switch (kind) {
    case FilesError::Kind::conflict:
        return "conflict";
    case FilesError::Kind::invalidName:
        return "invalidName";
    case FilesError::Kind::other:
        return "other";
    case FilesError::Kind::notFound:
        return "notFound";
    case FilesError::Kind::anchorExpired:
        return "anchorExpired";
    case FilesError::Kind::unreachable:
        return "unreachable";
    case FilesError::Kind::permission:
        return "permission";
    case FilesError::Kind::integrity:
        return "integrity";
    }
    return "other";
}

FilesError filesError(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is found, so `error` must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const FilesError& files) {
        return files;
    } catch (const RPCError& reply) {
        return FilesError::fromErrorReply(static_cast<std::int32_t>(reply.code), reply.detail);
    } catch (const BulkIntegrityError&) {
        return FilesError::integrity();
    } catch (...) {
        return FilesError::unreachable();
    }
}

void throwAsFilesError(const std::exception_ptr& error) {
    // Tested first because `filesError` would turn a cancellation into unreachable through its
    // catch-all.
    if (isCancellation(error)) std::rethrow_exception(error);
    throw filesError(error);
}

} // namespace velmora
