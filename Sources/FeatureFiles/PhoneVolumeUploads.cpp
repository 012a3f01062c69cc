// The phone volume source's write side: creating files, streaming their bytes to the phone as
// uploads, committing them after the quiet period, sizes, and ending uploads.

#include "FeatureFiles/PhoneVolumeRecords.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"

#include <limits>

namespace velmora {

namespace {

/// Bytes handed to the phone upload in one write: the pump joins held ranges up to this.
constexpr std::size_t pumpPiece = 1u << 20;

std::uint64_t saturatingEnd(std::uint64_t offset, std::size_t length) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    return offset > largest - length ? largest : offset + length;
}

} // namespace

// --- Creating ------------------------------------------------------------------------------------------

Awaitable<NFSEntry> PhoneVolumeSource::create(std::string dir, std::string name, bool exclusive) {
    return onActor([this, self = shared_from_this(), dir = std::move(dir), name = std::move(name),
                    exclusive]() -> Awaitable<NFSEntry> {
        if (dir.empty()) throwSourceError(NFSSourceError::notSupported); // the top level holds the roots
        if (macMetadata(name)) {
            if (const auto sidecar = sidecarNamed(dir, name)) {
                if (exclusive) throwSourceError(NFSSourceError::exists);
                co_return NFSEntry{name, sidecar->node, attributesOf(*sidecar)};
            }
            auto node = nextTemporary('m');
            auto sidecar = std::make_shared<Sidecar>(Sidecar{node, dir, name, {}});
            sidecars_.emplace(node, sidecar);
            co_return NFSEntry{name, node, attributesOf(*sidecar)};
        }
        auto existingUpload = [&]() -> std::optional<NFSEntry> {
            const auto pending = pendingNamed(dir, name);
            if (!pending) return std::nullopt;
            if (exclusive) throwSourceError(NFSSourceError::exists);
            return NFSEntry{name, pending->node, attributesOf(*pending)};
        };
        if (auto entry = existingUpload()) co_return std::move(*entry);

        auto found =
            co_await captureFailure(lookupInternal(dir, name)); // any failure counts as a missing name
        // Another create of the name may have run while the lookup waited.
        if (auto entry = existingUpload()) co_return std::move(*entry);
        if (found) {
            if (exclusive) throwSourceError(NFSSourceError::exists);
            if (found->attributes.isDir) throwSourceError(NFSSourceError::isDir);
            co_return std::move(*found);
        }
        auto node = nextTemporary('w');
        auto pending = std::make_shared<Pending>(node, dir, name, std::nullopt, sentWindow);
        pending->open = true; // through the handle its creator holds
        pending_.emplace(node, pending);
        co_return NFSEntry{name, node, attributesOf(*pending)};
    });
}

// --- Writing -------------------------------------------------------------------------------------------

Awaitable<void> PhoneVolumeSource::waitForChange(Pending& pending) {
    const auto seen = pending.changed.generation();
    co_await pending.changed.wait(seen);
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
}

Awaitable<void> PhoneVolumeSource::waitForRoom(std::shared_ptr<Pending> pending) {
    // A send under way makes room when it ends; without one only a write into the gap can.
    if (pending->pumping) {
        co_await waitForChange(*pending);
        co_return;
    }
    auto change = [this, pending]() { return waitForChange(*pending); };
    const auto changed = co_await withTimeout(sleeper_, roomWait_, std::move(change));
    if (!changed) {
        log_.warn("files.room_wait_gave_up", LogField::size("held", pending->buffer.heldBytes()));
        throwSourceError(NFSSourceError::io);
    }
}

void PhoneVolumeSource::fail(Pending& pending, const std::exception_ptr& error) {
    const auto reason = sourceErrorOf(error);
    if (!pending.failure) log_.warn("files.upload_failed", LogField::state("error", reason));
    pending.failure = reason;
    pending.wake();
}

