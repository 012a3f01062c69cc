#include "VelmoraTransport/SerialWriter.h"

namespace velmora {

std::shared_ptr<SerialWriter> SerialWriter::create(const Executor& executor,
                                                   std::shared_ptr<ByteStream> stream) {
    return std::make_shared<SerialWriter>(executor, std::move(stream));
}

SerialWriter::SerialWriter(const Executor& executor, std::shared_ptr<ByteStream> stream)
    : Actor(executor), stream_(std::move(stream)), drains_(executor) {}

Awaitable<void> SerialWriter::write(Bytes bytes) {
    auto self = shared_from_this();
    std::uint64_t id = 0;
    auto setup = [self, &bytes, &id](const Resumer<void>& resumer) {
        bool startDrain = false;
        {
            std::lock_guard lock(self->mutex_);
            id = self->nextId_++;
            self->queue_.push_back({id, std::move(bytes), resumer});
            startDrain = !std::exchange(self->draining_, true);
        }
        // The drain runs as a task of the writer, not of any caller, so no caller's cancellation can
        // interrupt a write halfway through. It may start running at once, so the lock is released
        // first.
        if (startDrain) self->drains_.spawnOn(self->strand(), drain(self));
    };
    auto onCancel = [self, &id](const Resumer<void>& resumer) {
        bool withdrawn = false;
        {
            std::lock_guard lock(self->mutex_);
            withdrawn = std::erase_if(self->queue_, [&](const Entry& e) { return e.id == id; }) > 0;
        }
        // A write already in progress completes first; its caller hears the outcome then.
        if (withdrawn) resumer.cancel();
    };
    co_await suspend<void>(std::move(setup), std::move(onCancel));
}

Awaitable<void> SerialWriter::drain(std::shared_ptr<SerialWriter> self) {
    for (;;) {
        std::optional<Entry> entry;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->draining_ = false;
                co_return;
            }
            entry.emplace(std::move(self->queue_.front()));
            self->queue_.pop_front();
        }
        std::exception_ptr error;
        try {
            co_await self->stream_->write(std::move(entry->bytes));
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            entry->resumer.fail(error);
        else
            entry->resumer.resume();
    }
}

std::size_t SerialWriter::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace velmora
