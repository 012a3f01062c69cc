#pragma once

#include "FeatureFiles/ChunkedReader.h"
#include "FeatureFiles/FolderPaging.h"
#include "FeatureFiles/ListedItems.h"
#include "FeatureFiles/NFSFileSource.h"
#include "FeatureFiles/PhoneFiles.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

/// The phone's storage as one folder tree, served by the FUSE volume: the top level holds one
/// folder per phone root, and every folder and file below is the phone's item of that id.
///
/// Reads come from memory whenever they can: item metadata and folder listings are kept and are
/// fresh for 30 seconds (a listed name is found in a listing of any age, and a stale item starts
/// one background refresh of its folder); folders are fetched page by page, 500 items at a time,
/// with one page request per folder in flight shared by everyone who needs it; file contents go
/// through a chunk cache keyed by the item's content version, so a file that changed on the phone
/// is never answered with old bytes.
///
/// Writes never patch a phone file. A new file (or an existing one truncated to 0) is one upload
/// that streams to the phone while it is written: bytes in order go out as they arrive, bytes ahead
/// of the stream are held (newest bytes win where writes overlap) until the gap before them is
/// filled, and a writer more than `maxBuffered` bytes ahead waits for room, except one that fills
/// the gap in front of the held bytes (a wait that nothing can end fails after `roomWait`). A flush
/// (`commit`) waits until every byte in order has been handed to the upload; the phone commits the file once
/// the writer has been quiet for the quiet period after its last flush, so an editor that flushes, writes and
/// flushes again makes one commit. Holes a writer left, and a size set beyond the written bytes, reach the
/// phone as zero bytes, once the file is closed (`released`: a writer may still fill them while it holds
/// the file open), or when a rename or `finish` publishes it at once. Rewriting bytes that were already sent
/// with different bytes fails the upload (EIO at the writer's next write, flush or close) rather than losing
/// them silently. macOS metadata files ("._*", ".DS_Store", …) live in memory only and never reach the
/// phone, up to `maxSidecarBytes` each, unless one is renamed to an ordinary name: then it is an upload under
/// that name, committed at once (it stays the side file it was when that fails).
///
/// Changes of names are made on the phone and lose nothing when they fail: renaming over an existing
/// file first sets that file aside under a name of its own and deletes it only once the rename
/// succeeded (it is put back otherwise); an empty folder target is made again when the rename fails.
/// Once such a change has begun on the phone it runs to its end although its caller is cancelled (an
/// unmount cancels the requests in flight), and `finish` waits for it.
/// Removing a file that was truncated for rewriting removes the phone's item too. Truncating an
/// existing empty file makes it writable like any other.
///
/// What the phone answers is checked before it becomes an entry: items without an id, with an id
/// that starts with NUL, or with a name the kernel cannot take are left out (counted in the log), and
/// so is an item whose name the folder's listing already holds (the first one stays); paging that
/// would not end (`FolderPaging`) fails the listing with io; a folder of more than `maxListingItems`
/// items is listed as its first `maxListingItems` (logged once per listing); a listed item is
/// answered from its listing, kept compactly, with no record of its own; the records of other items
/// (their metadata, for lookups, reads and changes) are kept by use, at most `maxRecords`, the
/// least recently used going first unless a root or an upload in progress needs them (a record that
/// went is fetched again with one stat when it is next needed); an upload committed under
/// a new id is found through its old node (never an alias of a node to itself, and aliases are
/// followed a few steps at most).
///
/// An actor: every operation runs on its strand, and every wait (on the phone, on a page, on a
/// refresh, for room) lets other operations run. The tasks it starts (page fetches, refreshes,
/// upload pumps, publications) run on its strand and are its own: `finish` ends them. Its owner
/// calls `finish` once the volume no longer serves it, and before the phone session goes away, so
/// that uploads still in their quiet period are committed or reported instead of lost. Node ids:
/// "" is the top level, phone items keep the phone's item ids, files that exist only on the computer
/// get temporary ids of a form no phone id has (`isTemporary`), which stay valid after their upload
/// is committed.
class PhoneVolumeSource final : public NFSWritableSource,
                                public Actor,
                                public std::enable_shared_from_this<PhoneVolumeSource> {
public:
    /// How long cached metadata and listings are fresh (inclusive).
    static constexpr Nanoseconds freshFor = std::chrono::seconds(30);
    /// The most bytes one side file may hold; a write or size beyond it fails with io.
    static constexpr std::uint64_t maxSidecarBytes = 16u << 20;
    /// Bytes of an upload's stream kept after they were sent, to tell a harmless rewrite of the same
    /// bytes from one that changes them.
    static constexpr std::size_t sentWindow = 256u << 10;

    struct Options {
        /// Chunk size of the chunk cache, and how many chunks it keeps.
        std::uint64_t chunkSize = 1u << 20;
        int chunks = 32;
        /// The most bytes one upload holds ahead of its stream before writers wait.
        std::size_t maxBuffered = 64u << 20;
        /// Awaited after each flush before the upload is committed; by default 2 seconds on the
        /// system's steady clock.
        std::function<Awaitable<void>()> quiet;
        /// How long a writer waits for room while nothing can make any (the held bytes all lie
        /// beyond a gap and no send runs) before its write fails with io. Through a file system
        /// whose writes to one file come one at a time, the write that would fill the gap cannot
        /// arrive while this one waits.
        Nanoseconds roomWait = std::chrono::seconds(10);
        /// Measures `roomWait`; must outlive the source.
        Sleeper* sleeper = &SystemSleeper::shared();
        /// The most entries one folder's listing holds: a phone that names more (or keeps paging)
        /// cannot make the computer hold them all. A listed item costs about 20 bytes beside its
        /// texts (`ListedItems`), so the default keeps one listing of short names near 5 MB;
        /// folders that large are rare on a phone.
        std::size_t maxListingItems = 100'000;
        /// The most item records kept (least recently used go first); each is a few hundred bytes.
        std::size_t maxRecords = 100'000;
        RedactingLogger logger = RedactingLogger::none();
    };

    /// What `finish` did with the uploads it found: committed on the phone, or given up (each given
    /// up upload was logged).
    struct Finished {
        std::size_t published = 0;
        std::size_t lost = 0;
        friend bool operator==(const Finished&, const Finished&) = default;
    };

    /// The state of one upload, for tests and diagnostics.
    struct UploadState {
        std::uint64_t written = 0;
        std::uint64_t taken = 0;
        std::uint64_t frontier = 0;
        std::size_t aheadBytes = 0;
        std::size_t heldChunks = 0;
        bool begun = false;
        bool pumping = false;
        bool flushed = false;
        std::uint64_t generation = 0;
        std::uint64_t declared = 0;
        std::optional<NFSSourceError> failure;
    };

    PhoneVolumeSource(const Executor& executor, std::shared_ptr<PhoneFiles> phone,
                      std::shared_ptr<const DeviceClock> clock, Options options);
    static std::shared_ptr<PhoneVolumeSource> make(const Executor& executor,
                                                   std::shared_ptr<PhoneFiles> phone,
                                                   std::shared_ptr<const DeviceClock> clock,
                                                   Options options) {
        return std::make_shared<PhoneVolumeSource>(executor, std::move(phone), std::move(clock),
                                                   std::move(options));
    }

    // --- NFSFileSource ----------------------------------------------------------------------------

    Awaitable<NFSAttributes> attributes(std::string node) override;
    Awaitable<std::string> parent(std::string node) override;
    Awaitable<NFSEntry> lookup(std::string dir, std::string name) override;
    Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) override;
    Awaitable<NFSReadResult> read(std::string node, std::uint64_t offset, std::uint32_t count) override;
    Awaitable<std::optional<NFSSpace>> space(std::string node) override;

    // --- NFSWritableSource ------------------------------------------------------------------------

    Awaitable<NFSEntry> create(std::string dir, std::string name, bool exclusive) override;
    Awaitable<NFSAttributes> write(std::string node, std::uint64_t offset, Bytes data) override;
    Awaitable<void> commit(std::string node) override;
    Awaitable<NFSAttributes> setSize(std::string node, std::uint64_t size) override;
    Awaitable<NFSEntry> mkdir(std::string dir, std::string name) override;
    Awaitable<void> remove(std::string dir, std::string name, bool folder) override;
    Awaitable<void> rename(std::string fromDir, std::string fromName, std::string toDir,
                           std::string toName) override;
    Awaitable<void> released(std::string node) override;

    // --- Ending -----------------------------------------------------------------------------------

    /// Drops every upload in progress: each is marked failed (its writers and its next flush get
    /// io), its send under way may finish, and its phone upload is cancelled.
    Awaitable<void> abandonAll();

    /// Ends the source's work. Uploads waiting out their quiet period, and every other upload that
    /// was flushed and has not failed, are committed at once; the rest are abandoned and logged.
    /// Then every task of the source is ended and the chunk cache's fetches too. Call it once the
    /// volume stopped serving the source; it should not be used afterwards.
    Awaitable<Finished> finish();

    /// The upload of a node, if one is in progress.
    Awaitable<std::optional<UploadState>> uploadState(std::string node);

    /// Whether a name is one of the macOS metadata files kept in memory only: "._" followed by
    /// anything, or one of ".DS_Store", ".localized", ".hidden", "Icon\r", ".VolumeIcon.icns",
    /// ".metadata_never_index", ".Spotlight-V100", ".Trashes", ".fseventsd", ".TemporaryItems",
    /// "Backups.backupdb".
    static bool macMetadata(std::string_view name);

    /// The temporary id of the `number`th file that exists only on the computer: `kind` 'w' for an
    /// upload, 'm' for a side file. It starts with a NUL byte, which no phone item id has (items with
    /// such ids are left out), so a phone id never collides with it.
    static std::string temporaryID(char kind, std::uint64_t number);
    static bool isTemporary(std::string_view node) { return !node.empty() && node.front() == '\0'; }

