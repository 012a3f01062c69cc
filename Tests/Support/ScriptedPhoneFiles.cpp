/*
 * Plays the phone for tests: it keeps a tree of items in memory and answers the file calls from
 * it. Each request builds a Record and passes through arrive(), which counts it, holds or delays
 * it and may throw an injected failure; only then does the request look at the tree, so a test can
 * change the tree while a call is held. Uploads gather their bytes apart from the tree and enter
 * it at commit. One mutex guards the tree, gates, counts and log; methods ending in Locked expect
 * the caller to hold it, and it is released before each co_await.
 */
#include "Support/ScriptedPhoneFiles.h"

#include <algorithm>

namespace velmora::test {

/// An upload that records what it receives and commits into the tree.
class ScriptedPhoneFiles::ScriptedUpload final : public PhoneUpload {
public:
    // Sharing ownership keeps the phone alive for as long as an upload is in use, and lets the
    // phone's list of uploads show the same Upload object.
    ScriptedUpload(std::shared_ptr<ScriptedPhoneFiles> phone, std::shared_ptr<Upload> upload)
        : phone_(std::move(phone)), upload_(std::move(upload)) {}

    // The call is recorded before the check below, so a write to a finished upload still shows in
    // the log and the counts. An injected failure leaves the data as it was.
    Awaitable<void> write(Bytes bytes) override {
        Record record{.call = Call::write, .length = bytes.size()};
        record.name = upload_->name;
        co_await phone_->arrive(std::move(record));
        std::lock_guard lock(phone_->mutex_);
        if (upload_->committed || upload_->aborted) throw FilesError::other("upload finished");
        upload_->writes.push_back(bytes.size());
        upload_->data.insert(upload_->data.end(), bytes.begin(), bytes.end());
    }

    Awaitable<VLItem> commit() override {
        // The record carries the total gathered so far as its length, not the size of the last
        // write.
        Record record{.call = Call::commit};
        record.name = upload_->name;
        record.length = upload_->data.size();
        co_await phone_->arrive(std::move(record));
        std::lock_guard lock(phone_->mutex_);
        if (upload_->committed || upload_->aborted) throw FilesError::other("upload finished");
        // Set only after arrive() returns, so a commit that fails by injection leaves the upload
        // open and it can be committed again or aborted.
        upload_->committed = true;
        co_return phone_->commitLocked(*upload_);
    }

