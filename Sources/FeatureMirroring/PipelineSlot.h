#pragma once

// The small objects a video feature shares between its actor and the realtime link's queue, each
// guarded by a mutex of its own that is never held while calling out (and never two at once).

#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/RealtimeLink.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

/// The current pipeline and link as the link's queue sees them. `run` names the run they belong to
/// (0: none), so that a pipeline built for a run that has ended meanwhile is never installed.
class PipelineSlot {
public:
    std::shared_ptr<MirrorPipeline> pipeline() const {
        std::lock_guard lock(lock_);
        return pipeline_;
    }
    std::shared_ptr<RealtimeLink> link() const {
        std::lock_guard lock(lock_);
        return link_;
    }
    void open(std::uint64_t run, std::shared_ptr<RealtimeLink> link) {
        std::lock_guard lock(lock_);
        run_ = run;
        link_ = std::move(link);
    }
    /// Installs the pipeline only while `run` is still the slot's run; false otherwise.
    bool install(std::uint64_t run, std::shared_ptr<MirrorPipeline> pipeline) {
        std::lock_guard lock(lock_);
        if (run_ == 0 || run_ != run) return false;
        pipeline_ = std::move(pipeline);
        return true;
    }
    /// Ends the run: forgets the link and gives the pipeline back (to be shut down by the caller).
    std::shared_ptr<MirrorPipeline> close() {
        std::lock_guard lock(lock_);
        run_ = 0;
        link_.reset();
        return std::exchange(pipeline_, nullptr);
    }

private:
    mutable std::mutex lock_;
    std::uint64_t run_ = 0;
    std::shared_ptr<MirrorPipeline> pipeline_;
    std::shared_ptr<RealtimeLink> link_;
};

/// The datagrams that arrive before a run's pipeline exists, newest kept: at most 1,024, the oldest
/// dropped (and the loss remembered) when full.
class EarlyPackets {
public:
    static constexpr std::size_t limit = 1'024;

    struct Taken {
        std::vector<std::pair<RtType, Bytes>> items;
        bool overflowed = false;
    };

    void add(RtType type, ByteView payload) {
        std::lock_guard lock(lock_);
        if (items_.size() >= limit) {
            items_.pop_front();
            overflowed_ = true;
        }
        items_.emplace_back(type, Bytes(payload.begin(), payload.end()));
    }
    /// Everything in arrival order, and whether some were dropped; leaves the buffer empty.
    Taken takeAll() {
        std::lock_guard lock(lock_);
        Taken taken{{std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end())},
                    overflowed_};
        items_.clear();
        overflowed_ = false;
        return taken;
    }

private:
    std::mutex lock_;
    std::deque<std::pair<RtType, Bytes>> items_;
    bool overflowed_ = false;
};

/// The remote-control path's use of the mirroring link: input acknowledgements in, input batches
/// out. The handler stays across runs; the link is the current run's.
class SideChannel {
public:
    using Handler = std::function<void(RtType type, ByteView payload)>;

    void setHandler(Handler handler) {
        auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
        std::lock_guard lock(lock_);
        handler_ = std::move(shared);
    }
    std::shared_ptr<const Handler> handler() const {
        std::lock_guard lock(lock_);
        return handler_;
    }
    void setLink(std::shared_ptr<RealtimeLink> link) {
        std::lock_guard lock(lock_);
        link_ = std::move(link);
    }
    std::shared_ptr<RealtimeLink> link() const {
        std::lock_guard lock(lock_);
        return link_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<RealtimeLink> link_;
};

} // namespace velmora
