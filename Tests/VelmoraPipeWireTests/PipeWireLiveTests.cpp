// The virtual microphone in a real PipeWire session (a private bus, pipewire and wireplumber started
// by each test): the node as pw-dump shows it, the reading flag following pw-record's links, and the
// simulated phone's sine sweep going through the desktop client, the C interface's microphone and
// the node into a pw-record file, found there by cross-correlation. Every wait is bounded; nothing
// here is timed against a limit (the latency is measured and reported, not held to a number).

#include "DesktopScenarioRig.h"
#include "MemoryHost.h"
#include "MicLoopSimulation.h"
#include "Support/PipeWireRecording.h"
#include "Support/PipeWireSession.h"
#include "Support/WaitUntil.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"
#include "VelmoraPipeWire/PipeWireMicrophone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* nodeName = "velmora_microphone";

#define SKIP_WITHOUT_PIPEWIRE(session)                                                                       \
    if (!(session).unavailable().empty()) GTEST_SKIP() << "no PipeWire session: " << (session).unavailable()

/// What pw-dump shows of the graph.
struct Graph {
    nlohmann::json objects = nlohmann::json::array();

    static Graph read(const PipeWireSession& session) {
        Graph g;
        if (const auto text = session.output({"pw-dump"})) {
            auto parsed = nlohmann::json::parse(*text, nullptr, false);
            if (parsed.is_array()) g.objects = std::move(parsed);
        }
        return g;
    }
    const nlohmann::json* node(const std::string& name) const {
        for (const auto& o : objects)
            if (o.value("type", "") == "PipeWire:Interface:Node" &&
                o["info"]["props"].value("node.name", "") == name)
                return &o;
        return nullptr;
    }
    /// Links whose output is the node `id`.
    int linksFrom(int id) const {
        return static_cast<int>(std::count_if(objects.begin(), objects.end(), [&](const auto& o) {
            return o.value("type", "") == "PipeWire:Interface:Link" &&
                   o["info"].value("output-node-id", -1) == id;
        }));
    }
};

/// pw-record recording `target` into `file` as 48 kHz mono float.
std::vector<std::string> recorder(const std::filesystem::path& file, const std::string& target = nodeName) {
    return {"pw-record",  "--target", target,     "--rate", "48000",
            "--channels", "1",        "--format", "f32",    file.string()};
}

