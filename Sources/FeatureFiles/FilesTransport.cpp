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

/// One open of the shared bulk channel and everyone waiting for it. `done`, `channel` and `error`
/// repeat the outcome for the staleness check, which must not wait.
struct RPCFilesTransport::Opening {
    std::mutex mutex;
    bool done = false;
    std::shared_ptr<BulkChannel> channel;
    std::exception_ptr error;
    Promise<std::shared_ptr<BulkChannel>> outcome;
    Task task;

    void settle(std::shared_ptr<BulkChannel> opened, std::exception_ptr failure) {
        {
            std::lock_guard guard(mutex);
            done = true;
            channel = opened;
            error = failure;
        }
        if (failure) {
            outcome.fail(std::move(failure));
        } else {
            outcome.resolve(std::move(opened));
        }
    }
};

RPCFilesTransport::RPCFilesTransport(const Executor& executor, std::shared_ptr<RPCSession> rpc,
                                     std::vector<std::string> capabilities, OpenBulk openBulk)
    : executor_(executor), rpc_(std::move(rpc)), capabilities_(std::move(capabilities)),
      openBulk_(std::move(openBulk)) {}

RPCFilesTransport::~RPCFilesTransport() {
    std::lock_guard guard(lock_);
    if (opening_) opening_->task.cancel();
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
    std::shared_ptr<Opening> opening;
    {
        std::lock_guard guard(lock_);
        if (opening_) {
            // A channel that has ended can carry nothing more, and an open that failed while nobody
            // waited is not worth handing out: the next transfer gets a new one.
            bool stale = false;
            {
                std::lock_guard inner(opening_->mutex);
                const bool ended = opening_->channel && !opening_->channel->isOpen();
                stale = opening_->done && (ended || opening_->error);
            }
            if (stale) opening_.reset();
        }
        if (!opening_) {
            auto fresh = std::make_shared<Opening>();
            auto body = [fresh, open = openBulk_]() -> Awaitable<void> {
                std::shared_ptr<BulkChannel> channel;
                std::exception_ptr error;
                try {
                    channel = co_await open();
                } catch (...) {
                    error = std::current_exception();
                }
                fresh->settle(std::move(channel), std::move(error));
            };
            fresh->task = Task::spawn(executor_, std::move(body));
            opening_ = fresh;
        }
        opening = opening_;
    }

    std::exception_ptr failure;
    try {
        co_return co_await opening->outcome.value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isCancellation(failure)) {
        // This open failed: forget it (if it is still the current one), so the next call tries again.
        std::lock_guard guard(lock_);
        if (opening_ == opening) opening_.reset();
    }
    std::rethrow_exception(failure);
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
    if (isCancellation(error)) std::rethrow_exception(error);
    throw filesError(error);
}

} // namespace velmora