Awaitable<NFSAttributes> PhoneVolumeSource::write(std::string node, std::uint64_t offset, Bytes data) {
    return onActor([this, self = shared_from_this(), node = std::move(node), offset,
                    data = std::move(data)]() -> Awaitable<NFSAttributes> {
        if (const auto it = sidecars_.find(node); it != sidecars_.end()) {
            auto& sidecar = *it->second;
            const auto end = saturatingEnd(offset, data.size());
            // Side files live in memory: a write far out must not make the computer allocate it.
            if (end > maxSidecarBytes) throwSourceError(NFSSourceError::io);
            if (sidecar.data.size() < end) sidecar.data.resize(static_cast<std::size_t>(end));
            std::ranges::copy(data, sidecar.data.begin() + static_cast<std::ptrdiff_t>(offset));
            co_return attributesOf(sidecar);
        }
        const auto it = pending_.find(node);
        if (it == pending_.end()) throwSourceError(NFSSourceError::notSupported); // no patching phone files
        auto pending = it->second;
        if (pending->failure) throwSourceError(*pending->failure);
        ++pending->generation;
        pending->flushed = false;
        pending->open = true; // writes come through open handles

        for (;;) {
            if (pending->failure) throwSourceError(*pending->failure);
            // Removed or replaced while this write waited for room: its bytes have no upload to go to.
            if (const auto now = pending_.find(node); now == pending_.end() || now->second != pending)
                throwSourceError(NFSSourceError::io);
            auto& buffer = pending->buffer;
            // Against the stream position as it is now: it may have moved while this write waited.
            const auto trimmed = buffer.trim(offset, data);
            if (trimmed.rewrites) {
                // Bytes already sent cannot be changed on the phone; failing the upload is what
                // keeps the writer from believing they were.
                log_.warn("files.rewrite_refused", LogField::size("offset", offset));
                fail(*pending, std::make_exception_ptr(NFSSourceFailure(NFSSourceError::io)));
                throwSourceError(NFSSourceError::io);
            }
            if (trimmed.bytes.empty()) co_return attributesOf(*pending);
            const auto growth = buffer.growth(trimmed.key, trimmed.bytes.size());
            const auto held = buffer.heldBytes();
            const bool overflows = held >= 1 && growth > 0 && maxBuffered_ < held + growth;
            // A write that joins held bytes to the stream is let in: waiting for it could never end.
            const bool joins = trimmed.key == buffer.frontier() && buffer.holdsBeyond(trimmed.key);
            if (overflows && !joins) {
                co_await waitForRoom(pending);
                continue;
            }
            if (trimmed.bytes.size() == data.size()) {
                buffer.hold(trimmed.key, std::move(data)); // the whole write: no copy
            } else {
                buffer.hold(trimmed.key, trimmed.bytes);
            }
            break;
        }
        startPump(pending);
        co_return attributesOf(*pending);
    });
}

void PhoneVolumeSource::startPump(const std::shared_ptr<Pending>& pending) {
    if (pending->pumping || !pending->buffer.readyAtStream()) return;
    pending->pumping = true;
    auto body = [this, self = shared_from_this(), pending]() -> Awaitable<void> { co_await pump(pending); };
    spawn(std::move(body));
}