TEST(PipeWireMicrophoneLive, TheNodeShowsItsPropertiesAndIsReadWhileLinked) {
    PipeWireSession session;
    SKIP_WITHOUT_PIPEWIRE(session);
    auto microphone = PipeWireMicrophone::create(nodeName, "Velmora Microphone");
    ASSERT_TRUE(microphone);
    auto writer = std::static_pointer_cast<SharedMicRing>(microphone->output());

    Graph graph;
    ASSERT_TRUE(waitUntil([&] { return (graph = Graph::read(session)).node(nodeName) != nullptr; }));
    const auto& node = *graph.node(nodeName);
    const auto& props = node["info"]["props"];
    EXPECT_EQ(props.value("media.type", ""), "Audio");
    EXPECT_EQ(props.value("media.class", ""), "Audio/Source");
    EXPECT_EQ(props.value("node.description", ""), "Velmora Microphone");
    EXPECT_EQ(props.value("node.latency", ""), "480/48000");
    EXPECT_EQ(props.value("application.name", ""), "Velmora");
    const auto formats = node["info"]["params"].value("EnumFormat", nlohmann::json::array());
    ASSERT_EQ(formats.size(), 1u) << formats.dump();
    EXPECT_EQ(formats[0].value("format", ""), "F32LE") << formats.dump();
    EXPECT_EQ(formats[0].value("rate", 0), 48'000);
    EXPECT_EQ(formats[0].value("channels", 0), 1);
    EXPECT_EQ(formats[0].value("position", nlohmann::json::array()), nlohmann::json::array({"MONO"}));
    const int id = node.value("id", -1);
    EXPECT_FALSE(microphone->reading());

    // The first recorder's link makes the node read: nothing is written, so it hands out silence,
    // counted as underrun, at the period it publishes.
    const auto first = session.start(recorder(session.folder() / "first.wav"));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitUntil([&] { return microphone->reading(); }));
    ASSERT_TRUE(waitUntil([&] { return writer->underrunFrames() > 0 && writer->isReading(); }));
    EXPECT_GT(writer->readerIOFrames(), 0);

    // Another source with a recorder of its own: that link leaves another node and does not count.
    ASSERT_TRUE(
        session.output({"pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=velmora_test_other "
                        "media.class=Audio/Source/Virtual audio.position=[MONO] object.linger=true }"}));
    int otherID = -1;
    ASSERT_TRUE(waitUntil([&] {
        const auto g = Graph::read(session);
        otherID = g.node("velmora_test_other") ? g.node("velmora_test_other")->value("id", -1) : -1;
        return otherID >= 0;
    }));
    const auto other = session.start(recorder(session.folder() / "other.wav", "velmora_test_other"));
    ASSERT_TRUE(waitUntil([&] { return Graph::read(session).linksFrom(otherID) == 1; }));

    // A second recorder; the first leaves: still read. The second leaves: no longer read, although
    // the other source's link is still there.
    const auto second = session.start(recorder(session.folder() / "second.wav"));
    ASSERT_TRUE(waitUntil([&] { return Graph::read(session).linksFrom(id) == 2; }));
    session.stop(first, SIGINT);
    ASSERT_TRUE(waitUntil([&] { return Graph::read(session).linksFrom(id) == 1; }));
    EXPECT_TRUE(microphone->reading());
    session.stop(second, SIGINT);
    ASSERT_TRUE(waitUntil([&] { return !microphone->reading(); }));
    EXPECT_FALSE(writer->isReading());
    EXPECT_EQ(Graph::read(session).linksFrom(otherID), 1);
    session.stop(other, SIGINT);

    // Audio written while nobody records is not what the next recorder hears first.
    std::vector<float> stale(4'000, 0.5f);
    ASSERT_EQ(writer->write(stale), 4'000);
    const auto third = session.start(recorder(session.folder() / "third.wav"));
    ASSERT_TRUE(waitUntil([&] { return microphone->reading() && writer->queuedFrames() == 0; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto wav = Wav::read(session.folder() / "third.wav");
        return wav && wav->samples.size() >= 8'000;
    }));
    session.stop(third, SIGINT);
    const auto heard = Wav::read(session.folder() / "third.wav");
    ASSERT_TRUE(heard);
    EXPECT_EQ(std::count(heard->samples.begin(), heard->samples.end(), 0.5f), 0);

    // Closing removes the node; the writer the pipeline may still hold stays usable.
    microphone->close();
    microphone->close();
    EXPECT_EQ(writer->write(stale), static_cast<int>(stale.size()));
    ASSERT_TRUE(waitUntil([&] { return Graph::read(session).node(nodeName) == nullptr; }));
}

// A handle over the desktop client connected to the simulated phone, with the Linux devices the
// library opens by itself.
struct MicrophoneHandle {
    explicit MicrophoneHandle(DesktopScenario& scenario) : rig(scenario) {
        auto object = std::make_shared<CClient>(rig.client, std::make_shared<HostGate>(host.record()),
                                                RedactingLogger::none());
        handle = CClient::open(object);
    }
    ~MicrophoneHandle() {
        velmora_client_destroy(handle);
        rig.client.reset(); // closed with the handle
    }
    std::vector<std::string> events() const {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : host.events())
            if (kind == VELMORA_EVENT_MICROPHONE) texts.push_back(text);
        return texts;
    }
    bool waitForEvents(std::size_t count) {
        return waitUntil([&] { return events().size() >= count; }, 60s);
    }

    DesktopScenario& rig;
    testing::MemoryHost host;
    velmora_client* handle = nullptr;
};

// The phone's microphone as an application records it: enabling the virtual microphone makes the
// node; a recorder's link starts the phone's stream; the recorded file holds the phone's sweep, in
// order and at the phone's level; the recorder leaving ends the reading.
TEST(PipeWireMicrophoneLive, ARecorderHearsThePhonesSweep) {
    PipeWireSession session;
    SKIP_WITHOUT_PIPEWIRE(session);
    // Without a sound card the graph runs on PipeWire's dummy driver, whose timer on these machines
    // falls behind real time at a 10 ms period (it delivered some 40 % of the samples a second asked
    // for under load): the phone's stream would outrun the recorder and the pipeline would drop what
    // the ring cannot hold. At 2048 frames a period it keeps time, so the recording can be followed.
    ASSERT_TRUE(session.output({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "2048"}));
    DesktopScenario rig;
    const auto phone = rig.pairByCode();
    ASSERT_TRUE(phone);
    MicrophoneHandle mic(rig);
    ASSERT_TRUE(rig.connect(phone->deviceID));

    ASSERT_EQ(velmora_mic_enable(mic.handle), 0);
    ASSERT_TRUE(mic.waitForEvents(1));
    ASSERT_TRUE(waitUntil([&] { return Graph::read(session).node(nodeName) != nullptr; }));
    EXPECT_EQ(rig.microphone.startsReceived(), 0u); // nobody records yet

    const auto file = session.folder() / "phone.wav";
    GrowthWatch growth(file, [] { return static_cast<double>(steadyNanos()); });
    const auto recording = session.start(recorder(file));
    ASSERT_GT(recording, 0);
    ASSERT_TRUE(mic.waitForEvents(2));
    ASSERT_TRUE(waitUntil([&] { return rig.microphone.streaming(); }, 60s));
    // Three seconds of the phone's signal (counted in frames the phone sent, not in time).
    ASSERT_TRUE(waitUntil([&] { return rig.microphone.framesSent() >= 300; }, 120s));
    EXPECT_EQ(session.stop(recording, SIGINT) >= 0, true);
    growth.finish();
    ASSERT_TRUE(mic.waitForEvents(3));
    velmora_mic_disable(mic.handle);
    EXPECT_EQ(mic.events(), (std::vector<std::string>{"ready", "in_use", "ready", "off"}));

    const auto wav = Wav::read(file);
    ASSERT_TRUE(wav);
    const auto firstSample = growth.firstSampleNanos(wav->dataOffset);
    ASSERT_TRUE(firstSample);
    SignalTracker::Options options;
    options.goodCorrelation = 0.95;
    SignalTracker tracker(
        1, 1, [&](double source) { return rig.microphone.captureNanos(source); },
        [&](double nanos) { return rig.microphone.sourceAt(nanos); }, options);
    constexpr std::size_t block = 480;
    for (std::size_t at = 0; at + block <= wav->samples.size(); at += block)
        tracker.add(std::span(wav->samples).subspan(at, block),
                    *firstSample + static_cast<double>(at) * 1e9 / 48'000);
    const auto text = "good " + std::to_string(tracker.good) + " bad " + std::to_string(tracker.bad) +
                      " silent " + std::to_string(tracker.silent) + " doubled " +
                      std::to_string(tracker.overlaps) + " gaps " + std::to_string(tracker.gaps) +
                      " pauses " + std::to_string(tracker.pauses);

    // A second and more of the sweep found in the file, most of it, and nothing played twice. (The
    // dummy driver's periods are not even on a loaded machine: where one comes late the ring runs dry
    // for a moment and the tracker needs a window or two to find the signal again.)
    EXPECT_GT(tracker.good, 100u) << text;
    EXPECT_GT(tracker.good, tracker.bad) << text;
    EXPECT_EQ(tracker.overlaps, 0u) << text;
    ASSERT_FALSE(tracker.latencies.empty()) << text;
    std::vector<double> latencies;
    for (const auto& [at, latency] : tracker.latencies)
        latencies.push_back(latency / 1e6);
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    // What a recorder gets can only come after the phone captured it.
    EXPECT_GT(latencies.front(), 0.0) << text;
    std::cout << "capture to pw-record: median " << median << " ms, lowest " << latencies.front()
              << " ms, highest " << latencies.back() << " ms over " << latencies.size()
              << " windows; lowest correlation " << tracker.lowestGoodCorrelation << "\n";
    ::testing::Test::RecordProperty("latency_median_ms", std::to_string(median));
}

} // namespace
} // namespace velmora::test
