#include "VelmoraCrypto/ReplayWindow.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

ReplayWindow::ReplayWindow(std::int64_t size) : size_(static_cast<std::uint64_t>(size)) {
    if (size <= 0 || size % 64 != 0)
        throw std::invalid_argument("replay window size must be a positive multiple of 64");
    bits_.assign(size_ / 64, 0);
}

bool ReplayWindow::check(std::uint64_t counter) const {
    if (counter == 0) return false;
    if (counter > highest_) return true;
    if (highest_ - counter >= size_) return false;
    const std::uint64_t position = counter % size_;
    return (bits_[position / 64] & (std::uint64_t{1} << (position % 64))) == 0;
}

// Clears the bits of `count` consecutive counters starting at `first`, a word at a time. The size is
// a multiple of 64, so a run never crosses the end of the bitmap inside a word.
void ReplayWindow::clearRange(std::uint64_t first, std::uint64_t count) {
    std::uint64_t position = first % size_;
    while (count > 0) {
        const std::uint64_t bit = position % 64;
        const std::uint64_t run = std::min<std::uint64_t>(64 - bit, count);
        const std::uint64_t mask = run == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << run) - 1) << bit;
        bits_[position / 64] &= ~mask;
        count -= run;
        position = (position + run) % size_;
    }
}

void ReplayWindow::commit(std::uint64_t counter) {
    if (counter > highest_) {
        const std::uint64_t jump = counter - highest_;
        if (jump >= size_)
            std::fill(bits_.begin(), bits_.end(), 0);
        else
            clearRange(highest_ + 1, jump - 1);
        highest_ = counter;
    }
    const std::uint64_t position = counter % size_;
    bits_[position / 64] |= std::uint64_t{1} << (position % 64);
}

} // namespace velmora