Awaitable<void> PhoneVolumeSource::pump(std::shared_ptr<Pending> pending) {
    auto& p = *pending;
    while (!p.failure && p.buffer.readyAtStream()) {
        std::shared_ptr<PhoneUpload> upload;
        std::exception_ptr failure;
        try {
            upload = co_await begun(pending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            fail(p, failure); // the bytes stay held
            break;
        }
        if (p.failure || !p.buffer.readyAtStream()) break;
        auto piece = p.buffer.take(pumpPiece);
        const auto length = piece.size();
        p.wake(); // room for waiting writers
        try {
            co_await mapped(upload->write(std::move(piece)));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            fail(p, failure);
            break;
        }
        p.written += length;
    }
    p.pumping = false;
    p.wake();
}

Awaitable<std::shared_ptr<PhoneUpload>> PhoneVolumeSource::begun(std::shared_ptr<Pending> pending) {
    auto& p = *pending;
    // One begin at a time: the pump and a publication may both need the upload.
    while (!p.upload && p.beginning)
        co_await waitForChange(p);
    if (p.upload) co_return p.upload;
    p.beginning = true;
    std::exception_ptr failure;
    try {
        p.upload = co_await mapped(phone_->beginUpload(p.dir, p.name, p.replacing));
    } catch (...) {
        failure = std::current_exception();
    }
    p.beginning = false;
    p.wake();
    if (failure) std::rethrow_exception(failure);
    co_return p.upload;
}

Awaitable<void> PhoneVolumeSource::drain(std::shared_ptr<Pending> pending) {
    for (;;) {
        if (pending->failure) throwSourceError(*pending->failure);
        if (pending->drained()) co_return;
        co_await waitForChange(*pending);
    }
}

// --- Committing and publishing -------------------------------------------------------------------------

Awaitable<void> PhoneVolumeSource::commit(std::string node) {
    return onActor([this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<void> {
        const auto it = pending_.find(node);
        if (it == pending_.end()) co_return; // nothing is being uploaded to this node
        auto pending = it->second;
        co_await drain(pending);
        pending->flushed = true;
        schedulePublication(node, pending->generation);
    });
}

void PhoneVolumeSource::schedulePublication(const std::string& node, std::uint64_t generation) {
    std::erase_if(publications_, [](const auto& publication) { return publication->task.done(); });
    auto publication = std::make_shared<Publication>();
    auto body = [this, self = shared_from_this(), node, generation, publication]() -> Awaitable<void> {
        co_await quiet_();
        publication->quiet = false;
        co_await publishIfQuiet(node, generation);
    };
    publication->task = Task::spawnOn(strand(), Task::keepAlive(std::move(body)));
    publications_.push_back(std::move(publication));
}

Awaitable<void> PhoneVolumeSource::released(std::string node) {
    return onActor([this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<void> {
        const auto it = pending_.find(node);
        if (it == pending_.end()) co_return;
        auto& pending = *it->second;
        pending.open = false;
        // A publication that found holes while the file was open left it for now: with the last
        // writer gone the holes are final, and the file is published after a quiet period.
        if (pending.heldForClose && pending.flushed && !pending.failure) {
            pending.heldForClose = false;
            schedulePublication(node, pending.generation);
        }
    });
}

Awaitable<void> PhoneVolumeSource::publishIfQuiet(std::string node, std::uint64_t generation) {
    const auto it = pending_.find(node);
    if (it == pending_.end()) co_return;
    auto pending = it->second;
    if (!pending->flushed || pending->generation != generation || pending->pumping || pending->failure)
        co_return;
    const auto published = co_await captureFailure(publish(pending, generation));
    // Nobody waits for a publication any more: the failure can only be logged.
    if (!published)
        log_.warn("files.publish_failed", LogField::state("error", sourceErrorOf(published.error())));
}

Awaitable<bool> PhoneVolumeSource::publish(std::shared_ptr<Pending> pending,
                                           std::optional<std::uint64_t> generation) {
    auto& p = *pending;
    std::shared_ptr<PhoneUpload> upload;
    for (;;) {
        if (p.published) co_return false; // another publication has it
        co_await drain(pending);
        if (p.published) co_return false;
        if (const auto it = pending_.find(p.node); it == pending_.end() || it->second != pending)
            throwSourceError(NFSSourceError::io); // abandoned meanwhile
        if (generation && p.generation != *generation)
            co_return false; // written again: a later flush publishes
        // Holes the writer left, and a size set beyond the bytes written, reach the phone as zeros,
        // but not while a writer still holds the file open: zeros once sent could not be replaced by
        // the bytes it may still write there. A publication after a flush leaves such a file for
        // the last close (`released`); one that must publish now (a rename, the end) fills them.
        const auto taken = p.buffer.taken();
        const auto until = p.buffer.firstHeld().value_or(std::max(p.declared, taken));
        if (until > taken && generation && p.open) {
            p.heldForClose = true;
            co_return false;
        }
        if (until > taken) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(until - taken, pumpPiece));
            const Bytes zeros(length, 0);
            p.buffer.hold(taken, zeros);
            startPump(pending);
            continue;
        }
        upload = co_await begun(pending);
        // The begin may have waited for the phone: look again before letting go of the upload.
        if (p.published) co_return false;
        if (p.failure) throwSourceError(*p.failure);
        if (const auto it = pending_.find(p.node); it == pending_.end() || it->second != pending)
            throwSourceError(NFSSourceError::io);
        if (generation && p.generation != *generation) co_return false;
        if (p.pumping || !p.buffer.empty() || p.buffer.taken() < p.declared) continue;
        break;
    }
    p.published = true;
    pending_.erase(p.node);
    std::exception_ptr failure;
    VLItem item;
    try {
        item = co_await mapped(upload->commit());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The phone refused the file: cancel the transfer rather than leave it open there.
        log_.warn("files.commit_refused", LogField::state("error", sourceErrorOf(failure)));
        co_await shielded(upload->abort());
        std::rethrow_exception(failure);
    }
    remember(item);
    const auto& id = item.item_id();
    if (id != p.node) aliases_[p.node] = id;
    listings_.erase(p.dir);
    // A replaced file may keep its id: nothing cached of it may be served again.
    co_await reader_->invalidate(id);
    if (id != p.node) co_await reader_->invalidate(p.node);
    co_return true;
}

// --- Ending uploads ------------------------------------------------------------------------------------

Awaitable<void> PhoneVolumeSource::abandon(std::shared_ptr<Pending> pending) {
    auto& p = *pending;
    if (!p.failure) p.failure = NFSSourceError::io;
    p.wake();
    // A send or begin under way finishes first, so the upload it works on is the one cancelled.
    while (p.pumping || p.beginning)
        co_await waitForChange(p);
    if (p.upload) co_await shielded(p.upload->abort());
}

Awaitable<void> PhoneVolumeSource::abandonAllInternal() {
    auto taken = std::exchange(pending_, {});
    for (auto& [node, pending] : taken)
        co_await abandon(pending);
}

Awaitable<void> PhoneVolumeSource::abandonAll() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<void> { co_await abandonAllInternal(); });
}

