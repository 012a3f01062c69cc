#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora {

/// Keeps a walk through a phone folder's pages finite whatever the phone answers: the phone hands
/// out the token of each next page, and a phone that keeps promising more (the same token again, a
/// token it gave before, empty page after empty page with a token, or simply no end) must not make
/// the computer ask forever. A page may come back empty and still promise more (the phone may leave
/// out everything it found in one stretch of the folder); only a run of such pages ends the walk.
/// Tokens are remembered by their hash, not their bytes, so a phone that hands out huge tokens does
/// not make the walk hold them all; a collision can only end a walk early, as a repeat would.
/// Plain value; its owner serialises the calls.
class FolderPaging {
public:
    /// The most pages one walk takes (5,000,000 items at 500 a page).
    static constexpr std::size_t maxPages = 10'000;
    /// The most pages in a row that bring no items and promise more.
    static constexpr std::size_t maxEmptyPages = 16;

    /// Whether the walk may go on to `next` after a page of `items` items asked for with `token`:
    /// true when `next` is empty (the last page) or a new token; false when the page promises more
    /// but repeats a token of this walk, is the `maxEmptyPages`th empty page in a row, or would pass
    /// the page limit.
    bool accept(const std::string& token, const std::string& next, std::size_t items) {
        ++pages_;
        emptyInARow_ = items == 0 ? emptyInARow_ + 1 : 0;
        if (next.empty()) return true;
        if (next == token || pages_ >= maxPages || emptyInARow_ >= maxEmptyPages) return false;
        const std::hash<std::string_view> hash;
        seen_.insert(hash(token));
        return seen_.insert(hash(next)).second;
    }

    std::size_t pages() const { return pages_; }

private:
    std::size_t pages_ = 0;
    std::size_t emptyInARow_ = 0;
    std::unordered_set<std::size_t> seen_;
};

} // namespace velmora
