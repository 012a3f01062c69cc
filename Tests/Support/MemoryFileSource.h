#pragma once

// A writable file source over an in-memory tree, for serving through the FUSE volume in tests and
// benchmarks. Node ids are "" for the root and "n1", "n2", … in creation order; a directory lists
// its entries in creation order. Thread-safe (one mutex, never held across a suspension).
//
// Faults can be injected: the source can refuse changes (canWrite false), fail commits, fail reads
// with a given error, and list names the kernel cannot take.

#include "FeatureFiles/NFSFileSource.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class MemoryFileSource final : public NFSWritableSource {
public:
    MemoryFileSource();

    // --- Building the tree (from any thread) ---------------------------------------------------------

    /// Adds a directory or a file under `dir` and gives its node id.
    std::string addDirectory(const std::string& dir, const std::string& name);
    std::string addFile(const std::string& dir, const std::string& name, Bytes contents,
                        std::uint32_t mtime = 0);
    /// The node of a path of names below the root ("a/b.txt"), or nothing.
    std::optional<std::string> find(const std::string& path) const;
    /// A file's contents, or nothing for an unknown node or a directory.
    std::optional<Bytes> contents(const std::string& node) const;
    void setSpace(std::optional<NFSSpace> space);

    // --- Faults and observation ------------------------------------------------------------------

    void setWritable(bool writable) { writable_.store(writable); }
    /// Writes and sizes that would make a file longer than `bytes` fail with `io`, as a real
    /// source's bound does (none by default, beyond what an offset and a length can add up to).
    void setMaxFileBytes(std::uint64_t bytes) { maxFileBytes_.store(bytes); }
    /// The next `count` commits fail with `error`.
    void failCommits(int count, NFSSourceError error = NFSSourceError::io);
    /// Every read fails with `error` while set.
    void failReads(std::optional<NFSSourceError> error);
    std::size_t commits() const;
    std::size_t reads() const;
    std::size_t lists() const;
    /// The arguments of every create, in order (true for exclusive).
    std::vector<bool> createModes() const;
    /// The nodes the server said were closed by their last writer (`released`), in order.
    std::vector<std::string> releases() const;

    // --- NFSFileSource / NFSWritableSource -------------------------------------------------------

    Awaitable<NFSAttributes> attributes(std::string node) override;
    Awaitable<std::string> parent(std::string node) override;
    Awaitable<NFSEntry> lookup(std::string dir, std::string name) override;
    Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) override;
    Awaitable<NFSReadResult> read(std::string node, std::uint64_t offset, std::uint32_t count) override;
    Awaitable<std::optional<NFSSpace>> space(std::string node) override;
    Awaitable<NFSEntry> create(std::string dir, std::string name, bool exclusive) override;
    Awaitable<NFSAttributes> write(std::string node, std::uint64_t offset, Bytes data) override;
    Awaitable<void> commit(std::string node) override;
    Awaitable<void> released(std::string node) override;
    Awaitable<NFSAttributes> setSize(std::string node, std::uint64_t size) override;
    Awaitable<NFSEntry> mkdir(std::string dir, std::string name) override;
    Awaitable<void> remove(std::string dir, std::string name, bool folder) override;
    Awaitable<void> rename(std::string fromDir, std::string fromName, std::string toDir,
                           std::string toName) override;
    bool canWrite() const override { return writable_.load(); }

private:
    struct Node {
        bool isDir = false;
        std::string parent;
        std::string name;
        // Shared with reads in flight (they view it rather than copy); a change copies it first.
        std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
        std::uint32_t mtime = 0;
        std::vector<std::string> children; // in creation order
    };

    NFSAttributes attributesOf(const std::string& id, const Node& node) const;
    static Bytes& writableData(Node& node);
    Node& existing(const std::string& id);
    Node& directory(const std::string& id);
    std::optional<std::string> childNamed(const Node& dir, const std::string& name) const;
    std::string insert(const std::string& dir, const std::string& name, bool isDir, Bytes data,
                       std::uint32_t mtime);

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::uint64_t next_ = 1;
    std::optional<NFSSpace> space_;
    int failingCommits_ = 0;
    NFSSourceError commitError_ = NFSSourceError::io;
    std::optional<NFSSourceError> readError_;
    std::size_t commits_ = 0;
    std::size_t reads_ = 0;
    std::size_t lists_ = 0;
    std::vector<bool> createModes_;
    std::vector<std::string> releases_;
    std::atomic<bool> writable_{true};
    std::atomic<std::uint64_t> maxFileBytes_{std::numeric_limits<std::uint64_t>::max()};
};

} // namespace velmora::test
