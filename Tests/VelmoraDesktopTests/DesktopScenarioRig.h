#pragma once

// The desktop client as a user runs it, against the simulated phone over real TLS on 127.0.0.1: its
// control server, bulk listener, video source, clipboard, notifications and status services. The
// client runs on a pool of threads in real time, with real files in a temporary folder and the
// FFmpeg video decoder; every wait is bounded.

#include "VelmoraDesktop/DesktopClient.h"

#include "FeatureMicrophone/MicMacFeature.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraSession/TLSTargetDialer.h"

#include "FeatureMicrophone/SharedMicRing.h"
#include "VelmoraMicRing/vl_mic_ring.h"

#include "Support/PairingPhoneScript.h"
#include "Support/PoolRig.h"
#include "Support/SimulatedPhoneBulk.h"
#include "Support/SimulatedPhoneCamera.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhoneControl.h"
#include "Support/SimulatedPhoneMicService.h"
#include "Support/SimulatedPhoneNotifications.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/StateLog.h"
#include "Support/TestVideoEncoder.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

namespace velmora::test {

/// Polls `condition` until it holds, for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// A presenter that reads the frame number the simulated phone draws into every picture and
/// reports each shown frame to the client, as a host does.
class NumberReader final : public FramePresenting {
public:
    explicit NumberReader(std::function<void(std::uint32_t, std::uint64_t)> presented)
        : presented_(std::move(presented)) {}

    void submit(DecodedFrame frame) override {
        std::optional<std::uint32_t> number;
        if (const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get())) {
            const auto planes = picture->planes();
            number = TestVideoEncoder::readNumber(planes[0].base, planes[0].stride, picture->width(),
                                                  picture->height());
        }
        {
            std::lock_guard lock(mutex_);
            if (number) numbers_.push_back(*number);
            ++frames_;
        }
        changed_.notify_all();
        presented_(frame.frameID, frame.captureUs);
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return numbers_.size() >= count; });
    }
    std::vector<std::uint32_t> numbers() const {
        std::lock_guard lock(mutex_);
        return numbers_;
    }
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    const std::function<void(std::uint32_t, std::uint64_t)> presented_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> numbers_;
    std::size_t frames_ = 0;
};

/// A virtual webcam that records what the client does with it; the test plays its readers.
class FakeVirtualCamera final : public VirtualCamera {
public:
    void submit(DecodedFrame) override {
        std::lock_guard lock(mutex_);
        ++frames_;
        changed_.notify_all();
    }
    AsyncStream<int> readerUpdates() override { return readers_.stream(); }
    void setPlaceholder(CameraPlaceholder placeholder) override {
        std::lock_guard lock(mutex_);
        placeholders_.push_back(placeholder);
        changed_.notify_all();
    }
    void setOrientation(CameraOrientation orientation) override {
        std::lock_guard lock(mutex_);
        orientations_.push_back(orientation);
        changed_.notify_all();
    }

    void setReaders(int count) { readers_.publish(count); }
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<CameraPlaceholder> placeholders() const {
        std::lock_guard lock(mutex_);
        return placeholders_;
    }
    std::vector<CameraOrientation> orientations() const {
        std::lock_guard lock(mutex_);
        return orientations_;
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_ >= count; });
    }

private:
    Broadcaster<int> readers_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t frames_ = 0;
    std::vector<CameraPlaceholder> placeholders_;
    std::vector<CameraOrientation> orientations_;
};

