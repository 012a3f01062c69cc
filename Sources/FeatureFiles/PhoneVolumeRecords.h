#pragma once

// The records the phone volume source keeps on its strand: folder listings with their shared page
// fetch, background refreshes, uploads in progress and publications. Private to the source's
// implementation files.

#include "FeatureFiles/FilesTransport.h"
#include "FeatureFiles/ListedItems.h"
#include "FeatureFiles/PhoneVolumeSource.h"
#include "FeatureFiles/UploadBuffer.h"

namespace velmora {

/// Runs one phone call and reports its failure as the file system sees it: a source error stays as
/// it is, a cancellation stays a cancellation, anything else becomes the files error it stands for
/// and then its source error (a conflict exists, an invalid name not supported, not found no entry,
/// all else io).
template <class T>
Awaitable<T> PhoneVolumeSource::mapped(Awaitable<T> work) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(work);
    } catch (const NFSSourceFailure&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellation(failure)) std::rethrow_exception(failure);
    throw NFSSourceFailure(nfsSourceError(filesError(failure)));
}

/// Something that ends once, awaited by any number of operations of the source, all on its strand.
class PhoneVolumeCompletion {
public:
    void settle(std::exception_ptr error = nullptr) {
        done_ = true;
        error_ = std::move(error);
        signal_.fire();
    }
    bool done() const { return done_; }

    /// Returns once settled, or throws the error it was settled with; a cancelled waiter stops
    /// waiting with operation_aborted and the outcome is not affected.
    Awaitable<void> outcome() {
        while (!done_) {
            const auto seen = signal_.generation();
            co_await signal_.wait(seen);
            if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
        }
        if (error_) std::rethrow_exception(error_);
    }

private:
    bool done_ = false;
    std::exception_ptr error_;
    AsyncSignal signal_;
};

/// The page fetch in flight for a listing, shared by everyone who needs that page.
struct PhoneVolumeSource::PageFetch : PhoneVolumeCompletion {};

/// A background refresh of one folder.
struct PhoneVolumeSource::Refresh : PhoneVolumeCompletion {
    Awaitable<void> finished() { return outcome(); }
};

/// A folder's listing: its items in the phone's order (of two items with one name the first is the
/// entry, the later one is left out), the token of the next page ("" before the first, none once
/// complete), the page fetch in flight and when the listing was started. A listed item needs no record
/// of its own: what the listing keeps of it answers for it. A listing that refreshes another keeps the
/// one it replaces until it is complete, so that the items listed before stay known meanwhile.
struct PhoneVolumeSource::Listing {
    Listing(std::uint64_t started, std::string dir) : items(std::move(dir)), at(started) {}
    ListedItems items;
    std::optional<std::string> next = std::string();
    std::shared_ptr<PageFetch> page;
    FolderPaging paging;
    std::shared_ptr<Listing> previous;
    const std::uint64_t at;
};

/// A file being uploaded: the bytes not yet in its upload's stream, the upload once begun, and what
/// its writers, pump and publication need to know of each other.
struct PhoneVolumeSource::Pending {
    Pending(std::string nodeID, std::string dirID, std::string fileName, std::optional<ReplacedItem> replaced,
            std::size_t keptSent)
        : node(std::move(nodeID)), dir(std::move(dirID)), name(std::move(fileName)),
          replacing(std::move(replaced)), buffer(keptSent) {}

    const std::string node;
    std::string dir;
    std::string name;
    std::shared_ptr<PhoneUpload> upload;
    /// The phone item this upload replaces (its id and the content version it is based on).
    const std::optional<ReplacedItem> replacing;
    /// Bytes the phone upload has accepted.
    std::uint64_t written = 0;
    UploadBuffer buffer;
    bool pumping = false;
    /// Once set, every later write and flush fails with it.
    std::optional<NFSSourceError> failure;
    bool flushed = false;
    /// Raised by every write: a publication publishes only what its flush saw.
    std::uint64_t generation = 0;
    /// A size set beyond the bytes taken; the file is at least this long.
    std::uint64_t declared = 0;
    /// The phone upload is being begun.
    bool beginning = false;
    /// The upload has been handed to the phone to commit.
    bool published = false;
    /// A writer may still hold the file open: set by its create and every write, cleared when the
    /// server says the last writing handle was closed.
    bool open = false;
    /// A publication found holes while the file was open and left it for the last close.
    bool heldForClose = false;
    /// Fired whenever something a waiting writer, drain or abandon looks at may have changed.
    AsyncSignal changed;

    std::uint64_t size() const { return std::max({buffer.taken(), declared, buffer.end()}); }
    /// No pump runs and nothing is held at the stream position (bytes beyond a gap do not count).
    bool drained() const { return !pumping && !buffer.readyAtStream(); }
    void wake() { changed.fire(); }
};

/// A publication started by a flush: first the quiet period, then the commit.
struct PhoneVolumeSource::Publication {
    Task task;
    bool quiet = true;
};

} // namespace velmora
