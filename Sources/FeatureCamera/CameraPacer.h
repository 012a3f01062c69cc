#pragma once

#include "FeatureCamera/CameraPlaceholder.h"

#include <cstdint>
#include <utility>
#include <variant>

namespace velmora {

/// What a paced camera output shows at one tick: the newest picture for the first time, the same
/// picture again, or a placeholder with its reason. Compared by case and payload when the picture
/// type can be compared.
template <class Picture>
struct PacerOutput {
    struct Frame {
        Picture picture;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    struct Repeated {
        Picture picture;
        friend bool operator==(const Repeated&, const Repeated&) = default;
    };
    struct Placeholder {
        CameraPlaceholder reason;
        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };

    static PacerOutput frame(Picture picture) { return {Frame{std::move(picture)}}; }
    static PacerOutput repeated(Picture picture) { return {Repeated{std::move(picture)}}; }
    static PacerOutput placeholder(CameraPlaceholder reason) { return {Placeholder{reason}}; }

    std::variant<Frame, Repeated, Placeholder> value;

    friend bool operator==(const PacerOutput&, const PacerOutput&) = default;
};

/// Decides what a camera output that runs at its own fixed rate shows at each of its ticks, whatever
/// the phone sends: only the newest picture is kept (no queue); it goes out once as `frame`, then as
/// `repeated` until a newer one arrives or it is older than `staleAfter`, when the placeholder of
/// `reason` is shown instead. Times are readings of one monotonic clock in the owner's unit;
/// differences wrap modulo 2^64, so a picture stamped later than `now` counts as stale. A plain value
/// with no locking; its owner serialises the calls. `Picture` is default-constructible and copyable
/// (a shared reference to a picture, typically).
template <class Picture>
class CameraPacer {
public:
    explicit CameraPacer(std::uint64_t staleAfter) : staleAfter_(staleAfter) {}

    /// What the next placeholder says; the owner may change it at any time.
    CameraPlaceholder reason = CameraPlaceholder::notConnected;

    std::uint64_t staleAfter() const { return staleAfter_; }

    /// Makes `picture` the newest, replacing an older one that may never have been shown.
    void push(Picture picture, std::uint64_t at) {
        newest_ = std::move(picture);
        newestAt_ = at;
        hasNewest_ = true;
        shown_ = false;
    }

    /// What to show now.
    PacerOutput<Picture> next(std::uint64_t now) {
        if (!hasNewest_ || now - newestAt_ > staleAfter_) return PacerOutput<Picture>::placeholder(reason);
        const bool first = !shown_;
        shown_ = true;
        return first ? PacerOutput<Picture>::frame(newest_) : PacerOutput<Picture>::repeated(newest_);
    }

private:
    std::uint64_t staleAfter_;
    // The newest picture and when it was pushed. (A plain member and a flag rather than an optional:
    // GCC 12 reports the optional's payload as maybe uninitialized once the pacer is inlined.)
    Picture newest_{};
    std::uint64_t newestAt_ = 0;
    bool hasNewest_ = false;
    bool shown_ = true;
};

} // namespace velmora
