// The phone volume source's namespace: making folders, removing and renaming or moving entries.

#include "FeatureFiles/PhoneVolumeRecords.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"

namespace velmora {

namespace {

// A look-up's entry, or nothing when it failed: for the places where a failed look-up of a target
// only means there is no such target.
std::optional<NFSEntry> optionalEntry(Captured<NFSEntry> looked) {
    if (!looked) return std::nullopt;
    return std::move(*looked);
}

} // namespace

Awaitable<NFSEntry> PhoneVolumeSource::mkdir(std::string dir, std::string name) {
    return onActor([this, self = shared_from_this(), dir = std::move(dir),
                    name = std::move(name)]() -> Awaitable<NFSEntry> {
        if (dir.empty()) throwSourceError(NFSSourceError::notSupported); // the top level holds the roots
        const auto item = co_await mapped(phone_->makeFolder(dir, name));
        const auto& cached = remember(item);
        listings_.erase(dir);
        co_return NFSEntry{item.name(), item.item_id(), cached.attributes};
    });
}

Awaitable<void> PhoneVolumeSource::deletePhoneItem(std::string id, std::string dir) {
    const auto deleted = co_await captureFailure(mapped(phone_->deleteItem(id)));
    if (!deleted) {
        // The phone refuses to delete a folder that still holds something as a conflict.
        if (sourceErrorOf(deleted.error()) == NFSSourceError::exists)
            throwSourceError(NFSSourceError::notEmpty);
        std::rethrow_exception(deleted.error());
    }
    known_.erase(id);
    listings_.erase(dir);
}

Awaitable<void> PhoneVolumeSource::remove(std::string dir, std::string name, bool folder) {
    return onActor([this, self = shared_from_this(), dir = std::move(dir), name = std::move(name),
                    folder]() -> Awaitable<void> { co_await removeInternal(dir, name, folder); });
}

Awaitable<void> PhoneVolumeSource::removeInternal(std::string dir, std::string name, bool folder) {
    if (const auto sidecar = sidecarNamed(dir, name)) {
        sidecars_.erase(sidecar->node);
        co_return;
    }
    if (macMetadata(name)) throwSourceError(NFSSourceError::noEntry);
    if (const auto pending = pendingNamed(dir, name)) {
        pending_.erase(pending->node);
        co_await abandon(pending);
        // A truncated phone file still holds its old bytes on the phone: removing it must remove
        // that item too, or the file would come back with its old contents.
        if (pending->replacing) co_await deletePhoneItem(pending->replacing->itemID, dir);
        co_return;
    }
    const auto entry = co_await lookupInternal(dir, name);
    if (folder && !entry.attributes.isDir) throwSourceError(NFSSourceError::notDir);
    if (!folder && entry.attributes.isDir) throwSourceError(NFSSourceError::isDir);
    co_await deletePhoneItem(resolved(entry.node), dir);
}

Awaitable<void> PhoneVolumeSource::rename(std::string fromDir, std::string fromName, std::string toDir,
                                          std::string toName) {
    return onActor([this, self = shared_from_this(), fromDir = std::move(fromDir),
                    fromName = std::move(fromName), toDir = std::move(toDir),
                    toName = std::move(toName)]() -> Awaitable<void> {
        if (toDir.empty()) throwSourceError(NFSSourceError::notSupported); // the top level holds the roots
        if (const auto sidecar = sidecarNamed(fromDir, fromName)) {
            if (!macMetadata(toName)) {
                co_await uploadSidecar(sidecar, toDir, toName);
                co_return;
            }
            if (const auto other = sidecarNamed(toDir, toName); other && other != sidecar)
                sidecars_.erase(other->node);
            sidecar->dir = toDir;
            sidecar->name = toName;
            co_return;
        }
        if (const auto pending = pendingNamed(fromDir, fromName)) co_await publish(pending, std::nullopt);

        const auto source = co_await lookupInternal(fromDir, fromName);
        const auto sourceID = resolved(source.node);

        // A failed look-up means there is no target.
        const auto target = optionalEntry(co_await captureFailure(lookupInternal(toDir, toName)));

        std::optional<std::string> phoneTarget;
        bool targetIsFolder = false;
        if (target && resolved(target->node) != sourceID) {
            targetIsFolder = target->attributes.isDir;
            if (const auto sidecar = sidecarNamed(toDir, toName)) {
                sidecars_.erase(sidecar->node);
            } else if (const auto pending = pendingNamed(toDir, toName)) {
                pending_.erase(pending->node);
                co_await abandon(pending);
                if (pending->replacing) phoneTarget = pending->replacing->itemID;
                targetIsFolder = false;
            } else {
                phoneTarget = resolved(target->node);
            }
        }
        auto steps = renameOnPhone(fromDir, toDir, toName, sourceID, phoneTarget, targetIsFolder);
        co_await toTheEnd(std::move(steps));
    });
}

Awaitable<void> PhoneVolumeSource::toTheEnd(Awaitable<void> work) {
    ++changing_;
    std::exception_ptr failure;
    try {
        co_await shielded(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    --changing_;
    changesEnded_.fire();
    if (failure) std::rethrow_exception(failure);
}

Awaitable<void> PhoneVolumeSource::renameOnPhone(std::string fromDir, std::string toDir, std::string toName,
                                                 std::string sourceID, std::optional<std::string> phoneTarget,
                                                 bool targetIsFolder) {
    // The existing target is not deleted before the rename: a file is set aside under a name of its
    // own and deleted once the rename succeeded, or put back when it failed, so a failed rename loses
    // nothing (editors save by renaming over the original). An empty folder is deleted first (the
    // phone refuses a folder that is not empty) and made again on failure. Nothing here is cut short
    // by a cancellation (the caller runs it shielded), so the steps always end in one of those two
    // states.
    std::optional<VLItem> setAside;
    bool folderRemoved = false;
    if (phoneTarget && targetIsFolder) {
        co_await deletePhoneItem(*phoneTarget, toDir);
        folderRemoved = true;
    } else if (phoneTarget) {
        const auto record = recordOf(*phoneTarget);
        auto base = record ? toBytes(record->metadata_version()) : Bytes();
        auto asideName = ".velmora-replaced-" + std::to_string(now()) + "-" + std::to_string(++nextPending_);
        setAside = co_await mapped(phone_->renameItem(*phoneTarget, asideName, std::move(base)));
        remember(*setAside);
        listings_.erase(toDir);
    }

    const auto record = recordOf(sourceID);
    auto base = record ? toBytes(record->metadata_version()) : Bytes();
    std::optional<VLItem> item;
    std::exception_ptr failure;
    try {
        if (fromDir == toDir) {
            item = co_await mapped(phone_->renameItem(sourceID, toName, std::move(base)));
        } else {
            item = co_await mapped(phone_->moveItem(sourceID, toDir, toName, std::move(base)));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    listings_.erase(fromDir);
    listings_.erase(toDir);
    if (failure) {
        std::exception_ptr undoFailure;
        try {
            if (setAside) {
                auto asideBase = toBytes(setAside->metadata_version());
                remember(
                    co_await mapped(phone_->renameItem(setAside->item_id(), toName, std::move(asideBase))));
            } else if (folderRemoved) {
                remember(co_await mapped(phone_->makeFolder(toDir, toName)));
            }
        } catch (...) {
            undoFailure = std::current_exception();
        }
        if (undoFailure)
            log_.error("files.rename_target_not_restored",
                       LogField::state("error", sourceErrorOf(undoFailure)));
        listings_.erase(toDir);
        std::rethrow_exception(failure);
    }
    remember(*item);
    if (setAside) {
        std::exception_ptr leftFailure;
        try {
            co_await deletePhoneItem(setAside->item_id(), toDir);
        } catch (...) {
            leftFailure = std::current_exception();
        }
        // The rename happened; the replaced file stays beside it under its set-aside name.
        if (leftFailure)
            log_.warn("files.replaced_file_left", LogField::state("error", sourceErrorOf(leftFailure)));
    }
}

Awaitable<void> PhoneVolumeSource::uploadSidecar(std::shared_ptr<Sidecar> sidecar, std::string toDir,
                                                 std::string toName) {
    // A side file given an ordinary name is a file like any other from then on: it becomes an
    // upload under the new name, committed at once as a renamed upload is, replacing a phone file of
    // that name (never a folder) or taking over from an upload of it.
    const auto target = optionalEntry(co_await captureFailure(lookupInternal(toDir, toName)));
    if (target && target->attributes.isDir) throwSourceError(NFSSourceError::isDir);
    std::optional<ReplacedItem> replacing;
    if (const auto pending = pendingNamed(toDir, toName)) {
        replacing = pending->replacing;
        pending_.erase(pending->node);
        co_await abandon(pending);
    } else if (target) {
        if (const auto record = recordOf(resolved(target->node)))
            replacing = ReplacedItem{record->item_id(), toBytes(record->content_version())};
    }
    // Removed or renamed again while this waited.
    if (const auto it = sidecars_.find(sidecar->node); it == sidecars_.end() || it->second != sidecar)
        throwSourceError(NFSSourceError::noEntry);
    sidecars_.erase(sidecar->node);
    auto pending = std::make_shared<Pending>(sidecar->node, toDir, toName, std::move(replacing), sentWindow);
    if (!sidecar->data.empty()) pending->buffer.hold(0, sidecar->data);
    pending->flushed = true;
    pending_.emplace(pending->node, pending);
    startPump(pending);
    auto publication = publishSidecar(sidecar, pending);
    co_await toTheEnd(std::move(publication));
}

Awaitable<void> PhoneVolumeSource::publishSidecar(std::shared_ptr<Sidecar> sidecar,
                                                  std::shared_ptr<Pending> pending) {
    std::exception_ptr failure;
    try {
        co_await publish(pending, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Not on the phone: the file stays the side file it was, under its old name, unless another
    // side file took that name meanwhile.
    if (const auto it = pending_.find(pending->node); it != pending_.end() && it->second == pending) {
        pending_.erase(it);
        co_await abandon(pending);
    }
    if (!sidecarNamed(sidecar->dir, sidecar->name)) {
        sidecars_.emplace(sidecar->node, sidecar);
    } else {
        log_.warn("files.side_file_lost");
    }
    std::rethrow_exception(failure);
}

} // namespace velmora