private:
    struct Known {
        NFSAttributes attributes;
        std::string parent;
        std::uint64_t at = 0;
    };
    struct PageFetch;
    struct Listing;
    struct Refresh;
    struct Sidecar {
        const std::string node;
        std::string dir;
        std::string name;
        Bytes data;
    };
    struct Pending;
    struct Publication;

    /// Starts a task of the source on its strand; `endTasks` cancels and awaits them all.
    void spawn(std::function<Awaitable<void>()> body);
    Awaitable<void> endTasks();

    // Model, cache and lookup.
    std::uint64_t now() const;
    bool fresh(std::uint64_t at) const;
    std::uint32_t nowSeconds() const;
    const Known& remember(const VLItem& item);
    /// Marks the record of `id` as just used, then lets the least recently used go beyond
    /// `maxRecords_`.
    void used(const std::string& id);
    bool usable(const VLItem& item) const;
    /// What is known of a node: its record, or what the newest listing that holds it keeps, whichever
    /// is newer.
    std::optional<Known> knownOf(const std::string& node) const;
    /// The phone's item of that id as last seen: its record or its listed item.
    std::optional<VLItem> recordOf(const std::string& id) const;
    std::optional<ListedItems::Item> listed(const std::string& id) const;
    static NFSAttributes attributesOf(const ListedItems::Item& item);
    static NFSEntry entryOf(const ListedItems::Item& item);
    NFSAttributes attributesOf(const Sidecar& sidecar) const;
    NFSAttributes attributesOf(const Pending& pending) const;
    std::string resolved(const std::string& node) const;
    std::shared_ptr<Sidecar> sidecarNamed(const std::string& dir, const std::string& name) const;
    std::shared_ptr<Pending> pendingNamed(const std::string& dir, const std::string& name) const;
    std::shared_ptr<Listing> listing(const std::string& dir, bool restartIfOld);
    Awaitable<NFSAttributes> attributesInternal(std::string node);
    Awaitable<std::string> parentInternal(std::string node);
    Awaitable<NFSEntry> lookupInternal(std::string dir, std::string name);
    template <class T>
    static Awaitable<T> mapped(Awaitable<T> work);

    // Listings, reads and space.
    Awaitable<void> fill(std::shared_ptr<Listing> listing, std::string dir,
                         std::function<bool(const Listing&)> until);
    Awaitable<void> fetchPage(std::shared_ptr<Listing> listing, std::string dir, std::string token);
    Awaitable<std::vector<NFSEntry>> listRoots();
    void refresh(const std::string& dir);
    Awaitable<NFSListPage> listInternal(std::string dir, std::uint64_t from, std::uint64_t atLeast);
    std::string contentVersion(const std::string& node) const;

    // Creating, writing and publishing.
    std::string nextTemporary(char kind);
    Awaitable<void> pump(std::shared_ptr<Pending> pending);
    void startPump(const std::shared_ptr<Pending>& pending);
    Awaitable<std::shared_ptr<PhoneUpload>> begun(std::shared_ptr<Pending> pending);
    Awaitable<void> drain(std::shared_ptr<Pending> pending);
    Awaitable<void> waitForChange(Pending& pending);
    Awaitable<void> waitForRoom(std::shared_ptr<Pending> pending);
    void fail(Pending& pending, const std::exception_ptr& error);
    void schedulePublication(const std::string& node, std::uint64_t generation);
    Awaitable<void> publishIfQuiet(std::string node, std::uint64_t generation);
    Awaitable<bool> publish(std::shared_ptr<Pending> pending, std::optional<std::uint64_t> generation);
    Awaitable<void> abandon(std::shared_ptr<Pending> pending);
    Awaitable<void> abandonAllInternal();

    // Folders, removal and renaming.
    Awaitable<void> removeInternal(std::string dir, std::string name, bool folder);
    Awaitable<void> deletePhoneItem(std::string id, std::string dir);
    /// Awaits `work` to its end although the caller may be cancelled; `finish` waits for it too.
    Awaitable<void> toTheEnd(Awaitable<void> work);
    Awaitable<void> renameOnPhone(std::string fromDir, std::string toDir, std::string toName,
                                  std::string sourceID, std::optional<std::string> phoneTarget,
                                  bool targetIsFolder);
    Awaitable<void> uploadSidecar(std::shared_ptr<Sidecar> sidecar, std::string toDir, std::string toName);
    Awaitable<void> publishSidecar(std::shared_ptr<Sidecar> sidecar, std::shared_ptr<Pending> pending);

    const Executor executor_;
    const std::shared_ptr<PhoneFiles> phone_;
    const std::shared_ptr<const DeviceClock> clock_;
    const std::size_t maxBuffered_;
    const std::size_t maxListingItems_;
    const std::size_t maxRecords_;
    const Nanoseconds roomWait_;
    Sleeper& sleeper_;
    const std::function<Awaitable<void>()> quiet_;
    const RedactingLogger log_;
    const std::shared_ptr<ChunkedReader> reader_;

    // Touched only on the actor.
    std::unordered_map<std::string, Known> known_;
    std::unordered_map<std::string, std::shared_ptr<Listing>> listings_;
    std::unordered_map<std::string, std::shared_ptr<Refresh>> refreshing_;
    std::set<std::string> rootIDs_;
    std::map<std::string, NFSSpace> rootSpace_;
    std::unordered_map<std::string, VLItem> records_;
    // The ids of `records_` (and their `known_` entries), most recently used first.
    std::list<std::string> recent_;
    std::unordered_map<std::string, std::list<std::string>::iterator> recentAt_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
    std::unordered_map<std::string, std::string> aliases_;
    std::uint64_t nextPending_ = 0;
    std::map<std::string, std::shared_ptr<Sidecar>> sidecars_;
    std::vector<std::shared_ptr<Publication>> publications_;
    std::list<Task> tasks_;    // page fetches, refreshes and pumps
    std::size_t changing_ = 0; // changes on the phone run to their end (`toTheEnd`)
    AsyncSignal changesEnded_;
};

} // namespace velmora
