/*
 * Collects writes that may arrive out of order or overlap, and hands the bytes out in file order.
 * `hold` stores them in `ranges_`, keyed by offset and never overlapping; `take` removes the run
 * that starts at `taken_`, advances `taken_`, and leaves a copy of the latest bytes in `sent_`.
 * That copy lets `trim` compare a repeated write with what was already taken, and lets `read` look
 * back. `heldBytes_` and `sentBytes_` must change with each edit of their containers.
 */
#include "FeatureFiles/UploadBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmora {

namespace {

// Saturates instead of wrapping: an offset 2 below the largest value with length 5 gives the
// largest value, so comparisons against the end stay valid.
std::uint64_t endOf(std::uint64_t offset, std::size_t length) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    return offset > largest - length ? largest : offset + length;
}

} // namespace

UploadBuffer::Trimmed UploadBuffer::trim(std::uint64_t offset, ByteView data) const {
    if (offset >= taken_) return {offset, data, false};
    const auto end = endOf(offset, data.size());
    // With `taken_` at 100, 30 bytes at 90 end at 120: the first 10 are compared with the
    // remembered bytes, and the other 20 are returned with key 100. A write wholly below `taken_`
    // leaves no bytes to hold. The returned bytes are a view into `data`.
    const auto below = static_cast<std::size_t>(std::min(end, taken_) - offset);
    Trimmed result;
    result.rewrites = !matchesTaken(offset, data.first(below));
    result.key = taken_;
    result.bytes = data.subspan(below);
    return result;
}

// A byte that is no longer remembered counts as a mismatch, since nothing is left to compare it
// with.
bool UploadBuffer::matchesTaken(std::uint64_t offset, ByteView data) const {
    // Every byte must lie in a remembered range and be the same there.
    std::uint64_t at = offset;
    std::size_t checked = 0;
    while (checked < data.size()) {
        bool found = false;
        for (const auto& [start, bytes] : sent_) {
            if (at < start || at >= start + bytes.size()) continue;
            const auto inRange = static_cast<std::size_t>(at - start);
            const auto length = std::min(bytes.size() - inRange, data.size() - checked);
            if (std::memcmp(bytes.data() + inRange, data.data() + checked, length) != 0) return false;
            // The data may span several remembered pieces, so the search starts over at the new
            // position.
            checked += length;
            at += length;
            found = true;
            break;
        }
        if (!found) return false;
    }
    return true;
}

// Counts how many bytes `hold` would add for the same write. With 10 to 20 held, 10 bytes at 15
// overlap 5 and add 5. No overlap is counted twice, because ranges are disjoint.
std::size_t UploadBuffer::growth(std::uint64_t key, std::size_t length) const {
    const auto end = endOf(key, length);
    std::size_t covered = 0;
    auto it = ranges_.upper_bound(key);
    // The range starting at or before `key` may reach into the write, so the scan begins there.
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
        const auto rangeEnd = it->first + it->second.size();
        const auto from = std::max(it->first, key);
        const auto to = std::min(rangeEnd, end);
        if (to > from) covered += static_cast<std::size_t>(to - from);
    }
    return length - covered;
}

void UploadBuffer::hold(std::uint64_t key, ByteView data) {
    hold(key, Bytes(data.begin(), data.end()));
}

// The newest bytes win where writes overlap. `key` must not lie below `taken_`: `take` looks only
// from there onward, so a lower range would stay held.
void UploadBuffer::hold(std::uint64_t key, Bytes data) {
    // An empty range stored at `key` would overwrite one already starting there, without
    // correcting `heldBytes_`.
    if (data.empty()) return;
    const auto end = endOf(key, data.size());
    // A range that starts before the write and reaches into it keeps its head (and its tail, when
    // it reaches past the write too).
    if (auto it = ranges_.lower_bound(key); it != ranges_.begin()) {
        auto before = std::prev(it);
        auto& bytes = before->second;
        const auto beforeEnd = before->first + bytes.size();
        if (beforeEnd > key) {
            const auto keep = static_cast<std::size_t>(key - before->first);
            std::size_t moved = 0;
            // Writing 40 to 60 into a range of 0 to 100 keeps 0 to 40 and moves 60 to 100 into a
            // range of its own; the 20 bytes between leave the count. The tail must be copied
            // before the resize discards it.
            if (beforeEnd > end) {
                // No other range can start at `end`: this one covers it.
                const auto tailFrom = static_cast<std::size_t>(end - before->first);
                moved = bytes.size() - tailFrom;
                ranges_.emplace(end,
                                Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(tailFrom), bytes.end()));
            }
            heldBytes_ -= bytes.size() - keep - moved;
            bytes.resize(keep);
        }
    }
    // Ranges that start inside the write are replaced; the last may keep a tail beyond it.
    for (auto it = ranges_.lower_bound(key); it != ranges_.end() && it->first < end;) {
        const auto rangeEnd = it->first + it->second.size();
        if (rangeEnd > end) {
            const auto tailFrom = static_cast<std::size_t>(end - it->first);
            Bytes tail(it->second.begin() + static_cast<std::ptrdiff_t>(tailFrom), it->second.end());
            heldBytes_ -= tailFrom;
            it = ranges_.erase(it);
            ranges_.emplace(end, std::move(tail));
            // This range reached past the write, so no later one can start inside it.
            break;
        }
        heldBytes_ -= it->second.size();
        it = ranges_.erase(it);
    }
    heldBytes_ += data.size();
    ranges_[key] = std::move(data);
}

