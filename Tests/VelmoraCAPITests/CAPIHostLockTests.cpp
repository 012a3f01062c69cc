// Hosts that guard their own state with one lock: a host holding its lock across every call into the
// library and taking it in every event callback, and a host whose callback is held up while another
// of its threads stops watchers. Every call returns, and the events come after it.

#include "CAPICallsRig.h"
#include "CameraStandIns.h"
#include "MemoryHost.h"

#include "VelmoraCAPI/CRuntime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr auto hangGuard = std::chrono::seconds(60);
// How long a callback waits for the host's lock before it counts as stuck behind a call that waits
// for it (without this bound such a host hangs for ever).
constexpr auto lockPatience = std::chrono::seconds(10);

thread_local bool insideCall = false;

// The words the virtual-device calls send on the caller's thread from inside the call, as their
// documentation says; every other event must come after the call.
bool sentInsideTheCall(const velmora_event& event) {
    const std::string_view text(event.text);
    return (event.kind == VELMORA_EVENT_WEBCAM || event.kind == VELMORA_EVENT_MICROPHONE) &&
           (text == "off" || text == "no_device" || text == "no_pipewire");
}

// One lock for the host's state: held across each call into the library, taken in each event
// callback. Recursive, so that the device words a call documents as sent inside it can re-enter.
class LockingHost {
public:
    // The hook for an event callback.
    void onEvent(const velmora_event& event) {
        if (insideCall && !sentInsideTheCall(event)) {
            ++eventsInsideACall;
            return;
        }
        if (!lock_.try_lock_for(lockPatience)) {
            ++stuckCallbacks; // the call holding the lock waits for this very callback
            return;
        }
        lock_.unlock();
    }

    enum class From { hostThread, libraryThread };

    // Runs `call` under the host's lock on a thread of the host's, or on one of the library's own
    // (as from inside an event callback). True when it returned.
    bool call(From from, const std::function<void()>& call) {
        auto returned = std::make_shared<std::promise<void>>();
        auto job = [this, call, returned] {
            {
                std::lock_guard guard(lock_);
                insideCall = true;
                call();
                insideCall = false;
            }
            returned->set_value();
        };
        std::thread caller;
        if (from == From::hostThread) {
            caller = std::thread(job);
        } else {
            asio::post(CRuntime::shared().executor(), job);
        }
        const bool done = returned->get_future().wait_for(hangGuard) == std::future_status::ready;
        if (caller.joinable()) caller.join();
        return done;
    }

    std::atomic<int> eventsInsideACall{0};
    std::atomic<int> stuckCallbacks{0};

private:
    std::recursive_timed_mutex lock_;
};

struct CAPIHostLock : ::testing::Test, CAPIRig {
    LockingHost locking;
    std::shared_ptr<velmora::testing::StandInWebcam> standInWebcam =
        std::make_shared<velmora::testing::StandInWebcam>();
    std::shared_ptr<velmora::testing::StandInMicrophone> standInMicrophone =
        std::make_shared<velmora::testing::StandInMicrophone>();

    CAPIHostLock() {
        host.onEvent = [this](const velmora_event& event) { locking.onEvent(event); };
        auto self = object();
        std::lock_guard guard(self->lock);
        self->devices.webcam = [this](const char*, PicturePresented) -> std::shared_ptr<WebcamOutput> {
            return standInWebcam;
        };
        self->devices.microphone = [this]() -> std::shared_ptr<MicrophoneOutput> {
            return standInMicrophone;
        };
    }
};

TEST_F(CAPIHostLock, EveryCallReturnsAndItsEventsComeAfterIt) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::uint32_t kind; // an event the call makes the library send
    };
    velmora::testing::MemoryHost other;
    velmora_client* created = nullptr;
    const std::vector<Case> cases = {
        {"connect", [&] { EXPECT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0); },
         VELMORA_EVENT_STATUS},
        {"pair with qr", [&] { EXPECT_EQ(velmora_pair_with_qr(handle), 0); }, VELMORA_EVENT_QR_PAIRING},
        {"webcam enable", [&] { EXPECT_EQ(velmora_webcam_enable(handle, nullptr, 1), 0); },
         VELMORA_EVENT_WEBCAM},
        {"mic enable", [&] { EXPECT_EQ(velmora_mic_enable(handle), 0); }, VELMORA_EVENT_MICROPHONE},
        {"disconnect", [&] { velmora_disconnect(handle); }, 0},
        {"pair cancel", [&] { velmora_pair_cancel(handle); }, 0},
        {"forget", [&] { velmora_forget(handle, "not-a-paired-phone"); }, 0},
    };
    for (const auto from : {LockingHost::From::hostThread, LockingHost::From::libraryThread}) {
        for (const auto& c : cases) {
            const auto before = c.kind ? host.events(c.kind).size() : 0;
            ASSERT_TRUE(locking.call(from, c.call)) << c.name;
            if (c.kind) {
                EXPECT_TRUE(host.waitFor(c.kind, before + 1)) << c.name;
            }
            EXPECT_EQ(locking.eventsInsideACall.exchange(0), 0) << c.name;
            EXPECT_EQ(locking.stuckCallbacks.exchange(0), 0) << c.name;
        }
        // A handle created inside the host's lock (from inside a callback, say) reports its first
        // states after it has been returned.
        other.onEvent = [this](const velmora_event& event) { locking.onEvent(event); };
        ASSERT_TRUE(
            locking.call(from, [&] { created = velmora_client_create("other", nullptr, &other.record()); }));
        ASSERT_NE(created, nullptr);
        EXPECT_TRUE(other.waitForEvents(4));
        velmora_client_destroy(created);
        other.onEvent = nullptr;
        EXPECT_EQ(locking.eventsInsideACall.exchange(0), 0) << "create";
        EXPECT_EQ(locking.stuckCallbacks.exchange(0), 0) << "create";
    }
}

// A callback of the host's held up (waiting for something of the host's) while another host thread
// stops the watcher that runs it: the stop returns at once, without waiting for that callback.
TEST_F(CAPIHostLock, StoppingAWatcherDoesNotWaitForItsCallback) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    struct Case {
        const char* name;
        std::function<void()> start; // makes a watcher send `kind`
        std::uint32_t kind;
        std::function<void()> stop;
    };
    const std::vector<Case> cases = {
        {"disconnect", [&] { velmora_connect(handle, phone->deviceID.c_str()); }, VELMORA_EVENT_STATUS,
         [&] { velmora_disconnect(handle); }},
        {"forget", [&] { velmora_connect(handle, phone->deviceID.c_str()); }, VELMORA_EVENT_STATUS,
         [&] { velmora_forget(handle, "not-a-paired-phone"); }},
        {"pair cancel", [&] { velmora_pair_with_qr(handle); }, VELMORA_EVENT_QR_PAIRING,
         [&] { velmora_pair_cancel(handle); }},
    };
    for (const auto& c : cases) {
        auto held = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        auto released = release->get_future().share();
        auto armed = std::make_shared<std::atomic<bool>>(true);
        host.onEvent = [c, held, released, armed](const velmora_event& event) {
            if (event.kind != c.kind || !armed->exchange(false)) return;
            held->set_value();
            released.wait_for(hangGuard);
        };
        c.start();
        ASSERT_EQ(held->get_future().wait_for(hangGuard), std::future_status::ready) << c.name;
        auto stopped = std::async(std::launch::async, c.stop);
        // Bounded: a stop that waits for the held callback fails here instead of hanging.
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        release->set_value();
        stopped.wait();
        host.onEvent = nullptr;
    }
}

} // namespace
