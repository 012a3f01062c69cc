// The newest-frame mailbox between a producer and a consumer thread: every frame is either taken
// once or counted as replaced, and what the consumer takes only ever gets newer.

#include "FeatureMirroring/NewestFramePresenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;

TEST(NewestFramePresenterStress, NoFrameIsLostOrTakenTwice) {
    NewestFramePresenter<int> mailbox;
    constexpr int frames = 200'000;
    std::atomic<bool> done{false};
    std::int64_t taken = 0;
    int last = 0;
    bool ordered = true;
    std::thread consumer([&] {
        for (;;) {
            const bool finished = done.load();
            if (auto frame = mailbox.take()) {
                ++taken;
                ordered = ordered && *frame > last;
                last = *frame;
                (void)mailbox.dropped(); // read while the producer writes
            } else if (finished) {
                return;
            }
        }
    });
    for (int i = 1; i <= frames; ++i)
        mailbox.submit(i);
    done = true;
    consumer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, frames);
    EXPECT_EQ(taken + mailbox.dropped(), frames);
    EXPECT_EQ(mailbox.submitted(), frames);
}