    Awaitable<void> abort() override {
        Record record{.call = Call::abort};
        record.name = upload_->name;
        // Passing false leaves queued failures for abort in place; a hold or delay on abort still
        // applies.
        co_await phone_->arrive(std::move(record), false); // aborting never fails
        std::lock_guard lock(phone_->mutex_);
        // An abort after a commit changes nothing, so an upload never ends up both committed and
        // aborted.
        if (!upload_->committed) upload_->aborted = true;
    }

private:
    std::shared_ptr<ScriptedPhoneFiles> phone_;
    std::shared_ptr<Upload> upload_;
};

// --- The tree --------------------------------------------------------------------------------------

std::string ScriptedPhoneFiles::addRoot(const std::string& displayName, std::uint64_t total,
                                        std::uint64_t free, std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    // The number counts all roots, including those with a given id: after one root named "x" the
    // next is "r2".
    const auto rootID = id.value_or("r" + std::to_string(roots_.size() + 1));
    VLRoot root;
    root.set_item_id(rootID);
    root.set_display_name(displayName);
    root.set_kind(VLRoot::INTERNAL);
    root.set_total_bytes(total);
    root.set_free_bytes(free);
    roots_.push_back(root);
    // A root is kept twice: in roots_ for volumeRoots(), and as a folder node so that it can have
    // children. Its node has no parent id, so unlinkLocked() normally finds nothing to detach.
    Node node;
    node.record.set_item_id(rootID);
    node.record.set_name(displayName);
    node.record.set_is_dir(true);
    nodes_[rootID] = std::move(node);
    return rootID;
}

// The caller holds mutex_. Ids and versions have separate counters, and one version number serves
// both strings: the first item is i1 with c1 and m1; after a setContents() gives it c2, the next
// item is i2 with c3 and m3.
std::string ScriptedPhoneFiles::insertLocked(const std::string& parent, const std::string& name, bool isDir,
                                             Bytes data, std::int64_t mtimeMs) {
    const auto id = "i" + std::to_string(nextID_++);
    const auto version = std::to_string(nextVersion_++);
    Node node;
    node.record.set_item_id(id);
    node.record.set_parent_id(parent);
    node.record.set_name(name);
    node.record.set_is_dir(isDir);
    // The size has to be read before data is moved into the node below.
    node.record.set_size(data.size());
    node.record.set_mtime_ms(mtimeMs);
    node.record.set_content_version("c" + version);
    node.record.set_metadata_version("m" + version);
    node.data = std::move(data);
    nodes_[id] = std::move(node);
    // Appending makes insertion order the listing order. A parent that is not in the tree gets an
    // empty node here, so callers that care check for it first.
    nodes_[parent].children.push_back(id);
    return id;
}

std::string ScriptedPhoneFiles::addFolder(const std::string& parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    return insertLocked(parent, name, true, {}, 1'700'000'000'000);
}

std::string ScriptedPhoneFiles::addFile(const std::string& parent, const std::string& name, Bytes contents,
                                        std::int64_t mtimeMs) {
    std::lock_guard lock(mutex_);
    return insertLocked(parent, name, false, std::move(contents), mtimeMs);
}

// Put a folder before its children: this replaces the whole node under the id, including its list
// of children.
void ScriptedPhoneFiles::putItem(VLItem item, Bytes contents) {
    std::lock_guard lock(mutex_);
    const auto id = item.item_id();
    const auto parent = item.parent_id();
    nodes_[parent].children.push_back(id);
    Node node;
    node.record = std::move(item);
    node.data = std::move(contents);
    nodes_[id] = std::move(node);
}

void ScriptedPhoneFiles::setContents(const std::string& id, Bytes contents) {
    std::lock_guard lock(mutex_);
    // An unknown id throws std::out_of_range. The metadata version stays, so only the content
    // looks changed.
    auto& node = nodes_.at(id);
    node.record.set_size(contents.size());
    node.record.set_content_version("c" + std::to_string(nextVersion_++));
    node.data = std::move(contents);
}

// Takes the id out of its parent's list but leaves the node itself, so a caller can go on to erase
// or move it. It finds the parent through the record, which must still name the old one.
void ScriptedPhoneFiles::unlinkLocked(const std::string& id) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    if (const auto parent = nodes_.find(it->second.record.parent_id()); parent != nodes_.end())
        std::erase(parent->second.children, id);
}

void ScriptedPhoneFiles::erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Unlinking needs the node's parent id, so it comes before the node goes. Children of an
    // erased folder keep their nodes and can still be found by id.
    unlinkLocked(id);
    nodes_.erase(id);
}

std::optional<VLItem> ScriptedPhoneFiles::item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.record;
}

std::optional<Bytes> ScriptedPhoneFiles::contents(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.data;
}

std::optional<std::string> ScriptedPhoneFiles::childLocked(const std::string& parent,
                                                           const std::string& name) const {
    const auto it = nodes_.find(parent);
    if (it == nodes_.end()) return std::nullopt;
    // Returns the first match in listing order. A listed id without a node would make at() throw,
    // which is why ids are unlinked before their nodes are erased.
    for (const auto& id : it->second.children)
        if (nodes_.at(id).record.name() == name) return id;
    return std::nullopt;
}

std::optional<std::string> ScriptedPhoneFiles::childNamed(const std::string& parent,
                                                          const std::string& name) const {
    std::lock_guard lock(mutex_);
    return childLocked(parent, name);
}

std::vector<std::string> ScriptedPhoneFiles::children(const std::string& parent) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(parent);
    // An unknown parent gives an empty list, the same as an empty folder.
    return it == nodes_.end() ? std::vector<std::string>{} : it->second.children;
}

