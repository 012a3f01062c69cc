#pragma once

// A seeded model of a lossy network between the simulated phone and the desktop: random and bursty
// loss, reordering, duplication, and delay with jitter. It decides, for each datagram sent at a
// given time, when its copies arrive; `ImpairedQueue` holds datagrams until then. Both are plain,
// single-threaded code driven by whatever clock the test uses: the manual clock for unit tests, the
// steady clock (through a relay) for end-to-end runs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace velmora::test {

struct ImpairmentProfile {
    /// Independent loss: each datagram is lost with this probability.
    double randomLoss = 0;
    /// Bursty loss (Gilbert-Elliott): the chance to enter the bad state per datagram, to leave it,
    /// and the loss rate while in it.
    double burstEnter = 0;
    double burstLeave = 1;
    double burstLoss = 1;
    /// Fixed one-way delay and uniform jitter added to it (0 … jitter).
    std::chrono::nanoseconds delay{0};
    std::chrono::nanoseconds jitter{0};
    /// Chance that a datagram is held back by `reorderDelay` on top of its delay, so later ones
    /// overtake it.
    double reorder = 0;
    std::chrono::nanoseconds reorderDelay{std::chrono::milliseconds(5)};
    /// Chance that a datagram arrives twice (the copy `duplicateGap` after the first).
    double duplicate = 0;
    std::chrono::nanoseconds duplicateGap{std::chrono::microseconds(100)};

    static ImpairmentProfile clean() { return {}; }
    static ImpairmentProfile lossy(double rate) {
        ImpairmentProfile p;
        p.randomLoss = rate;
        return p;
    }
    /// Bursts of about `meanBurst` datagrams entered so that about `share` of all datagrams fall in one.
    static ImpairmentProfile bursty(double share, double meanBurst) {
        ImpairmentProfile p;
        p.burstLeave = 1.0 / std::max(meanBurst, 1.0);
        p.burstEnter = share * p.burstLeave / std::max(1.0 - share, 1e-9);
        p.burstLoss = 1;
        return p;
    }
};

struct ImpairmentStats {
    std::uint64_t offered = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t duplicated = 0;
};

class NetworkImpairment {
public:
    using Nanoseconds = std::chrono::nanoseconds;

    explicit NetworkImpairment(ImpairmentProfile profile = {}, std::uint64_t seed = 1)
        : profile_(profile), random_(seed) {}

    /// The arrival times of the copies of one datagram sent at `sentAt`: none when it is lost, two
    /// when it is duplicated.
    std::vector<Nanoseconds> arrivals(Nanoseconds sentAt) {
        ++stats_.offered;
        if (inBurst_) {
            if (chance(profile_.burstLeave)) inBurst_ = false;
        } else if (chance(profile_.burstEnter)) {
            inBurst_ = true;
        }
        const bool lost = chance(profile_.randomLoss) || (inBurst_ && chance(profile_.burstLoss));
        if (lost) {
            ++stats_.lost;
            return {};
        }
        auto at = sentAt + profile_.delay;
        if (profile_.jitter.count() > 0) {
            std::uniform_int_distribution<std::int64_t> spread(0, profile_.jitter.count());
            at += Nanoseconds(spread(random_));
        }
        if (chance(profile_.reorder)) {
            ++stats_.reordered;
            at += profile_.reorderDelay;
        }
        std::vector<Nanoseconds> result{at};
        if (chance(profile_.duplicate)) {
            ++stats_.duplicated;
            result.push_back(at + profile_.duplicateGap);
        }
        return result;
    }

    const ImpairmentStats& stats() const { return stats_; }
    const ImpairmentProfile& profile() const { return profile_; }

private:
    bool chance(double p) {
        if (p <= 0) return false;
        if (p >= 1) return true;
        return std::uniform_real_distribution<double>(0, 1)(random_) < p;
    }

    ImpairmentProfile profile_;
    std::mt19937_64 random_;
    bool inBurst_ = false;
    ImpairmentStats stats_;
};

/// Datagrams in flight through a `NetworkImpairment`: `send` schedules the copies, `due(now)` hands
/// over, in arrival order, every copy that has arrived by `now`. Copies arriving at the same moment
/// keep their sending order.
template <class Datagram>
class ImpairedQueue {
public:
    using Nanoseconds = std::chrono::nanoseconds;

    explicit ImpairedQueue(ImpairmentProfile profile = {}, std::uint64_t seed = 1) : model_(profile, seed) {}

    void send(Datagram datagram, Nanoseconds sentAt) {
        auto times = model_.arrivals(sentAt);
        for (std::size_t i = 0; i < times.size(); ++i) {
            InFlight entry{times[i], next_++, i + 1 == times.size() ? std::move(datagram) : datagram};
            auto position = std::upper_bound(inFlight_.begin(), inFlight_.end(), entry, earlier);
            inFlight_.insert(position, std::move(entry));
        }
    }

    std::vector<Datagram> due(Nanoseconds now) {
        std::vector<Datagram> out;
        std::size_t n = 0;
        while (n < inFlight_.size() && inFlight_[n].arrival <= now)
            ++n;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(std::move(inFlight_[i].datagram));
        inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    /// When the next copy arrives, if any is in flight.
    std::optional<Nanoseconds> nextArrival() const {
        if (inFlight_.empty()) return std::nullopt;
        return inFlight_.front().arrival;
    }

    std::size_t inFlight() const { return inFlight_.size(); }
    const ImpairmentStats& stats() const { return model_.stats(); }

private:
    struct InFlight {
        Nanoseconds arrival;
        std::uint64_t order;
        Datagram datagram;
    };
    static bool earlier(const InFlight& a, const InFlight& b) {
        return a.arrival != b.arrival ? a.arrival < b.arrival : a.order < b.order;
    }

    NetworkImpairment model_;
    std::uint64_t next_ = 0;
    std::vector<InFlight> inFlight_;
};

} // namespace velmora::test
