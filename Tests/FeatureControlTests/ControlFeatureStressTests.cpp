// The remote-control feature on a thread of its own, driven from several at once: host threads submit
// input, a phone thread decodes the batches and acknowledges them (some acknowledgements lost, some
// late), and mirroring comes and goes. Run under ThreadSanitizer by the test command.

#include "FeatureControl/ControlMacFeature.h"

#include "Support/RealtimeTestPeer.h"
#include "Support/SimulatedPhoneInput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

/// The phone on a thread of its own: batches queue up from the feature's queue, acknowledgements go
/// back through `onRealtime` as the realtime link's queue would deliver them.
class PhoneThread {
public:
    explicit PhoneThread(SimulatedPhoneInput::AckPolicy policy) : input_(std::move(policy)) {}
    ~PhoneThread() { stop(); }

    void start(std::shared_ptr<ControlMacFeature> feature) {
        thread_ = std::thread([this, feature] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                if (batches_.empty()) {
                    changed_.wait_for(lock, 5ms);
                    continue;
                }
                auto batch = std::move(batches_.front());
                batches_.pop_front();
                for (const auto& ack : input_.receive(batch)) {
                    lock.unlock();
                    feature->onRealtime(RtType::inputAck, ack);
                    lock.lock();
                }
                changed_.notify_all();
            }
        });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void deliver(RtType type, ByteView bytes) {
        ASSERT_EQ(type, RtType::inputBatch);
        {
            std::lock_guard lock(mutex_);
            batches_.emplace_back(bytes.begin(), bytes.end());
        }
        changed_.notify_all();
    }
    std::size_t applied() const {
        std::lock_guard lock(mutex_);
        return input_.applied().size();
    }
    std::vector<InputEvent> appliedEvents() const {
        std::lock_guard lock(mutex_);
        return input_.applied();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> batches_;
    SimulatedPhoneInput input_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

TEST(ControlFeatureStress, ConcurrentHostsAndAFlakyPhoneLoseNothing) {
    PhoneThread phone(SimulatedPhoneInput::randomFates(0.2, 0.2, 3));
    auto feature = ControlMacFeature::create(
        std::nullopt,
        {.send = [&phone](RtType type, ByteView bytes) { phone.deliver(type, bytes); }, .tickInterval = 2ms});
    phone.start(feature);
    feature->mirrorLive();

    // Four host threads, each with its own global action, 250 submits each; pointer moves in between.
    constexpr int hosts = 4;
    constexpr int perHost = 250;
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
        threads.emplace_back([&feature, h] {
            const auto action = static_cast<GlobalAction>(h + 1);
            for (int i = 0; i < perHost; ++i) {
                feature->submit(
                    {InputDraft::Move{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(h)},
                     InputDraft::Global{action}});
                if (i % 50 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Meanwhile, readers of the availability.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            (void)feature->availability();
    });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(waitUntil([&] { return phone.applied() == hosts * perHost; }, 30s))
        << phone.applied() << " of " << hosts * perHost << " applied";
    done = true;
    reader.join();

    // Every host's events arrived, each once, numbered without a gap.
    const auto applied = phone.appliedEvents();
    std::array<int, hosts> perAction{};
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].seq(), i + 1);
        const auto* global = std::get_if<InputEvent::Global>(&applied[i].value);
        ASSERT_TRUE(global);
        ++perAction.at(global->action - 1);
    }
    EXPECT_EQ(perAction, (std::array<int, hosts>{perHost, perHost, perHost, perHost}));

    // Mirroring flapping while input and acknowledgements keep coming: nothing breaks.
    std::thread flapper([&] {
        for (int i = 0; i < 100; ++i) {
            if (i % 2 == 0)
                feature->mirrorEnded();
            else
                feature->mirrorLive();
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < 500; ++i)
        feature->submit({InputDraft::Global{GlobalAction::home}});
    flapper.join();

    asio::io_context context;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto task = Task::spawn(context.get_executor(), [feature, closed]() -> Awaitable<void> {
        co_await feature->close();
        *closed = true;
    });
    ASSERT_TRUE(waitUntil([&] {
        context.restart();
        context.run_for(5ms);
        return closed->load();
    }));
    // The feature's queue thread may still hold the joiner's executor: end it before the context.
    phone.stop();
    feature.reset();
}
