/*
 * Checks how a feature mounts a folder, keeps at most one mount and takes it down, with a counting
 * factory in place of real mounts. The rig starts each operation on a test harness and runs it
 * until it is done. The factory's counters then show what was really mounted and unmounted. In the
 * last test the factory is held inside a mount, so that a stop can overtake it.
 */
#include "FeatureFiles/FilesMacFeature.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;

namespace {

/// A folder factory that counts its mounts and unmounts; it can be held inside a mount, or fail.
struct Folders {
    // The counters and flags are atomic because the factory can run on a pool thread while the
    // test reads them.
    std::atomic<int> mounts = 0;
    std::atomic<int> unmounts = 0;
    std::atomic<bool> entered = false;
    std::atomic<bool> fail = false;
    // Starts out ready, so mounts pass straight through. A test that wants to hold one has to put
    // in its own future before the mount begins.
    std::shared_future<void> hold = [] {
        std::promise<void> ready;
        ready.set_value();
        return ready.get_future().share();
    }();

    // Points back to the counters without owning them, so they have to outlive each mount.
    struct Mount final : FolderMount {
        Folders* folders;
        explicit Mount(Folders* f) : folders(f) {}
        void unmount() override { ++folders->unmounts; }
    };

    FolderMountFactory factory() {
        return [this](std::shared_ptr<NFSFileSource>, std::filesystem::path) -> std::unique_ptr<FolderMount> {
            // Set before the wait, so a test can tell that the mount is under way. A refused mount
            // throws before it is counted.
            entered = true;
            hold.wait();
            if (fail) throw std::runtime_error("mount refused");
            ++mounts;
            return std::make_unique<Mount>(this);
        };
    }
};

struct FilesRig {
    AsyncHarness h;
    Folders folders;
    // The sleeper and clock are shared pointers that own nothing and merely point at the harness's
    // clock. The harness and the folders are declared earlier and so outlive the feature.
    std::shared_ptr<FilesMacFeature> feature = FilesMacFeature::create(
        h.executor,
        {.manager = nullptr,
         .mountFolder = folders.factory(),
         // A stand-in source: the factory above never reads it.
         .makeSource = [](std::shared_ptr<SessionManager>) { return std::shared_ptr<NFSFileSource>(); },
         .sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<Sleeper>{}, &h.clock),
         .clock = std::shared_ptr<DeviceClock>(std::shared_ptr<DeviceClock>{}, &h.clock),
         .pool = h.pool,
         .log = RedactingLogger(nullptr, "test").child("files")});

    template <class Body>
    auto now(Body body) {
        auto outcome = h.start(std::move(body));
        h.run();
        EXPECT_TRUE(outcome->done);
        return outcome;
    }
    // A mount that throws leaves no value and counts as false here.
    bool mount() {
        auto outcome = now([this] { return feature->mount("/phone"); });
        return outcome->value.value_or(false);
    }
    bool mounted() {
        return *now([this] { return feature->isMounted(); })->value;
    }
};

} // namespace

TEST(FilesMacFeature, MountsOnceAndStopUnmountsForGood) {
    FilesRig rig;
    EXPECT_TRUE(rig.mount());
    EXPECT_TRUE(rig.mount()); // the first mount stays where it is
    EXPECT_EQ(rig.folders.mounts, 1);
    EXPECT_TRUE(rig.mounted());

    rig.now([&] { return rig.feature->unmount(); });
    EXPECT_EQ(rig.folders.unmounts, 1);
    EXPECT_FALSE(rig.mounted());
    // An unmount isn't final: the folder can be mounted again, which makes the second mount. Only
    // a stop ends this.
    EXPECT_TRUE(rig.mount());

    rig.now([&] { return rig.feature->stop(); });
    EXPECT_EQ(rig.folders.unmounts, 2);
    // Stopped: no mount is made any more, and stopping again changes nothing.
    EXPECT_FALSE(rig.mount());
    rig.now([&] { return rig.feature->close(); });
    EXPECT_EQ(rig.folders.mounts, 2);
    EXPECT_EQ(rig.folders.unmounts, 2);
}

TEST(FilesMacFeature, AFailedMountKeepsNothing) {
    FilesRig rig;
    rig.folders.fail = true;
    auto outcome = rig.now([&] { return rig.feature->mount("/phone"); });
    EXPECT_TRUE(outcome->error);
    EXPECT_FALSE(rig.mounted());
}

TEST(FilesMacFeature, AMountMadeWhileTheFeatureStopsIsTakenDownAgain) {
    FilesRig rig;
    std::promise<void> release;
    // Stays unready until the promise is kept, which holds the factory on its thread.
    rig.folders.hold = release.get_future().share();
    auto mounting = rig.h.start([&] { return rig.feature->mount("/phone"); });
    ASSERT_TRUE(rig.h.pumpUntil([&] { return rig.folders.entered.load(); }));
    auto stopping = rig.h.start([&] { return rig.feature->stop(); });
    // The stop finishes without waiting for the held mount, so it finds nothing to unmount.
    ASSERT_TRUE(rig.h.pumpUntil([&] { return stopping->done; }));
    release.set_value();
    rig.h.run();
    ASSERT_TRUE(mounting->done);
    // The late mount is made, then undone because the feature has stopped: one mount, one unmount,
    // and the caller gets false rather than an error.
    EXPECT_EQ(mounting->value, std::optional<bool>(false));
    EXPECT_EQ(rig.folders.mounts, 1);
    EXPECT_EQ(rig.folders.unmounts, 1);
    EXPECT_FALSE(rig.mounted());
}