Awaitable<PhoneVolumeSource::Finished> PhoneVolumeSource::finish() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<Finished> {
        // Renames the volume stopped waiting for still end on the phone, while the session is there.
        while (changing_ > 0) {
            const auto seen = changesEnded_.generation();
            co_await changesEnded_.wait(seen);
        }
        // Publications still in their quiet period stop waiting; the ones committing finish.
        auto publications = std::exchange(publications_, {});
        for (auto& publication : publications)
            if (publication->quiet) publication->task.cancel();
        for (auto& publication : publications)
            co_await publication->task.join();

        Finished finished;
        auto left = pending_;
        for (auto& [node, pending] : left) {
            if (pending_.find(node) == pending_.end() || pending_.at(node) != pending) continue;
            if (!pending->flushed || pending->failure) continue;
            const auto published = co_await captureFailure(publish(pending, std::nullopt));
            if (published && *published) ++finished.published;
            if (!published && !pending_.contains(node)) {
                // The phone refused the commit; an upload still pending is counted below.
                ++finished.lost;
                log_.warn("files.upload_lost", LogField::state("error", sourceErrorOf(published.error())));
            }
        }
        // What is left was never flushed, failed, or could not be published: give it up.
        for (const auto& [node, pending] : pending_)
            log_.warn("files.upload_lost",
                      LogField::state("error", pending->failure.value_or(NFSSourceError::io)));
        finished.lost += pending_.size();
        co_await abandonAllInternal();
        co_await endTasks();
        co_await reader_->close();
        if (finished.lost == 0) {
            log_.info("files.volume_finished", LogField::count("published", finished.published));
        }
        co_return finished;
    });
}

// --- Sizes ---------------------------------------------------------------------------------------------

Awaitable<NFSAttributes> PhoneVolumeSource::setSize(std::string node, std::uint64_t size) {
    return onActor([this, self = shared_from_this(), node = std::move(node),
                    size]() -> Awaitable<NFSAttributes> {
        if (const auto it = sidecars_.find(node); it != sidecars_.end()) {
            if (size > maxSidecarBytes) throwSourceError(NFSSourceError::io);
            it->second->data.resize(static_cast<std::size_t>(size));
            co_return attributesOf(*it->second);
        }
        if (const auto it = pending_.find(node); it != pending_.end()) {
            auto pending = it->second;
            if (size >= pending->buffer.taken() && !pending->failure) {
                pending->declared = size;
                pending->buffer.cut(size); // held bytes beyond the new end are gone, as in any file
                pending->wake();
                co_return attributesOf(*pending);
            }
            // Bytes already taken for sending cannot be cut off, and a failed upload keeps its size,
            // unless it starts over from nothing.
            if (size != 0) throwSourceError(NFSSourceError::notSupported);
            auto fresh =
                std::make_shared<Pending>(node, pending->dir, pending->name, pending->replacing, sentWindow);
            fresh->open = pending->open;
            pending_[node] = fresh;
            co_await abandon(pending);
            co_return attributesOf(*fresh);
        }
        const auto attributes = co_await attributesInternal(node);
        if (const auto it = pending_.find(node); it != pending_.end()) co_return attributesOf(*it->second);
        if (size == 0 && !attributes.isDir) {
            // Truncating an existing phone file is how it becomes writable: the upload that follows
            // replaces it. An empty file too, or it could never be written again.
            const auto id = resolved(node);
            if (const auto record = recordOf(id)) {
                const auto& item = *record;
                ReplacedItem replaced{item.item_id(), toBytes(item.content_version())};
                auto pending = std::make_shared<Pending>(node, item.parent_id(), item.name(),
                                                         std::move(replaced), sentWindow);
                pending_.emplace(node, pending);
                co_return attributesOf(*pending);
            }
        }
        if (size == attributes.size) co_return attributes;
        throwSourceError(NFSSourceError::notSupported);
    });
}

} // namespace velmora
