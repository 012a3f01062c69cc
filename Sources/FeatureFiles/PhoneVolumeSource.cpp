// The phone volume source: its model and caches, lookups, listings, reads and space. Writing is in
// PhoneVolumeUploads.cpp, folders, removal and renaming in PhoneVolumeNames.cpp.

#include "FeatureFiles/PhoneVolumeSource.h"

#include "FeatureFiles/FilesRootList.h"
#include "FeatureFiles/FilesTransport.h"
#include "FeatureFiles/PhoneVolumeRecords.h"
#include "VelmoraCore/Failure.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace velmora {

namespace {

// Size and mtime are reported as 0 because the top level and the roots come without either, while
// the fileid is derived from the node, so the same node gets the same number on each call.
NFSAttributes folderAttributes(const std::string& node) {
    return {.isDir = true, .size = 0, .mtime = 0, .fileid = NFSFileID::of(node)};
}

// Compares by subtraction so the test itself cannot wrap: with b = 10 and a = max - 5, a exceeds
// max - 10 and the result is max instead of 4. Offsets and counts come from callers and may be
// this large.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

// Limits of 0 are raised to 1, so a listing and the record cache can each hold something. Member
// order in the header matters: phone_ is declared before reader_, whose fetch callback copies it.
PhoneVolumeSource::PhoneVolumeSource(const Executor& executor, std::shared_ptr<PhoneFiles> phone,
                                     std::shared_ptr<const DeviceClock> clock, Options options)
    : Actor(executor), executor_(executor), phone_(std::move(phone)), clock_(std::move(clock)),
      maxBuffered_(options.maxBuffered), maxListingItems_(std::max<std::size_t>(options.maxListingItems, 1)),
      maxRecords_(std::max<std::size_t>(options.maxRecords, 1)), roomWait_(options.roomWait),
      sleeper_(options.sleeper ? *options.sleeper : SystemSleeper::shared()),
      quiet_(options.quiet ? std::move(options.quiet) : std::function<Awaitable<void>()>([] {
          // The default wait runs on the system sleeper even when options.sleeper is set, so a
          // caller that wants to control the quiet period has to pass options.quiet itself.
          return SystemSleeper::shared().sleep(std::chrono::seconds(2));
      })),
      log_(std::move(options.logger)),
      reader_(
          ChunkedReader::make(executor, options.chunkSize, options.chunks, 8,
                              [phone = phone_](std::string node, std::uint64_t offset, std::uint64_t length) {
                                  // The callback owns the phone pointer and not the source. The
                                  // source owns the reader, so capturing a shared pointer to the
                                  // source here would form a cycle that keeps both alive.
                                  return mapped(phone->read(std::move(node), offset, length));
                              })) {}

// --- Model -----------------------------------------------------------------------------------------

bool PhoneVolumeSource::macMetadata(std::string_view name) {
    // "Icon\r" ends in a carriage return that belongs to the name. Matching is exact and case
    // sensitive, so ".DS_Store" is found and ".ds_store" is not.
    static constexpr std::array<std::string_view, 11> names = {
        ".DS_Store",       ".localized",       ".hidden",
        "Icon\r",          ".VolumeIcon.icns", ".metadata_never_index",
        ".Spotlight-V100", ".Trashes",         ".fseventsd",
        ".TemporaryItems", "Backups.backupdb"};
    return name.starts_with("._") || std::ranges::find(names, name) != names.end();
}

// The NUL is built with the count constructor because a literal starting with "\0" would be read
// as an empty C string. For example, kind 'w' and number 7 give three bytes: NUL, 'w', '7'.
std::string PhoneVolumeSource::temporaryID(char kind, std::uint64_t number) {
    std::string id(1, '\0');
    id += kind;
    id += std::to_string(number);
    return id;
}

std::string PhoneVolumeSource::nextTemporary(char kind) {
    // One counter serves both kinds of temporary file and is raised before use, so the first id
    // carries 1. If an upload takes 1, a side file made next takes 2.
    return temporaryID(kind, ++nextPending_);
}

std::uint64_t PhoneVolumeSource::now() const {
    return clock_->monotonicNanos();
}

// A stamp later than the current reading counts as fresh; without that test the unsigned
// subtraction would wrap to a huge age. The limit is inclusive, so an age of exactly 30 seconds is
// still fresh.
bool PhoneVolumeSource::fresh(std::uint64_t at) const {
    const auto current = now();
    return current < at || current - at <= static_cast<std::uint64_t>(freshFor.count());
}

// A wall clock before 1970 gives 0, since NFS times here are unsigned seconds. Ages of cache
// entries use the monotonic clock in now() instead, so setting the wall clock does not disturb
// them.
std::uint32_t PhoneVolumeSource::nowSeconds() const {
    const auto millis = clock_->wallMillis();
    if (millis < 0) return 0;
    return filesItemSeconds(millis);
}

// Rejecting ids of the temporary form matters as much as the name check: such a phone item would
// be mistaken for an upload or side file, which are looked up by node first.
bool PhoneVolumeSource::usable(const VLItem& item) const {
    return filesItemIsRecordable(item) && !isTemporary(item.item_id()) && isValidEntryName(item.name());
}

// Stores the full item and its derived attributes under the same id and stamps them with the
// present time. The returned reference points into known_ and holds until that entry is erased, so
// callers copy what they need before they wait on something else.
const PhoneVolumeSource::Known& PhoneVolumeSource::remember(const VLItem& item) {
    const auto& id = item.item_id();
    Known entry;
    entry.attributes = {.isDir = item.is_dir(),
                        .size = item.is_dir() ? 0 : item.size(),
                        .mtime = filesItemSeconds(item.mtime_ms()),
                        .fileid = NFSFileID::of(id)};
    // A root's parent is recorded as the top level, whatever parent the phone names, so a walk
    // upwards ends at "" and does not leave the served tree.
    entry.parent = rootIDs_.contains(id) ? std::string() : item.parent_id();
    entry.at = now();
    records_[id] = item;
    auto& kept = known_[id] = std::move(entry);
    // This may evict other entries, but the id just moved to the front is spared, so `kept` still
    // refers to a live entry afterwards.
    used(id);
    return kept;
}

// recent_ holds ids in order of use and recentAt_ finds an id's place in it. Both have to change
// together with records_, since eviction walks the list and erases from all of them.
void PhoneVolumeSource::used(const std::string& id) {
    if (const auto at = recentAt_.find(id); at != recentAt_.end()) {
        // Splicing moves the list node without copying it, so the iterator stored in recentAt_
        // stays valid and needs no update.
        recent_.splice(recent_.begin(), recent_, at->second);
    } else {
        recent_.push_front(id);
        recentAt_.emplace(id, recent_.begin());
    }
    if (recentAt_.size() <= maxRecords_) return;
    // A root's record and one an upload replacing the item reads stay, however old.
    std::set<std::string_view> held(rootIDs_.begin(), rootIDs_.end());
    // The views in `held` point at strings owned by rootIDs_ and by the uploads. Neither is
    // changed during the eviction below, so they stay valid for its whole run.
    for (const auto& [node, pending] : pending_)
        if (pending->replacing) held.insert(pending->replacing->itemID);
    // The newest, just used, always stays.
    const auto newest = recent_.begin();
    // Walks from the oldest id towards the newest. With a limit of 2 and the order C, B, A where A
    // is a root, A is skipped, B is erased and the walk stops at size 2. If everything older than
    // the newest is held, the cache stays above its limit.
    auto it = recent_.end();
    while (recentAt_.size() > maxRecords_ && std::prev(it) != newest) {
        --it;
        if (held.contains(*it)) continue;
        // The list node goes last because *it is the key for the three map erasures. Erasing it
        // returns the next older position, so the step back at the top of the loop reaches the
        // next newer id.
        known_.erase(*it);
        records_.erase(*it);
        recentAt_.erase(*it);
        it = recent_.erase(it);
    }
}

NFSAttributes PhoneVolumeSource::attributesOf(const ListedItems::Item& item) {
    return {.isDir = item.fields.isDir,
            .size = item.fields.isDir ? 0 : item.fields.size,
            .mtime = filesItemSeconds(item.fields.mtimeMs),
            .fileid = NFSFileID::of(item.id)};
}

NFSEntry PhoneVolumeSource::entryOf(const ListedItems::Item& item) {
    return NFSEntry{std::string(item.name), std::string(item.id), attributesOf(item)};
}

// Searches the listings of all folders, because an id alone does not tell which folder holds it.
// An item moved on the phone can be in two listings for a while, and the later stamp then decides.
std::optional<ListedItems::Item> PhoneVolumeSource::listed(const std::string& id) const {
    // The newest listing that holds it; a refreshing listing still answers from the one it replaces.
    std::optional<ListedItems::Item> newest;
    auto consider = [&](const Listing& listing) {
        if (const auto at = listing.items.findID(id)) {
            const auto item = listing.items[*at];
            if (!newest || item.fields.at > newest->fields.at) newest = item;
        }
    };
    for (const auto& [dir, listing] : listings_) {
        consider(*listing);
        if (listing->previous) consider(*listing->previous);
    }
    return newest;
}

// A record and a listed item may both describe the node. With a record stamped 100 and a listed
// item stamped 130 the listed one answers; on equal stamps the record does.
std::optional<PhoneVolumeSource::Known> PhoneVolumeSource::knownOf(const std::string& node) const {
    std::optional<Known> best;
    if (const auto it = known_.find(node); it != known_.end()) best = it->second;
    if (const auto item = listed(node); item && (!best || item->fields.at > best->at))
        best = Known{attributesOf(*item), std::string(item->fields.parent), item->fields.at};
    return best;
}

std::optional<VLItem> PhoneVolumeSource::recordOf(const std::string& id) const {
    const auto record = records_.find(id);
    const auto item = listed(id);
    // Uses the same tie rule as knownOf, so the item returned here and the attributes returned
    // there come from the same source. A record whose item is in no listing is used whatever its
    // age.
    const bool fromRecord =
        record != records_.end() && (!item || (known_.contains(id) && known_.at(id).at >= item->fields.at));
    if (fromRecord) return record->second;
    if (!item) return std::nullopt;
    // A listed item has no VLItem of its own, so one is rebuilt from the fields the listing keeps.
    // Further fields the phone may have sent are left at their defaults.
    VLItem made;
    made.set_item_id(std::string(item->id));
    made.set_parent_id(std::string(item->fields.parent));
    made.set_name(std::string(item->name));
    made.set_is_dir(item->fields.isDir);
    made.set_size(item->fields.size);
    made.set_mtime_ms(item->fields.mtimeMs);
    made.set_content_version(std::string(item->fields.contentVersion));
    made.set_metadata_version(std::string(item->fields.metadataVersion));
    return made;
}

// A side file stores no modification time, so the moment of asking is reported, and two calls can
// give different mtimes for unchanged data.
NFSAttributes PhoneVolumeSource::attributesOf(const Sidecar& sidecar) const {
    return {.isDir = false,
            .size = sidecar.data.size(),
            .mtime = nowSeconds(),
            .fileid = NFSFileID::of(sidecar.node)};
}

NFSAttributes PhoneVolumeSource::attributesOf(const Pending& pending) const {
    return {
        .isDir = false, .size = pending.size(), .mtime = nowSeconds(), .fileid = NFSFileID::of(pending.node)};
}

// With w1 leading to A and A to B, w1 resolves to B. If A and B lead to each other, starting at A
// gives B, because a step back to the starting node ends the walk. A node without an alias is
// returned unchanged.
std::string PhoneVolumeSource::resolved(const std::string& node) const {
    // A published upload's node leads to the item the phone made, which a later replacing upload
    // may lead on to another; a few steps suffice, and a cycle must not turn into a loop.
    std::string at = node;
    for (int step = 0; step < 8; ++step) {
        const auto it = aliases_.find(at);
        if (it == aliases_.end() || it->second == at || it->second == node) break;
        at = it->second;
    }
    return at;
}

// A plain scan of all side files, null when none matches. The shared pointer keeps the side file
// alive for the caller even if it is removed from the map meanwhile.
std::shared_ptr<PhoneVolumeSource::Sidecar> PhoneVolumeSource::sidecarNamed(const std::string& dir,
                                                                            const std::string& name) const {
    for (const auto& [node, sidecar] : sidecars_)
        if (sidecar->dir == dir && sidecar->name == name) return sidecar;
    return nullptr;
}

std::shared_ptr<PhoneVolumeSource::Pending> PhoneVolumeSource::pendingNamed(const std::string& dir,
                                                                            const std::string& name) const {
    for (const auto& [node, pending] : pending_)
        if (pending->dir == dir && pending->name == name) return pending;
    return nullptr;
}

void PhoneVolumeSource::spawn(std::function<Awaitable<void>()> body) {
    // Only ever touched on the strand, so the list needs no lock (a task may start running, and
    // spawn another, before this call returns).
    std::erase_if(tasks_, [](const Task& task) { return task.done(); });
    // The finished tasks were dropped just above, so the list does not grow with every page or
    // refresh the source has ever run.
    auto task = Task::spawnOn(strand(), std::move(body));
    tasks_.push_back(std::move(task));
}

// Cancels the whole batch before joining the first task, so the tasks wind down side by side. The
// outer loop repeats because an ending task may spawn another while this waits.
Awaitable<void> PhoneVolumeSource::endTasks() {
    while (!tasks_.empty()) {
        // The batch is taken out of tasks_ first: spawn erases from and appends to that list,
        // which would break an iteration over it across the awaits below.
        auto ending = std::exchange(tasks_, {});
        for (auto& task : ending)
            task.cancel();
        for (auto& task : ending)
            co_await task.join();
    }
}

// --- Attributes, parents and lookups ------------------------------------------------------------------

Awaitable<NFSAttributes> PhoneVolumeSource::attributes(std::string node) {
    // The public methods hop onto the strand and hold `self`, which keeps the source alive until
    // the answer is ready. Code already on the strand calls the Internal forms directly.
    return onActor([this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<NFSAttributes> {
        co_return co_await attributesInternal(node);
    });
}

// Files that exist in memory answer first, then aliases, then the cache, and a stat on the phone
// comes last. Errors of that stat reach the caller.
Awaitable<NFSAttributes> PhoneVolumeSource::attributesInternal(std::string node) {
    if (node.empty()) co_return folderAttributes(node);
    if (const auto it = sidecars_.find(node); it != sidecars_.end()) co_return attributesOf(*it->second);
    if (const auto it = pending_.find(node); it != pending_.end()) co_return attributesOf(*it->second);
    if (const auto target = resolved(node); target != node) {
        auto attributes = co_await attributesInternal(target);
        attributes.fileid = NFSFileID::of(node); // a published file keeps the number it had
        co_return attributes;
    }
    if (const auto known = knownOf(node)) {
        if (fresh(known->at)) {
            // Only an id with a record may be marked as used. For an item known from a listing
            // alone this would add an entry to the recency list with no record behind it, using up
            // room meant for real ones.
            if (records_.contains(node)) used(node);
            co_return known->attributes;
        }
        const auto parent = known->parent;
        if (listings_.contains(parent)) {
            if (const auto running = refreshing_.find(parent); running != refreshing_.end()) {
                // The copy keeps the refresh alive while waiting, because its entry in refreshing_
                // is erased before the waiters are woken. If the refresh failed or no longer lists
                // this item, the stat below answers.
                auto refresh = running->second;
                co_await refresh->finished();
                if (const auto again = knownOf(node); again && fresh(again->at)) co_return again->attributes;
            } else {
                // Starts the refresh without waiting for it. This caller goes on to a single stat,
                // so it does not pay for reading a long folder, while its neighbours soon find
                // fresh entries.
                refresh(parent);
            }
        }
    }
    const auto item = co_await mapped(phone_->stat(node));
    co_return remember(item).attributes;
}

Awaitable<std::string> PhoneVolumeSource::parent(std::string node) {
    return onActor([this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<std::string> {
        co_return co_await parentInternal(node);
    });
}

// A cached parent is used at any age here, unlike attributes, which expire. Roots answer "" before
// the cache is consulted.
Awaitable<std::string> PhoneVolumeSource::parentInternal(std::string node) {
    if (node.empty() || rootIDs_.contains(node)) co_return std::string();
    if (const auto it = pending_.find(node); it != pending_.end()) co_return it->second->dir;
    if (const auto it = sidecars_.find(node); it != sidecars_.end()) co_return it->second->dir;
    if (const auto target = resolved(node); target != node) co_return co_await parentInternal(target);
    if (const auto known = knownOf(node)) co_return known->parent;
    // Called for its side effect: the stat stores the item, so the second look into the cache can
    // find the parent. If even that finds nothing, the top level is the answer.
    co_await attributesInternal(node);
    if (const auto known = knownOf(node)) co_return known->parent;
    co_return std::string();
}

Awaitable<NFSEntry> PhoneVolumeSource::lookup(std::string dir, std::string name) {
    return onActor(
        [this, self = shared_from_this(), dir = std::move(dir),
         name = std::move(name)]() -> Awaitable<NFSEntry> { co_return co_await lookupInternal(dir, name); });
}

Awaitable<NFSEntry> PhoneVolumeSource::lookupInternal(std::string dir, std::string name) {
    // Side files and uploads come before the listing because the phone may not know them yet, and
    // an upload that replaces a phone file must answer in place of the old item.
    if (const auto sidecar = sidecarNamed(dir, name))
        co_return NFSEntry{name, sidecar->node, attributesOf(*sidecar)};
    if (const auto pending = pendingNamed(dir, name))
        co_return NFSEntry{name, pending->node, attributesOf(*pending)};
    if (const auto it = listings_.find(dir); it != listings_.end()) {
        const auto& listing = *it->second;
        if (const auto at = listing.items.findName(name)) co_return entryOf(listing.items[*at]);
        const bool complete = !listing.next;
        // A missing name can be denied without asking the phone only if the listing is complete.
        // With a complete listing 45 seconds old, "a.txt" is still asked for on the phone, while
        // "._a.txt" is refused at once, since such names are kept in memory.
        if (complete && (macMetadata(name) || fresh(listing.at))) throwSourceError(NFSSourceError::noEntry);
    }
    // The top level is not a phone folder, so its names are found through the root listing below
    // instead of a phone lookup.
    if (!dir.empty()) {
        auto answer = co_await mapped(phone_->lookupItem(dir, name));
        switch (answer.kind) {
        case PhoneLookup::Kind::found: {
            // An item the kernel could not take as an entry is no answer for this name.
            if (!usable(answer.item)) throwSourceError(NFSSourceError::noEntry);
            const auto& cached = remember(answer.item);
            co_return NFSEntry{answer.item.name(), answer.item.item_id(), cached.attributes};
        }
        case PhoneLookup::Kind::missing:
            throwSourceError(NFSSourceError::noEntry);
        case PhoneLookup::Kind::unsupported:
            break;
        }
    }
    // Reached for the top level and for phones that cannot look up one name. Pages are read until
    // one holds the name, so a hit early in a long folder spares the remaining requests.
    auto listing = this->listing(dir, true);
    auto holdsName = [name](const Listing& l) { return l.items.findName(name).has_value(); };
    co_await fill(listing, dir, std::move(holdsName));
    if (const auto at = listing->items.findName(name)) co_return entryOf(listing->items[*at]);
    throwSourceError(NFSSourceError::noEntry);
}

// With restartIfOld, a stale listing is replaced by an empty one that fill then reads from the
// first page. Callers still holding the old listing can finish with it, as it is shared.
std::shared_ptr<PhoneVolumeSource::Listing> PhoneVolumeSource::listing(const std::string& dir,
                                                                       bool restartIfOld) {
    if (const auto it = listings_.find(dir);
        it != listings_.end() && (!restartIfOld || fresh(it->second->at)))
        return it->second;
    auto made = std::make_shared<Listing>(now(), dir);
    listings_[dir] = made;
    return made;
}

// --- Listings ------------------------------------------------------------------------------------------

Awaitable<void> PhoneVolumeSource::fill(std::shared_ptr<Listing> listing, std::string dir,
                                        std::function<bool(const Listing&)> until) {
    // The condition is tested again after each page, so callers with different needs can share one
    // listing: one may stop after the first page while another reads on.
    while (!until(*listing) && listing->next) {
        auto page = listing->page;
        if (!page) {
            page = std::make_shared<PageFetch>();
            // Storing the fetch before spawning it lets a second caller find it and wait for the
            // same answer. It runs as a task of the source, so it does not belong to the caller
            // that happened to start it.
            listing->page = page;
            auto body = [this, self = shared_from_this(), listing, dir, token = *listing->next,
                         page]() -> Awaitable<void> {
                std::exception_ptr failure;
                try {
                    co_await fetchPage(listing, dir, token);
                } catch (...) {
                    failure = std::current_exception();
                }
                // The slot is cleared before the waiters wake, so none of them finds the finished
                // fetch and waits on it again. After a failure `next` still holds the same token,
                // and a later fill can retry that page.
                if (listing->page == page) listing->page.reset();
                page->settle(std::move(failure));
            };
            spawn(std::move(body));
        }
        co_await page->outcome();
    }
}

Awaitable<void> PhoneVolumeSource::fetchPage(std::shared_ptr<Listing> listing, std::string dir,
                                             std::string token) {
    // The roots arrive in one answer, so they replace the listing's content and end its paging at
    // once.
    if (dir.empty()) {
        const auto entries = co_await listRoots();
        listing->items.clear();
        for (const auto& entry : entries)
            listing->items.add(entry.name, entry.node, {.isDir = true, .at = now()});
        listing->next.reset();
        co_return;
    }
    std::optional<PhoneFolderPage> page;
    std::exception_ptr failure;
    try {
        page = co_await mapped(phone_->volumeList(dir, token));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a missing folder is looked into further; cancellation and other errors pass through
        // unchanged.
        if (sourceErrorOf(failure) != NFSSourceError::noEntry || isCancellation(failure))
            std::rethrow_exception(failure);
        // The folder is gone: say whether its id now names a file.
        if (const auto it = listings_.find(dir); it != listings_.end() && it->second == listing)
            listings_.erase(it);
        // If this stat fails, its own error is what the caller sees. Otherwise a file gives notDir
        // and a folder gives noEntry.
        const auto attributes = co_await attributesInternal(dir);
        throwSourceError(attributes.isDir ? NFSSourceError::noEntry : NFSSourceError::notDir);
    }
    // Checked before an item is added, so a refused page leaves the listing as it was.
    if (!listing->paging.accept(token, page->nextPage, page->items.size())) {
        log_.warn("files.paging_refused", LogField::count("pages", listing->paging.pages()));
        throwSourceError(NFSSourceError::io);
    }
    std::size_t refused = 0;
    std::size_t repeated = 0;
    for (const auto& item : page->items) {
        if (!usable(item)) {
            ++refused;
            continue;
        }
        // One name is one entry: a later item of a name already listed would show the kernel two
        // entries of that name.
        if (listing->items.findName(item.name())) {
            ++repeated;
            continue;
        }
        // Tested after the two filters, so refused and repeated items do not count towards the
        // limit. Clearing `next` makes the shortened listing count as complete, which stops fill.
        if (listing->items.size() >= maxListingItems_) {
            // Already as long as a listing may be: the rest of the folder is not shown.
            log_.warn("files.listing_cut", LogField::count("items", listing->items.size()));
            listing->next.reset();
            co_return;
        }
        // The raw size is kept even for folders; attributesOf reports it as 0. Each item has its
        // own stamp, as pages of one listing may arrive well apart and freshness is judged per
        // item.
        listing->items.add(item.name(), item.item_id(),
                           {.isDir = item.is_dir(),
                            .size = item.size(),
                            .mtimeMs = item.mtime_ms(),
                            .parent = item.parent_id(),
                            .contentVersion = item.content_version(),
                            .metadataVersion = item.metadata_version(),
                            .at = now()});
        // A record kept of the item already is brought up to date; the listing answers for the others.
        if (records_.contains(item.item_id())) remember(item);
    }
    if (refused > 0) log_.warn("files.items_refused", LogField::count("items", refused));
    if (repeated > 0) log_.warn("files.names_repeated", LogField::count("items", repeated));
    if (page->nextPage.empty()) {
        listing->next.reset();
    } else {
        listing->next = std::move(page->nextPage);
    }
}

Awaitable<std::vector<NFSEntry>> PhoneVolumeSource::listRoots() {
    const auto roots = co_await mapped(phone_->volumeRoots());
    const auto list = FilesRootList::of(roots);
    // Replaced as a whole, so a root that disappeared loses its protection from eviction.
    // parentInternal, remember and space depend on the roots and their space stored here.
    rootIDs_ = std::set<std::string>(list.rootIDs.begin(), list.rootIDs.end());
    rootSpace_ = list.space;
    if (list.refusedNames > 0) log_.warn("files.roots_refused", LogField::count("roots", list.refusedNames));
    if (list.droppedRoots > 0) log_.warn("files.roots_dropped", LogField::count("roots", list.droppedRoots));
    std::vector<NFSEntry> entries;
    for (const auto& root : list.entries) {
        if (root.itemID.empty() || isTemporary(root.itemID)) continue; // no node could name it
        const auto attributes = folderAttributes(root.itemID);
        // Roots get a known_ entry but no record, so they take no place in the recency list unless
        // a later stat remembers them.
        known_[root.itemID] = Known{attributes, std::string(), now()};
        entries.push_back(NFSEntry{root.name, root.itemID, attributes});
    }
    co_return entries;
}

// `fresh` is the new listing here, not the method. It takes the folder's place at once, still
// empty, while `previous` lets lookups by id go on answering from the old items until the refresh
// ends.
void PhoneVolumeSource::refresh(const std::string& dir) {
    auto fresh = std::make_shared<Listing>(now(), dir);
    if (const auto old = listings_.find(dir); old != listings_.end()) fresh->previous = old->second;
    listings_[dir] = fresh;
    auto running = std::make_shared<Refresh>();
    refreshing_[dir] = running;
    auto body = [this, self = shared_from_this(), dir, fresh, running]() -> Awaitable<void> {
        std::exception_ptr failure;
        try {
            // A condition that is never met makes fill read until no page is left.
            auto never = [](const Listing&) { return false; };
            co_await fill(fresh, dir, std::move(never));
        } catch (...) {
            failure = std::current_exception();
        }
        fresh->previous.reset();
        if (const auto it = refreshing_.find(dir); it != refreshing_.end() && it->second == running)
            refreshing_.erase(it);
        // A failed refresh leaves what it got; the next stale item may start another.
        if (failure && !isCancellation(failure))
            log_.info("files.refresh_failed", LogField::state("error", sourceErrorOf(failure)));
        // Settled last and without the error: by now the refresh is out of refreshing_, so a woken
        // caller that finds its item still stale will not wait for this one again.
        running->settle();
    };
    spawn(std::move(body));
}

Awaitable<NFSListPage> PhoneVolumeSource::list(std::string dir, std::uint64_t from, std::uint64_t atLeast) {
    return onActor(
        [this, self = shared_from_this(), dir = std::move(dir), from, atLeast]() -> Awaitable<NFSListPage> {
            co_return co_await listInternal(dir, from, atLeast);
        });
}

Awaitable<NFSListPage> PhoneVolumeSource::listInternal(std::string dir, std::uint64_t from,
                                                       std::uint64_t atLeast) {
    // Only a walk from the beginning may restart an old listing. Later positions are indexes into
    // the listing, and a new one could be ordered differently, which would skip or repeat entries.
    auto listing = this->listing(dir, from == 0);
    const auto need = saturatingAdd(from, atLeast);
    auto enough = [need](const Listing& l) { return l.items.size() >= need; };
    co_await fill(listing, dir, std::move(enough));

    // The entries asked for, or a phone page's worth when fewer were asked for, and no more: a caller
    // walking a long folder a page at a time must not be handed a copy of everything after its
    // position on every call.
    NFSListPage page;
    const auto& items = listing->items;
    // With 1200 items, a page size of 500, from = 600 and atLeast = 50, need is 650 and end is
    // 1100, so entries 600 to 1099 are returned and the page is not complete.
    const auto end =
        std::min<std::uint64_t>(items.size(), std::max(need, saturatingAdd(from, filesPageSize)));
    page.complete = !listing->next && end == items.size();
    // A position past the end starts at `end` and yields no listed entries instead of reading
    // outside the items.
    for (auto i = std::min(from, end); i < end; ++i)
        page.entries.push_back(entryOf(items[i]));
    if (page.complete) {
        // Files still being uploaded into the folder show after what the phone listed.
        std::uint64_t index = items.size();
        // Uploads take the positions after the listed items: with 3 items and two uploads they are
        // 3 and 4, so from = 4 returns just the second. The map is sorted by node, which keeps
        // their order steady between calls.
        for (const auto& [node, pending] : pending_) {
            if (pending->dir != dir || items.findName(pending->name)) continue;
            if (index++ >= from)
                page.entries.push_back(NFSEntry{pending->name, node, attributesOf(*pending)});
        }
    }
    co_return page;
}

// --- Reads and space -----------------------------------------------------------------------------------

std::string PhoneVolumeSource::contentVersion(const std::string& node) const {
    const auto record = recordOf(node);
    if (!record) return {};
    const auto& item = *record;
    // The phone's content version names the bytes; lacking one, the time and size stand in.
    if (!item.content_version().empty()) return "v:" + item.content_version();
    return "t:" + std::to_string(item.mtime_ms()) + ":" + std::to_string(item.size());
}

Awaitable<NFSReadResult> PhoneVolumeSource::read(std::string node, std::uint64_t offset,
                                                 std::uint32_t count) {
    return onActor([this, self = shared_from_this(), node = std::move(node), offset,
                    count]() -> Awaitable<NFSReadResult> {
        if (const auto it = sidecars_.find(node); it != sidecars_.end()) {
            const auto& data = it->second->data;
            // Both ends are clamped to the data. Of 10 bytes, offset 8 and count 5 give the last 2
            // bytes and eof; offset 20 gives no bytes and eof.
            const auto start = std::min<std::uint64_t>(offset, data.size());
            const auto end = std::min<std::uint64_t>(saturatingAdd(start, count), data.size());
            NFSReadResult result;
            result.data.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                               data.begin() + static_cast<std::ptrdiff_t>(end));
            result.eof = end == data.size();
            co_return result;
        }
        if (const auto it = pending_.find(node); it != pending_.end()) {
            // A file being uploaded is read from what its upload still holds.
            const auto& pending = *it->second;
            const auto size = pending.size();
            auto bytes = pending.buffer.read(offset, count, size);
            if (!bytes) {
                // Those bytes went to the phone and are kept there only once the upload is committed.
                log_.info("files.read_upload_sent");
                throwSourceError(NFSSourceError::notSupported);
            }
            NFSReadResult result;
            result.eof = saturatingAdd(offset, bytes->size()) >= size;
            result.data = std::move(*bytes);
            co_return result;
        }
        // A committed upload is read through the phone item it became, so the cache is keyed by
        // that item's id and both nodes share its chunks.
        const auto target = resolved(node);
        const auto attributes = co_await attributesInternal(target);
        if (attributes.isDir) throwSourceError(NFSSourceError::isDir);
        // contentVersion needs the item and not just its attributes, so one is fetched when
        // neither a record nor a listing holds it. Otherwise the chunks would be cached under an
        // empty version.
        if (!recordOf(target)) remember(co_await mapped(phone_->stat(target)));
        const auto version = contentVersion(target);
        NFSReadResult result;
        result.data = co_await reader_->read(target, attributes.size, offset, count, version);
        result.eof = saturatingAdd(offset, result.data.size()) >= attributes.size;
        co_return result;
    });
}

Awaitable<std::optional<NFSSpace>> PhoneVolumeSource::space(std::string node) {
    return onActor([this, self = shared_from_this(),
                    node = std::move(node)]() -> Awaitable<std::optional<NFSSpace>> {
        if (rootSpace_.empty()) {
            // Listing the top level fills rootSpace_ as a side effect. A failure is logged and not
            // thrown, as a space query can be answered with no value.
            const auto listed = co_await captureFailure(listInternal("", 0, 1));
            if (!listed)
                log_.info("files.roots_unknown", LogField::state("error", sourceErrorOf(listed.error())));
        }
        std::string start = resolved(node);
        // An upload's node is not yet an item on the phone, so the search for its root starts at
        // the folder it is being written into.
        if (const auto it = pending_.find(node); it != pending_.end()) start = it->second->dir;
        // Gives one step up the tree. A failed step becomes an empty answer after being logged, so
        // the error does not escape from the space query.
        auto parentOf = [this](std::string at) -> Awaitable<std::optional<std::string>> {
            auto parent = co_await captureFailure(parentInternal(std::move(at)));
            if (parent) co_return std::move(*parent);
            log_.info("files.space_parent_unknown", LogField::state("error", sourceErrorOf(parent.error())));
            co_return std::nullopt;
        };
        co_return co_await FilesRootList::spaceOf(start, rootSpace_, std::move(parentOf));
    });
}

Awaitable<std::optional<PhoneVolumeSource::UploadState>> PhoneVolumeSource::uploadState(std::string node) {
    return onActor(
        [this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<std::optional<UploadState>> {
            const auto it = pending_.find(node);
            if (it == pending_.end()) co_return std::nullopt;
            const auto& p = *it->second;
            // A snapshot taken on the strand, so its fields belong to the same moment; the upload
            // may move on as soon as it is returned.
            co_return UploadState{.written = p.written,
                                  .taken = p.buffer.taken(),
                                  .frontier = p.buffer.frontier(),
                                  .aheadBytes = p.buffer.heldBytes(),
                                  .heldChunks = p.buffer.heldRanges(),
                                  .begun = p.upload != nullptr,
                                  .pumping = p.pumping,
                                  .flushed = p.flushed,
                                  .generation = p.generation,
                                  .declared = p.declared,
                                  .failure = p.failure};
        });
}

} // namespace velmora
