/*
 * Keeps a tree of directories and files in one map from node id to node, where parent and child
 * links are ids looked up in that map. The tree-building calls and the source requests hold one
 * mutex for their whole body, and the private helpers expect it to be held already, since the
 * mutex is not recursive. Requests check the ids and node kinds before they change the tree, and
 * report failures through throwSourceError. File bytes sit behind a shared pointer, so a read
 * hands out a view and a later change works on a copy.
 */
#include "Support/MemoryFileSource.h"

#include <algorithm>

namespace velmora::test {

// The root must exist before any insert, which looks up its directory by id. Its own parent stays
// "", so asking for the parent of the root gives the root again.
MemoryFileSource::MemoryFileSource() {
    Node root;
    root.isDir = true;
    nodes_.emplace("", std::move(root));
}

// Does not look for an existing entry of the same name; create and mkdir do that before they call
// it. Ids come from a counter that only grows, so the id of a removed node is not given out again.
std::string MemoryFileSource::insert(const std::string& dir, const std::string& name, bool isDir, Bytes data,
                                     std::uint32_t mtime) {
    auto id = "n" + std::to_string(next_++);
    Node node;
    node.isDir = isDir;
    node.parent = dir;
    node.name = name;
    *node.data = std::move(data);
    node.mtime = mtime;
    nodes_.emplace(id, std::move(node));
    nodes_.at(dir).children.push_back(id);
    return id;
}

std::string MemoryFileSource::addDirectory(const std::string& dir, const std::string& name) {
    std::lock_guard lock(mutex_);
    return insert(dir, name, true, {}, 0);
}

std::string MemoryFileSource::addFile(const std::string& dir, const std::string& name, Bytes contents,
                                      std::uint32_t mtime) {
    std::lock_guard lock(mutex_);
    return insert(dir, name, false, std::move(contents), mtime);
}

// For "a/b.txt" the first pass takes "a" and moves to position 2, and the second finds no further
// slash, takes "b.txt" and stops. An empty path gives the root's id "", which is a found result
// and not a missing one. A trailing slash, as in "a/", ends the loop with the node of "a".
std::optional<std::string> MemoryFileSource::find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::string current;
    std::size_t position = 0;
    while (position < path.size()) {
        const auto slash = path.find('/', position);
        const auto name =
            path.substr(position, slash == std::string::npos ? std::string::npos : slash - position);
        const auto child = childNamed(nodes_.at(current), name);
        if (!child) return std::nullopt;
        current = *child;
        if (slash == std::string::npos) break;
        position = slash + 1;
    }
    return current;
}

std::optional<Bytes> MemoryFileSource::contents(const std::string& node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.isDir) return std::nullopt;
    return *it->second.data;
}

void MemoryFileSource::setSpace(std::optional<NFSSpace> space) {
    std::lock_guard lock(mutex_);
    space_ = space;
}

// A new call replaces what is left of an earlier count, and a count of 0 ends the failures.
void MemoryFileSource::failCommits(int count, NFSSourceError error) {
    std::lock_guard lock(mutex_);
    failingCommits_ = count;
    commitError_ = error;
}

void MemoryFileSource::failReads(std::optional<NFSSourceError> error) {
    std::lock_guard lock(mutex_);
    readError_ = error;
}

std::size_t MemoryFileSource::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

std::vector<std::string> MemoryFileSource::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

std::size_t MemoryFileSource::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t MemoryFileSource::lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
}

std::vector<bool> MemoryFileSource::createModes() const {
    std::lock_guard lock(mutex_);
    return createModes_;
}

// The file id is made from the node id alone, so a rename, which keeps the node id, leaves it
// unchanged.
NFSAttributes MemoryFileSource::attributesOf(const std::string& id, const Node& node) const {
    return {node.isDir, node.isDir ? 0 : node.data->size(), node.mtime, NFSFileID::of(id)};
}

Bytes& MemoryFileSource::writableData(Node& node) {
    // A count above 1 means that a read result still views these bytes. The node then moves on to
    // its own copy and the view keeps the old contents. New shares are taken from the node only
    // under the mutex, so a count of 1 cannot grow during the change.
    if (node.data.use_count() > 1) node.data = std::make_shared<Bytes>(*node.data);
    return *node.data;
}