// Returns nothing while there is a gap at `taken_`. `limit` only stops further ranges from being
// joined and never splits one: with a limit of 100, ranges of 80 and 120 bytes come out together
// as 200.
Bytes UploadBuffer::take(std::size_t limit) {
    auto it = ranges_.find(taken_);
    if (it == ranges_.end()) return {};
    Bytes out = std::move(it->second);
    it = ranges_.erase(it);
    while (out.size() < limit && it != ranges_.end() && it->first == taken_ + out.size()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        it = ranges_.erase(it);
    }
    heldBytes_ -= out.size();
    // Must run before `taken_` advances, as it needs the offset where `out` starts.
    remember(taken_, out);
    taken_ += out.size();
    return out;
}

void UploadBuffer::remember(std::uint64_t offset, const Bytes& bytes) {
    if (window_ == 0 || bytes.empty()) return;
    const auto keep = std::min(bytes.size(), window_);
    const auto skip = bytes.size() - keep;
    sent_.emplace_back(offset + skip, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end()));
    sentBytes_ += keep;
    // Whole pieces are dropped, and only while the rest still fill the window. With a window of
    // 100, three pieces of 60 become two, keeping 120 bytes.
    while (!sent_.empty() && sentBytes_ - sent_.front().second.size() >= window_) {
        sentBytes_ -= sent_.front().second.size();
        sent_.pop_front();
    }
}

// Affects held bytes only; `taken_` and `sent_` stay as they are. Cutting 10 to 30 at 25 keeps 15
// bytes.
void UploadBuffer::cut(std::uint64_t size) {
    for (auto it = ranges_.begin(); it != ranges_.end();) {
        const auto rangeEnd = it->first + it->second.size();
        if (it->first >= size) {
            heldBytes_ -= it->second.size();
            it = ranges_.erase(it);
        } else if (rangeEnd > size) {
            const auto keep = static_cast<std::size_t>(size - it->first);
            heldBytes_ -= it->second.size() - keep;
            it->second.resize(keep);
            ++it;
        } else {
            ++it;
        }
    }
}

// Gives nullopt when a taken byte in the request is no longer remembered. An offset at or past
// `size` gives empty bytes instead.
std::optional<Bytes> UploadBuffer::read(std::uint64_t offset, std::size_t count, std::uint64_t size) const {
    const auto start = std::min(offset, size);
    const auto end = std::min(endOf(start, count), size);
    // The zero fill matters: bytes neither taken nor held read as zeros.
    Bytes out(static_cast<std::size_t>(end - start), 0);
    // Copies the part of [from, from + bytes.size()) that lies in the range.
    auto copy = [&](std::uint64_t from, const Bytes& bytes) {
        const auto a = std::max(from, start);
        const auto b = std::min(from + bytes.size(), end);
        if (b <= a) return;
        std::memcpy(out.data() + (a - start), bytes.data() + (a - from), static_cast<std::size_t>(b - a));
    };
    if (start < std::min(end, taken_)) {
        // Every taken byte asked for must still be remembered.
        std::uint64_t covered = start;
        for (const auto& [from, bytes] : sent_) {
            copy(from, bytes);
            // Works in one pass because `sent_` is in offset order.
            if (from <= covered && from + bytes.size() > covered) covered = from + bytes.size();
        }
        if (covered < std::min(end, taken_)) return std::nullopt;
    }
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it)
        copy(it->first, it->second);
    return out;
}

// Adjacent ranges are not merged, so this walks them. With `taken_` at 100 and ranges 100 to 150,
// 150 to 170 and 200 to 210, it gives 170.
std::uint64_t UploadBuffer::frontier() const {
    auto at = taken_;
    for (auto it = ranges_.find(at); it != ranges_.end() && it->first == at; ++it)
        at += it->second.size();
    return at;
}

std::optional<std::uint64_t> UploadBuffer::firstHeld() const {
    if (ranges_.empty()) return std::nullopt;
    return ranges_.begin()->first;
}

// The last range also ends furthest, as ranges do not overlap. With nothing held the result is 0,
// whatever `taken_` is.
std::uint64_t UploadBuffer::end() const {
    if (ranges_.empty()) return 0;
    const auto& [start, bytes] = *ranges_.rbegin();
    return start + bytes.size();
}

} // namespace velmora