/// A virtual microphone over a real shared microphone ring; the test reads the ring as the audio
/// server's thread would and plays whether an application records.
class RingMicrophone final : public VirtualMicrophone {
public:
    RingMicrophone() : memory_(vl_mic_ring_size(capacity, 1)) {
        vl_mic_ring_format(memory_.data(), memory_.size(), capacity, 1, 48'000);
        vl_mic_ring_attach(&reader_, memory_.data(), memory_.size());
        output_ = SharedMicRing::attach(memory_.data(), memory_.size());
    }
    std::shared_ptr<MicOutput> output() override { return output_; }
    AsyncStream<bool> readingUpdates() override { return reading_.stream(); }

    /// The frames the reader takes per cycle (10 ms), declared as the audio server's reader does:
    /// without it the pipeline keeps too little queued for such a reader and plays silence.
    static constexpr std::uint32_t period = 480;

    void setReading(bool reading) {
        if (reading) vl_mic_ring_set_io_frames(&reader_, period);
        vl_mic_ring_set_reading(&reader_, reading);
        reading_.publish(reading);
    }
    /// Reads what is queued; the frames copied.
    std::vector<float> read(std::uint32_t frames) {
        std::vector<float> out(frames);
        out.resize(vl_mic_ring_read(&reader_, out.data(), frames));
        return out;
    }
    /// Reads one period (what the ring lacks counts as silence) and gives its RMS level: about 0.35
    /// for the simulated phone's signal, 0 for silence.
    float readPeriodLevel() {
        std::array<float, period> out{};
        vl_mic_ring_read(&reader_, out.data(), period);
        double squares = 0;
        for (const float sample : out)
            squares += static_cast<double>(sample) * sample;
        return static_cast<float>(std::sqrt(squares / period));
    }
    int queued() const { return output_->queuedFrames(); }

private:
    static constexpr std::uint32_t capacity = 16384;
    std::vector<std::uint8_t> memory_;
    vl_mic_ring reader_{};
    std::shared_ptr<SharedMicRing> output_;
    Broadcaster<bool> reading_{false};
};

struct DesktopScenario : PoolRig {
    SystemRandom random;
    std::shared_ptr<const DeviceIdentity> identity = std::make_shared<const DeviceIdentity>(
        DeviceIdentity::generate("Test Desk", SystemClock().wallMillis(), random));

    // The phone.
    SimulatedPhoneServer server;
    SimulatedPhoneBulkServer bulk{server.identity()};
    SimulatedPhoneVideo video;
    SimulatedPhoneMirroring mirroring{server, video};
    SimulatedPhoneCamera camera{server, video};
    SimulatedPhoneMicService microphone{server, video, SimulatedPhoneMicrophone::Config{}};
    SimulatedPhoneControl control{server, video};
    std::shared_ptr<SimulatedPhoneClipboard> phoneClipboard;
    std::shared_ptr<SimulatedPhoneNotifications> phoneNotifications;
    std::shared_ptr<SimulatedPhoneStatus> phoneStatus;

    // The computer.
    DesktopTempDir dir;
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    DesktopPlatform platform;
    std::shared_ptr<DesktopClient> client;