// Picks the target in three steps: the item to replace if it still exists, else a child with the
// upload's name, else a new file. A replaced item keeps its own name, and the base version is not
// compared.
VLItem ScriptedPhoneFiles::commitLocked(const Upload& upload) {
    std::string id;
    if (upload.replacing && nodes_.contains(upload.replacing->itemID)) {
        id = upload.replacing->itemID;
        if (replaceMakesNewID_) {
            // Both are copies, since the node that holds them is erased two lines on.
            const auto parent = nodes_.at(id).record.parent_id();
            const auto name = nodes_.at(id).record.name();
            unlinkLocked(id);
            nodes_.erase(id);
            id = insertLocked(parent, name, false, {}, 1'700'000'000'000);
        }
    } else if (const auto existing = childLocked(upload.parent, upload.name)) {
        id = *existing;
    } else {
        id = insertLocked(upload.parent, upload.name, false, {}, 1'700'000'000'000);
    }
    auto& node = nodes_.at(id);
    node.data = upload.data;
    node.record.set_size(upload.data.size());
    // A new file takes a second version here: if the counter stands at 4, insertLocked() gives c4
    // and m4, and this makes the content version c5.
    node.record.set_content_version("c" + std::to_string(nextVersion_++));
    return node.record;
}

// --- Behaviour -------------------------------------------------------------------------------------

void ScriptedPhoneFiles::setPageSize(std::size_t items) {
    std::lock_guard lock(mutex_);
    // With a size of 0, volumeList() would return no items and the same next token again and
    // again.
    pageSize_ = std::max<std::size_t>(items, 1);
}

void ScriptedPhoneFiles::scriptPages(const std::string& folder, PageScript script) {
    std::lock_guard lock(mutex_);
    // An empty function gives the folder back to the tree, as volumeList() only uses a script that
    // is set.
    pageScripts_[folder] = std::move(script);
}

void ScriptedPhoneFiles::setSupportsLookup(bool supported) {
    std::lock_guard lock(mutex_);
    supportsLookup_ = supported;
}

void ScriptedPhoneFiles::setReplaceMakesNewID(bool newID) {
    std::lock_guard lock(mutex_);
    replaceMakesNewID_ = newID;
}

// Failures queue up behind those already waiting, and calls take them in the order they leave
// their hold and delay, not the order they arrived.
void ScriptedPhoneFiles::failNext(Call call, std::exception_ptr error, int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i)
        gates_[call].failures.push_back(error);
}

void ScriptedPhoneFiles::hold(Call call) {
    std::lock_guard lock(mutex_);
    gates_[call].held = true;
}

void ScriptedPhoneFiles::release(Call call) {
    std::shared_ptr<AsyncSignal> opened;
    {
        std::lock_guard lock(mutex_);
        auto& gate = gates_[call];
        gate.held = false;
        opened = gate.opened;
    }
    // Fired without the lock, because the calls it wakes take mutex_ themselves in arrive().
    opened->fire();
}

std::size_t ScriptedPhoneFiles::waiting(Call call) const {
    std::lock_guard lock(mutex_);
    const auto it = gates_.find(call);
    return it == gates_.end() ? 0 : it->second.waiting;
}

// Only the sleeper's address is kept, so it must outlive the calls that use it. A delay of zero
// turns the wait off.
void ScriptedPhoneFiles::delay(Call call, Nanoseconds delay, Sleeper& sleeper) {
    std::lock_guard lock(mutex_);
    gates_[call].delay = delay;
    gates_[call].sleeper = &sleeper;
}

std::size_t ScriptedPhoneFiles::calls(Call call) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<ScriptedPhoneFiles::Record> ScriptedPhoneFiles::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<ScriptedPhoneFiles::Record> ScriptedPhoneFiles::log(Call call) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> found;
    for (const auto& record : log_)
        if (record.call == call) found.push_back(record);
    return found;
}

std::vector<std::shared_ptr<ScriptedPhoneFiles::Upload>> ScriptedPhoneFiles::uploads() const {
    std::lock_guard lock(mutex_);
    // The list is a copy but the uploads are the live objects, so later writes show in them.
    return uploads_;
}

void ScriptedPhoneFiles::keepLog(bool keep) {
    std::lock_guard lock(mutex_);
    // Turning this off leaves the records already kept; resetCounts() clears those.
    keepLog_ = keep;
}

void ScriptedPhoneFiles::resetCounts() {
    std::lock_guard lock(mutex_);
    // Holds, delays, queued failures and uploads stay as they are.
    counts_.clear();
    log_.clear();
}

