#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace velmora {

/// The bytes of a file being written that have not gone into its upload's stream yet, and the
/// stream's position. The phone receives one stream per file, front to back; writes arrive in any
/// order and may overlap. Bytes at or beyond the stream position are held as ranges that never
/// overlap (a later write replaces the held bytes it covers, newest bytes win); the stream takes the
/// held bytes that start exactly at its position. The last bytes taken are remembered for a while,
/// so a write of bytes already taken can be told harmless (the same bytes again) or not.
///
/// A plain value; its owner serialises the calls.
class UploadBuffer {
public:
    /// `sentWindow`: at least how many of the last bytes taken are remembered.
    explicit UploadBuffer(std::size_t sentWindow = 1u << 20) : window_(sentWindow) {}

    /// What remains of a write once the part below the stream position is cut off: the bytes to
    /// hold and where they start. `rewrites` when the part below the position changes bytes already
    /// taken, or covers bytes no longer remembered.
    struct Trimmed {
        std::uint64_t key = 0;
        ByteView bytes;
        bool rewrites = false;
    };
    Trimmed trim(std::uint64_t offset, ByteView data) const;

    /// How many bytes of [key, key + length) no held range covers yet: by how much holding such a
    /// write would grow the buffer.
    std::size_t growth(std::uint64_t key, std::size_t length) const;

    /// Holds `data` at `key` (at or beyond the stream position), replacing the held bytes it covers.
    void hold(std::uint64_t key, ByteView data);
    /// The same, taking the bytes over instead of copying them.
    void hold(std::uint64_t key, Bytes data);

    /// Takes the held bytes that start at the stream position and follow on without a gap: the
    /// whole first range, then further ranges while the total is below `limit`. The position moves
    /// past them. Empty when nothing is held at the position.
    Bytes take(std::size_t limit);

    /// Drops every held byte at or beyond `size`.
    void cut(std::uint64_t size);

    /// The file's bytes in [offset, offset + count), cut at `size` (the file's length): those already
    /// taken from the remembered last bytes, those beyond from the held ranges, and bytes never
    /// written as zeros. Nothing when part of the range was taken and is no longer remembered.
    std::optional<Bytes> read(std::uint64_t offset, std::size_t count, std::uint64_t size) const;

    /// The stream position: bytes taken so far.
    std::uint64_t taken() const { return taken_; }
    /// The end of the run of held bytes that starts at the stream position (the position itself
    /// when nothing is held there).
    std::uint64_t frontier() const;
    /// Whether bytes are held at the stream position.
    bool readyAtStream() const { return ranges_.contains(taken_); }
    /// Where the first held range starts, if any.
    std::optional<std::uint64_t> firstHeld() const;
    /// Whether a held range starts beyond `key`.
    bool holdsBeyond(std::uint64_t key) const { return ranges_.upper_bound(key) != ranges_.end(); }
    /// The end of the last held range (0 when nothing is held).
    std::uint64_t end() const;
    std::size_t heldBytes() const { return heldBytes_; }
    std::size_t heldRanges() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }

private:
    bool matchesTaken(std::uint64_t offset, ByteView data) const;
    void remember(std::uint64_t offset, const Bytes& bytes);

    const std::size_t window_;
    std::map<std::uint64_t, Bytes> ranges_; // start -> bytes; never overlapping, all at or beyond taken_
    std::size_t heldBytes_ = 0;
    std::uint64_t taken_ = 0;
    std::deque<std::pair<std::uint64_t, Bytes>> sent_; // the last bytes taken, oldest first
    std::size_t sentBytes_ = 0;
};

} // namespace velmora