MemoryFileSource::Node& MemoryFileSource::existing(const std::string& id) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) throwSourceError(NFSSourceError::noEntry);
    return it->second;
}

MemoryFileSource::Node& MemoryFileSource::directory(const std::string& id) {
    auto& node = existing(id);
    if (!node.isDir) throwSourceError(NFSSourceError::notDir);
    return node;
}

// The first match in list order wins. The id is returned as a copy, so remove and rename can go on
// using it after they erase it from the list.
std::optional<std::string> MemoryFileSource::childNamed(const Node& dir, const std::string& name) const {
    for (const auto& child : dir.children)
        if (nodes_.at(child).name == name) return child;
    return std::nullopt;
}

Awaitable<NFSAttributes> MemoryFileSource::attributes(std::string node) {
    std::lock_guard lock(mutex_);
    co_return attributesOf(node, existing(node));
}

Awaitable<std::string> MemoryFileSource::parent(std::string node) {
    std::lock_guard lock(mutex_);
    co_return existing(node).parent;
}

Awaitable<NFSEntry> MemoryFileSource::lookup(std::string dir, std::string name) {
    std::lock_guard lock(mutex_);
    const auto child = childNamed(directory(dir), name);
    if (!child) throwSourceError(NFSSourceError::noEntry);
    co_return NFSEntry{name, *child, attributesOf(*child, nodes_.at(*child))};
}

Awaitable<NFSListPage> MemoryFileSource::list(std::string dir, std::uint64_t from, std::uint64_t atLeast) {
    std::lock_guard lock(mutex_);
    // Counted before the directory is checked, so lists that fail count too.
    ++lists_;
    const auto& children = directory(dir).children;
    NFSListPage page;
    // `from` is an index into the children. With 5 children, from 2 and atLeast 2 give entries 2
    // and 3 and an incomplete page; from 4 then gives the last entry and a complete one.
    for (auto i = from; i < children.size() && i < from + atLeast; ++i) {
        const auto& id = children[i];
        const auto& node = nodes_.at(id);
        page.entries.push_back({node.name, id, attributesOf(id, node)});
    }
    page.complete = from + page.entries.size() >= children.size();
    co_return page;
}

Awaitable<NFSReadResult> MemoryFileSource::read(std::string node, std::uint64_t offset, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    ++reads_;
    // The injected error comes before the node lookup, so it is reported even for an unknown node.
    if (readError_) throwSourceError(*readError_);
    const auto& file = existing(node);
    if (file.isDir) throwSourceError(NFSSourceError::isDir);
    const auto size = file.data->size();
    // Both bounds are clamped to the file. With size 10, offset 8 and count 5, the view covers 8
    // to 10 and is marked as reaching the end; offset 20 gives an empty view, also marked so.
    const auto start = std::min<std::uint64_t>(offset, size);
    const auto end = start + std::min<std::uint64_t>(count, size - start);
    co_return NFSReadResult::view(file.data, static_cast<std::size_t>(start),
                                  static_cast<std::size_t>(end - start), end >= size);
}

Awaitable<std::optional<NFSSpace>> MemoryFileSource::space(std::string) {
    std::lock_guard lock(mutex_);
    co_return space_;
}

Awaitable<NFSEntry> MemoryFileSource::create(std::string dir, std::string name, bool exclusive) {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so refused creates appear in the list as well.
    createModes_.push_back(exclusive);
    auto& parent = directory(dir);
    if (const auto child = childNamed(parent, name)) {
        if (exclusive) throwSourceError(NFSSourceError::exists);
        auto& node = nodes_.at(*child);
        if (node.isDir) throwSourceError(NFSSourceError::isDir);
        // A create that is not exclusive empties the existing file and keeps its id.
        writableData(node).clear();
        co_return NFSEntry{name, *child, attributesOf(*child, node)};
    }
    const auto id = insert(dir, name, false, {}, 0);
    co_return NFSEntry{name, id, attributesOf(id, nodes_.at(id))};
}