Awaitable<void> ScriptedPhoneFiles::arrive(Record record, bool mayFail) {
    // Copied first, because the record is moved into the log below.
    const auto call = record.call;
    std::shared_ptr<AsyncSignal> opened;
    std::uint64_t seen = 0;
    bool held = false;
    Nanoseconds delay{0};
    Sleeper* sleeper = nullptr;
    {
        std::lock_guard lock(mutex_);
        ++counts_[call];
        if (keepLog_) log_.push_back(std::move(record));
        auto& gate = gates_[call];
        held = gate.held;
        opened = gate.opened;
        // Read under the same lock as held: the release that ends this hold can only fire later,
        // so the wait below is given the generation from before it.
        seen = opened->generation();
        delay = gate.delay;
        sleeper = gate.sleeper;
        if (held) ++gate.waiting;
    }
    // Waking is not enough to go on: if the test has set the hold again by then, the call waits
    // once more with a newer generation.
    while (held) {
        co_await opened->wait(seen);
        const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
        {
            std::lock_guard lock(mutex_);
            auto& gate = gates_[call];
            seen = opened->generation();
            // A cancelled call leaves the hold even while the gate is shut, so waiting drops
            // exactly once for it before the throw.
            held = gate.held && !cancelled;
            if (!held) --gate.waiting;
        }
        if (cancelled) throwCancelled();
    }
    // Uses the delay as it was on arrival; one set while the call was held does not apply to it.
    if (sleeper && delay.count() > 0) co_await sleeper->sleep(delay);
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        // Looked up only now, so a failure queued during the hold or delay still reaches this
        // call.
        auto& failures = gates_[call].failures;
        if (mayFail && !failures.empty()) {
            failure = failures.front();
            failures.erase(failures.begin());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// --- PhoneFiles ------------------------------------------------------------------------------------

Awaitable<std::vector<VLRoot>> ScriptedPhoneFiles::volumeRoots() {
    Record record{.call = Call::roots};
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    co_return roots_;
}

Awaitable<PhoneFolderPage> ScriptedPhoneFiles::volumeList(std::string itemID, std::string page) {
    Record record{.call = Call::list};
    record.id = itemID;
    record.page = page;
    co_await arrive(std::move(record));
    PageScript script;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = pageScripts_.find(itemID); it != pageScripts_.end()) script = it->second;
    }
    // The script runs on a copy and without the lock, so it may call the phone itself. It also
    // answers for folders that are not in the tree.
    if (script) co_return script(page);
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end()) throw FilesError::notFound();
    if (!it->second.record.is_dir()) throw FilesError::invalidName("not a folder");
    // A page token is the index of the next child. Five children at two a page: "" gives 0 and 1
    // with next "2", "2" gives 2 and 3 with next "4", and "4" gives the last with no next token.
    const std::size_t from = page.empty() ? 0 : std::stoul(page);
    const auto& children = it->second.children;
    PhoneFolderPage out;
    std::size_t i = from;
    for (; i < children.size() && i < from + pageSize_; ++i)
        out.items.push_back(nodes_.at(children[i]).record);
    if (i < children.size()) out.nextPage = std::to_string(i);
    co_return out;
}

Awaitable<VLItem> ScriptedPhoneFiles::stat(std::string itemID) {
    Record record{.call = Call::stat};
    record.id = itemID;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end()) throw FilesError::notFound();
    co_return it->second.record;
}

Awaitable<Bytes> ScriptedPhoneFiles::read(std::string itemID, std::uint64_t offset, std::uint64_t length) {
    Record record{.call = Call::read, .offset = offset, .length = length};
    record.id = itemID;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end()) throw FilesError::notFound();
    const auto& data = it->second.data;
    // Both ends are cut to the file: from 5 bytes, offset 3 and length 10 give bytes 3 to 5, and
    // offset 9 gives an empty result rather than an error.
    const auto from = std::min<std::uint64_t>(offset, data.size());
    const auto to = std::min<std::uint64_t>(from + length, data.size());
    co_return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                    data.begin() + static_cast<std::ptrdiff_t>(to));
}

