#pragma once

// Building RPC calls and expected replies by hand, and a file source that forwards to the in-memory
// one while recording what the server asked of it, for the NFS server's tests.

#include "Support/MemoryFileSource.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraNFS/XDR.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

/// Bytes built item by item, read like the XDR they stand for.
class Wire {
public:
    Wire& u32(std::uint32_t v) {
        w_.u32(v);
        return *this;
    }
    Wire& u64(std::uint64_t v) {
        w_.u64(v);
        return *this;
    }
    Wire& opaque(ByteView b) {
        w_.opaque(b);
        return *this;
    }
    Wire& fixed(ByteView b) {
        w_.fixed(b);
        return *this;
    }
    Wire& string(std::string_view s) {
        w_.string(s);
        return *this;
    }
    Wire& bytes(ByteView b) {
        w_.append(b);
        return *this;
    }
    Bytes data() const { return w_.data(); }
    operator Bytes() const { return w_.data(); }

private:
    XDRWriter w_;
};

struct Credential {
    std::uint32_t flavor = 0;
    Bytes body;
};

inline Credential authSys(std::uint32_t uid, std::string machine = "host") {
    return {1, Wire().u32(0).string(machine).u32(uid).u32(uid).u32(0)};
}

inline Credential authNone() {
    return {0, {}};
}

/// An RPC call message.
inline Bytes rpcCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t proc,
                     const Bytes& args, const Credential& cred, std::uint32_t rpcVersion = 2) {
    return Wire()
        .u32(xid)
        .u32(0)
        .u32(rpcVersion)
        .u32(program)
        .u32(version)
        .u32(proc)
        .u32(cred.flavor)
        .opaque(cred.body)
        .u32(0)
        .u32(0)
        .bytes(args);
}

/// The start of an accepted, successful reply: xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS.
inline Wire acceptedReply(std::uint32_t xid) {
    return Wire().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(0);
}

/// An fattr3 as the standard lays it out.
struct Fattr {
    bool dir = false;
    std::uint32_t mode = 0644;
    std::uint32_t uid = 1000;
    std::uint32_t gid = 1000;
    std::uint64_t size = 0;
    std::uint64_t fileid = 0;
    std::uint32_t mtime = 0;
};

inline Bytes fattr3(const Fattr& a) {
    Wire w;
    w.u32(a.dir ? 2 : 1).u32(a.mode).u32(a.dir ? 2 : 1).u32(a.uid).u32(a.gid).u64(a.size).u64(a.size);
    w.u32(0).u32(0).u64(0x56454C4D).u64(a.fileid);
    for (int i = 0; i < 3; ++i)
        w.u32(a.mtime).u32(0);
    return w;
}

/// Gives the same bytes every time: a predictable write verifier.
class FixedRandom final : public RandomSource {
public:
    explicit FixedRandom(std::uint8_t seed) : seed_(seed) {}
    Bytes bytes(std::size_t count) override {
        Bytes out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint8_t>(seed_ + i);
        return out;
    }
    double unit() override { return 0.5; }

private:
    std::uint8_t seed_;
};

/// The in-memory source, recording the counts the server asks for, with a few extra nodes whose
/// ids are too long for a file handle.
class ProbeSource final : public NFSWritableSource {
public:
    std::shared_ptr<MemoryFileSource> inner = std::make_shared<MemoryFileSource>();

    /// A 49-byte node id: one byte too many for a handle.
    static std::string longNode() { return std::string(49, 'x'); }
    /// `lookup` of "long" in the root and the root's listing show a file with the long node id;
    /// `create` and `mkdir` give the long id to what they make.
    bool longNodes = false;

    std::optional<std::uint32_t> lastReadCount() const {
        std::lock_guard lock(mutex_);
        return lastReadCount_;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listCalls() const {
        std::lock_guard lock(mutex_);
        return listCalls_;
    }
    std::vector<std::uint64_t> sizesSet() const {
        std::lock_guard lock(mutex_);
        return sizesSet_;
    }
    std::vector<std::string> removed() const {
        std::lock_guard lock(mutex_);
        return removed_;
    }

    Awaitable<NFSAttributes> attributes(std::string node) override {
        if (node == longNode()) co_return longAttributes();
        co_return co_await inner->attributes(std::move(node));
    }
    Awaitable<std::string> parent(std::string node) override { return inner->parent(std::move(node)); }
    Awaitable<NFSEntry> lookup(std::string dir, std::string name) override {
        if (longNodes && dir.empty() && name == "long")
            co_return NFSEntry{"long", longNode(), longAttributes()};
        co_return co_await inner->lookup(std::move(dir), std::move(name));
    }
    Awaitable<NFSListPage> list(std::string dir, std::uint64_t from, std::uint64_t atLeast) override {
        {
            std::lock_guard lock(mutex_);
            listCalls_.emplace_back(from, atLeast);
        }
        const bool root = dir.empty();
        auto page = co_await inner->list(std::move(dir), from, atLeast);
        if (longNodes && root && page.complete)
            page.entries.push_back({"long", longNode(), longAttributes()});
        co_return page;
    }
    Awaitable<NFSReadResult> read(std::string node, std::uint64_t offset, std::uint32_t count) override {
        {
            std::lock_guard lock(mutex_);
            lastReadCount_ = count;
        }
        return inner->read(std::move(node), offset, count);
    }
    Awaitable<std::optional<NFSSpace>> space(std::string node) override {
        return inner->space(std::move(node));
    }
    Awaitable<NFSEntry> create(std::string dir, std::string name, bool exclusive) override {
        auto entry = co_await inner->create(std::move(dir), std::move(name), exclusive);
        if (longNodes) entry.node = longNode();
        co_return entry;
    }
    Awaitable<NFSAttributes> write(std::string node, std::uint64_t offset, Bytes data) override {
        return inner->write(std::move(node), offset, std::move(data));
    }
    Awaitable<void> commit(std::string node) override { return inner->commit(std::move(node)); }
    Awaitable<NFSAttributes> setSize(std::string node, std::uint64_t size) override {
        {
            std::lock_guard lock(mutex_);
            sizesSet_.push_back(size);
        }
        return inner->setSize(std::move(node), size);
    }
    Awaitable<NFSEntry> mkdir(std::string dir, std::string name) override {
        auto entry = co_await inner->mkdir(std::move(dir), std::move(name));
        if (longNodes) entry.node = longNode();
        co_return entry;
    }
    Awaitable<void> remove(std::string dir, std::string name, bool folder) override {
        {
            std::lock_guard lock(mutex_);
            removed_.push_back(name);
        }
        return inner->remove(std::move(dir), std::move(name), folder);
    }
    Awaitable<void> rename(std::string fromDir, std::string fromName, std::string toDir,
                           std::string toName) override {
        return inner->rename(std::move(fromDir), std::move(fromName), std::move(toDir), std::move(toName));
    }
    bool canWrite() const override { return inner->canWrite(); }

private:
    static NFSAttributes longAttributes() { return {false, 3, 0, 77}; }

    mutable std::mutex mutex_;
    std::optional<std::uint32_t> lastReadCount_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listCalls_;
    std::vector<std::uint64_t> sizesSet_;
    std::vector<std::string> removed_;
};

} // namespace velmora::test