    explicit DesktopScenario(SimulatedPhoneVideo::Options videoOptions = {}, int threadCount = 4)
        : PoolRig(threadCount), video(videoOptions) {
        auto ack = server.helloAck();
        ack.set_bulk_port(bulk.port());
        ack.add_capabilities("notif.listener");
        ack.add_capabilities("status.v1");
        server.setHelloAck(ack);
        phoneClipboard = SimulatedPhoneClipboard::make(
            bulk.executor(), [this] { return server.phone(); },
            [this] { return bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
        phoneNotifications =
            SimulatedPhoneNotifications::make(bulk.executor(), [this] { return server.phone(); });
        phoneStatus = SimulatedPhoneStatus::make(bulk.executor(), [this] { return server.phone(); });
        installPhonePeers(server, {phoneClipboard, phoneNotifications, phoneStatus});

        platform.dialer = std::make_shared<TLSTargetDialer>(
            *identity, std::chrono::seconds(3), context.get_executor(), SystemSleeper::shared(), nullptr);
        platform.discovery = std::make_shared<NoDiscovery>();
        platform.network = std::make_shared<NoNetworkEvents>();
        platform.secure = secure;
        platform.registryFile = dir.path / "phones.json";
        platform.iconDirectory = dir.path / "icons";
        platform.settingsDirectory = dir.path;
        platform.videoDecoder = FFmpegVideoDecoder::make();
        platform.micDecoder = MicMacFeature::liveDecoder();
        platform.log = RedactingLogger(log, "core");
        client = makeClient();
    }

    ~DesktopScenario() {
        if (client) close();
        phoneClipboard->stop();
        phoneNotifications->stop();
        phoneStatus->stop();
        server.stop();
        stopPool();
    }

    std::shared_ptr<DesktopClient> makeClient() {
        return DesktopClient::create("Test Desk", "Computer", identity, platform,
                                     {.executor = context.get_executor()});
    }

    void close() {
        EXPECT_TRUE(run([c = client]() { return c->close(); }, std::chrono::seconds(20)));
    }

    /// Runs an operation on the pool; true once it has ended within `limit`.
    template <class Body>
    bool run(Body body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return runToEnd(std::move(body), limit);
    }

    /// Runs an operation that gives a value or throws; its outcome.
    template <class T, class Body>
    std::pair<std::optional<T>, std::exception_ptr>
    result(Body body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto value = std::make_shared<std::optional<T>>();
        auto error = std::make_shared<std::exception_ptr>();
        const bool ended = run(
            [body, value, error]() -> Awaitable<void> {
                try {
                    value->emplace(co_await body());
                } catch (...) {
                    *error = std::current_exception();
                }
            },
            limit);
        EXPECT_TRUE(ended);
        return {std::move(*value), *error};
    }

    /// The phone posts the scenarios' chat message: key "m1", Ana asks "Lunch?" in the app "Chat".
    void postLunchMessage() {
        VLNotificationPayload payload;
        payload.set_key("m1");
        payload.set_title("Ana");
        payload.set_text("Lunch?");
        payload.set_package("com.chat");
        payload.set_app_label("Chat");
        payload.set_post_time_ms(1'700'000'000'000);
        // As a messaging app has them: the reply is not the first action.
        auto* read = payload.add_actions();
        read->set_index(0);
        read->set_title("Mark as read");
        auto* reply = payload.add_actions();
        reply->set_index(1);
        reply->set_title("Reply");
        reply->mutable_remote_input()->set_label("Reply");
        phone([&]() { return phoneNotifications->post(payload); });
    }

    /// Runs phone-side work on the phone's executor and waits for it.
    void phone(std::function<Awaitable<void>()> body,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Shared with the task, which may outlive a wait that gave up.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto task = Task::spawn(bulk.executor(), [body = std::move(body), done]() -> Awaitable<void> {
            co_await body();
            done->set_value();
        });
        ASSERT_EQ(finished.wait_for(limit), std::future_status::ready);
    }

    template <class T>
    std::unique_ptr<StateLog<T>> watch(AsyncStream<T> stream) {
        auto values = std::make_unique<StateLog<T>>();
        values->follow(context.get_executor(), std::move(stream));
        return values;
    }

    /// Pairs by address and code as a user does: the phone commits, reveals and confirms; the
    /// computer's user confirms the code shown. The phone as stored.
    std::optional<PairedPhone> pairByCode(bool userConfirms = true) {
        const auto before = server.handshakesCompleted();
        auto codeSeen = std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
        std::function<Awaitable<bool>(std::uint32_t)> confirm =
            [codeSeen, userConfirms](std::uint32_t code) -> Awaitable<bool> {
            *codeSeen = code;
            co_return userConfirms;
        };
        auto pairing =
            std::make_shared<std::future<std::pair<std::optional<PairedPhone>, std::exception_ptr>>>(
                std::async(std::launch::async, [this, confirm] {
                    return result<PairedPhone>(
                        [c = client, port = server.port(), confirm]() {
                            return c->pairWithCode(HostPort{SimulatedPhoneServer::host, port}, confirm);
                        },
                        std::chrono::seconds(20));
                }));
        const auto notes = playCodePairing(before);
        if (!notes) return std::nullopt;
        auto [paired, error] = pairing->get();
        if (error) std::rethrow_exception(error);
        EXPECT_EQ(notes->view().code, codeSeen->load());
        return paired;
    }

    /// Plays the phone's part of a code pairing that a computer dialled after `before` handshakes:
    /// it commits, answers the nonce and confirms. What the phone saw; none when the computer did
    /// not get that far.
    std::shared_ptr<PhoneNotes> playCodePairing(std::size_t before) {
        auto phone = server.waitForPhone(before);
        if (!phone) return nullptr;
        const auto macKey = server.clientFingerprint();
        if (!macKey) return nullptr;
        CodeScript script{{server.fingerprint(), *macKey, "Simulated Phone", "Simulator"}, random.bytes(32)};
        auto notes = std::make_shared<PhoneNotes>();
        server.on(VLEnvelope::kPairNonce, answerNonce(script, notes));
        server.send(pairCommit(script.nPhone));
        if (!server.waitForEnvelope(VLEnvelope::kPairNonce)) return nullptr;
        server.send(pairConfirm(script.identity, true));
        return notes;
    }

    /// Connects to the phone and waits until its session is up.
    bool connect(const std::string& deviceID) {
        auto ready = watch(client->sessionReadyUpdates());
        if (!run([c = client, deviceID]() { return c->connect(deviceID); })) return false;
        return ready->waitForAny([](bool up) { return up; }).has_value();
    }
};

} // namespace velmora::test