Awaitable<std::shared_ptr<PhoneUpload>>
ScriptedPhoneFiles::beginUpload(std::string parentID, std::string name,
                                std::optional<ReplacedItem> replacing) {
    Record record{.call = Call::begin};
    record.parent = parentID;
    record.name = name;
    if (replacing) {
        record.replaced = replacing->itemID;
        record.base = replacing->base;
    }
    co_await arrive(std::move(record));
    // The upload is listed only if the parent exists, so a failed begin leaves no trace in
    // uploads(). A name already in use is no error here; commitLocked() settles it.
    auto upload = std::make_shared<Upload>();
    upload->parent = std::move(parentID);
    upload->name = std::move(name);
    upload->replacing = std::move(replacing);
    {
        std::lock_guard lock(mutex_);
        if (!nodes_.contains(upload->parent)) throw FilesError::notFound();
        uploads_.push_back(upload);
    }
    // Calling shared_from_this() needs the phone to be owned by a std::shared_ptr.
    co_return std::make_shared<ScriptedUpload>(shared_from_this(), upload);
}

Awaitable<VLItem> ScriptedPhoneFiles::makeFolder(std::string parentID, std::string name) {
    Record record{.call = Call::mkdir};
    record.parent = parentID;
    record.name = name;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    if (!nodes_.contains(parentID)) throw FilesError::notFound();
    if (childLocked(parentID, name)) throw FilesError::conflict("name taken");
    const auto id = insertLocked(parentID, name, true, {}, 1'700'000'000'000);
    co_return nodes_.at(id).record;
}

Awaitable<void> ScriptedPhoneFiles::deleteItem(std::string itemID) {
    Record record{.call = Call::remove};
    record.id = itemID;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end()) throw FilesError::notFound();
    // Folders are not deleted with their contents; the caller has to empty them first.
    if (!it->second.children.empty()) throw FilesError::conflict("folder not empty");
    unlinkLocked(itemID);
    nodes_.erase(itemID);
}

Awaitable<VLItem> ScriptedPhoneFiles::renameItem(std::string itemID, std::string name, Bytes base) {
    Record record{.call = Call::rename, .base = base};
    record.id = itemID;
    record.name = name;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end()) throw FilesError::notFound();
    // The item itself counts, so renaming it to its present name is a conflict too. The base is
    // recorded for the test but not compared with the item's version.
    if (childLocked(it->second.record.parent_id(), name)) throw FilesError::conflict("name taken");
    it->second.record.set_name(name);
    it->second.record.set_metadata_version("m" + std::to_string(nextVersion_++));
    co_return it->second.record;
}

Awaitable<VLItem> ScriptedPhoneFiles::moveItem(std::string itemID, std::string parentID, std::string name,
                                               Bytes base) {
    Record record{.call = Call::move, .base = base};
    record.id = itemID;
    record.parent = parentID;
    record.name = name;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(itemID);
    if (it == nodes_.end() || !nodes_.contains(parentID)) throw FilesError::notFound();
    if (childLocked(parentID, name)) throw FilesError::conflict("name taken");
    // Must come before set_parent_id(), or the id would be looked for in the new parent and stay
    // listed in the old one. The iterator stays valid, as unlinking does not touch the map of
    // nodes.
    unlinkLocked(itemID);
    it->second.record.set_parent_id(parentID);
    it->second.record.set_name(name);
    it->second.record.set_metadata_version("m" + std::to_string(nextVersion_++));
    nodes_.at(parentID).children.push_back(itemID);
    co_return it->second.record;
}

Awaitable<PhoneLookup> ScriptedPhoneFiles::lookupItem(std::string parentID, std::string name) {
    {
        std::lock_guard lock(mutex_);
        // Returns before arrive(), so the call is neither counted nor held and uses up no injected
        // failure.
        if (!supportsLookup_) co_return PhoneLookup::unsupported(); // no request without the capability
    }
    Record record{.call = Call::lookup};
    record.parent = parentID;
    record.name = name;
    co_await arrive(std::move(record));
    std::lock_guard lock(mutex_);
    const auto found = childLocked(parentID, name);
    // An unknown parent also ends here as missing, not as an error.
    if (!found) co_return PhoneLookup::missing();
    co_return PhoneLookup::found(nodes_.at(*found).record);
}

} // namespace velmora::test