Awaitable<NFSAttributes> MemoryFileSource::write(std::string node, std::uint64_t offset, Bytes data) {
    std::lock_guard lock(mutex_);
    auto& file = existing(node);
    if (file.isDir) throwSourceError(NFSSourceError::isDir);
    // An end past what the offset and the length can add up to, or past the bound, is refused
    // before anything is resized.
    if (offset > maxFileBytes_.load() || data.size() > maxFileBytes_.load() - offset)
        throwSourceError(NFSSourceError::io);
    auto& contents = writableData(file);
    // A write can lengthen a file but not shorten it: 5 bytes at offset 8 turn 10 bytes into 13,
    // while 3 bytes at offset 2 leave 10.
    if (contents.size() < offset + data.size()) contents.resize(offset + data.size());
    std::ranges::copy(data, contents.begin() + static_cast<std::ptrdiff_t>(offset));
    co_return attributesOf(node, file);
}

Awaitable<void> MemoryFileSource::commit(std::string node) {
    std::lock_guard lock(mutex_);
    // An unknown node is refused first, so it does not use up one of the injected failures. Only
    // commits that pass both checks are counted.
    existing(node);
    if (failingCommits_ > 0) {
        --failingCommits_;
        throwSourceError(commitError_);
    }
    ++commits_;
    co_return;
}

Awaitable<void> MemoryFileSource::released(std::string node) {
    std::lock_guard lock(mutex_);
    // The id is not looked up, so a file that has already been removed can still be recorded.
    releases_.push_back(std::move(node));
    co_return;
}

Awaitable<NFSAttributes> MemoryFileSource::setSize(std::string node, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    auto& file = existing(node);
    if (file.isDir) throwSourceError(NFSSourceError::isDir);
    if (size > maxFileBytes_.load()) throwSourceError(NFSSourceError::io);
    writableData(file).resize(size);
    co_return attributesOf(node, file);
}

Awaitable<NFSEntry> MemoryFileSource::mkdir(std::string dir, std::string name) {
    std::lock_guard lock(mutex_);
    if (childNamed(directory(dir), name)) throwSourceError(NFSSourceError::exists);
    const auto id = insert(dir, name, true, {}, 0);
    co_return NFSEntry{name, id, attributesOf(id, nodes_.at(id))};
}

Awaitable<void> MemoryFileSource::remove(std::string dir, std::string name, bool folder) {
    std::lock_guard lock(mutex_);
    auto& parent = directory(dir);
    const auto child = childNamed(parent, name);
    if (!child) throwSourceError(NFSSourceError::noEntry);
    const auto& node = nodes_.at(*child);
    if (folder && !node.isDir) throwSourceError(NFSSourceError::notDir);
    if (!folder && node.isDir) throwSourceError(NFSSourceError::isDir);
    if (folder && !node.children.empty()) throwSourceError(NFSSourceError::notEmpty);
    // The id has to leave the list as well as the map, because childNamed and list look up every
    // listed id with at(), which throws for a missing one.
    std::erase(parent.children, *child);
    nodes_.erase(*child);
    co_return;
}

Awaitable<void> MemoryFileSource::rename(std::string fromDir, std::string fromName, std::string toDir,
                                         std::string toName) {
    std::lock_guard lock(mutex_);
    auto& from = directory(fromDir);
    const auto child = childNamed(from, fromName);
    if (!child) throwSourceError(NFSSourceError::noEntry);
    auto& to = directory(toDir);
    // Renaming an entry to the name it already has finds the node itself as the target, and the
    // comparison keeps it from being deleted.
    if (const auto existingTarget = childNamed(to, toName); existingTarget && *existingTarget != *child) {
        if (nodes_.at(*existingTarget).isDir) throwSourceError(NFSSourceError::exists);
        std::erase(to.children, *existingTarget);
        // Erasing from a std::map leaves references to other elements valid, so `from` and `to`
        // can still be used below.
        nodes_.erase(*existingTarget);
    }
    // The node moves to the end of the target's list even within one directory: renaming n1 among
    // n1, n2, n3 leaves n2, n3, n1. Its id stays, so the parent links of its own children still
    // hold.
    std::erase(from.children, *child);
    to.children.push_back(*child);
    auto& node = nodes_.at(*child);
    node.parent = toDir;
    node.name = toName;
    co_return;
}

} // namespace velmora::test
