// Video packets through the depacketizer on one core: a 60 fps stream (P frames of 20–40 KB, a
// 300 KB IDR every 2 s) cut with parity groups of 0, 4 or 8, through a seeded loss model, with the
// NACKs answered by retransmissions 1 ms later (which can be lost again) and a tick every 2 ms of
// stream time. Time is simulated, so the figure is pure processing cost. The bare figure reads each
// header in place and copies each payload into a frame buffer: the least any reassembly must do.

#include "Support/AllocationCounter.h"

#include "FeatureMirroring/FrameDepacketizer.h"
#include "FeatureMirroring/FramePacketizer.h"
#include "Support/NetworkImpairment.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

using namespace velmora;

namespace {

constexpr std::uint64_t frameIntervalUs = 16'667;
constexpr int framesPerStream = 600; // 10 s
constexpr int idrEvery = 120;

struct Packet {
    RtType type;
    Bytes bytes;
    std::uint32_t frame;
    std::uint16_t index; // fragment index (data) or group (parity)
};

struct Stream {
    std::vector<Packet> packets;     // in sending order
    std::vector<std::uint64_t> sent; // sending time of each packet
    // Data packets by frame and fragment index, for retransmissions.
    std::vector<std::vector<std::size_t>> byFrame;
    std::size_t dataBytes = 0;
};

Stream makeStream(std::uint8_t fecK) {
    Stream stream;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pSize(20'000, 40'000);
    std::vector<std::uint8_t> unit(300'000);
    for (auto& b : unit)
        b = static_cast<std::uint8_t>(random());
    stream.byFrame.resize(framesPerStream);
    for (int f = 0; f < framesPerStream; ++f) {
        const bool idr = f % idrEvery == 0;
        const std::size_t size = idr ? 300'000 : pSize(random);
        const std::uint64_t start = static_cast<std::uint64_t>(f) * frameIntervalUs;
        std::vector<Packet> framePackets;
        FramePacketizer{}.packetize(ByteView(unit).first(size), static_cast<std::uint32_t>(f),
                                    idr ? VideoFlags::sync | VideoFlags::parameterSets : 0, 1, start, fecK,
                                    [&](RtType type, ByteView packet) {
                                        const auto header = *VideoHeader::decode(packet);
                                        framePackets.push_back({type, Bytes(packet.begin(), packet.end()),
                                                                static_cast<std::uint32_t>(f),
                                                                header.fragmentIndex});
                                    });
        // The frame's packets leave spread over 40 % of the frame interval.
        const std::uint64_t spread = frameIntervalUs * 2 / 5;
        for (std::size_t i = 0; i < framePackets.size(); ++i) {
            if (framePackets[i].type == RtType::videoFragment) {
                stream.byFrame[f].push_back(stream.packets.size());
                stream.dataBytes += framePackets[i].bytes.size() - VideoHeader::size;
            }
            stream.sent.push_back(start + spread * i / framePackets.size());
            stream.packets.push_back(std::move(framePackets[i]));
        }
    }
    return stream;
}

const Stream& streamFor(std::uint8_t fecK) {
    static const Stream k0 = makeStream(0), k4 = makeStream(4), k8 = makeStream(8);
    return fecK == 0 ? k0 : fecK == 4 ? k4 : k8;
}

struct Resend {
    std::uint64_t at;
    std::size_t packet;
    bool operator>(const Resend& other) const { return at > other.at; }
};

struct Tally {
    std::int64_t fed = 0, units = 0, resent = 0;
};

// Plays one stream through `depacketizer`, answering NACKs 1 ms later. With an epoch given, every
// packet is fed as a copy carrying it (so one depacketizer can take the same stream again).
void play(FrameDepacketizer& depacketizer, const Stream& stream, const std::vector<std::size_t>& arriving,
          const test::ImpairmentProfile& profile, std::optional<std::uint16_t> epoch, Tally& tally,
          std::vector<Resend>& heapStorage, DepacketizerOutputs& out) {
    // Retransmissions are lost independently at the stream's loss rate (a generator that allocates
    // nothing, so only the depacketizer's allocations are counted).
    std::mt19937 resendRandom(13);
    std::bernoulli_distribution resendLost(std::min(1.0, profile.randomLoss + profile.burstEnter));
    // A heap in the caller's storage, so that replaying the stream allocates nothing of its own.
    auto& resends = heapStorage;
    resends.clear();
    auto push = [&](Resend r) {
        resends.push_back(r);
        std::push_heap(resends.begin(), resends.end(), std::greater<>{});
    };
    std::array<std::uint8_t, VideoHeader::size + VideoHeader::maxPayload> scratch{};
    std::uint64_t nextTick = 0;
    std::size_t next = 0;

    auto act = [&](std::uint64_t now) {
        for (auto& o : out) {
            if (const auto* nack = o.nackRequest()) {
                const auto& indices = stream.byFrame[nack->frameID];
                for (const auto i : nack->indices) {
                    if (i >= indices.size()) continue;
                    const auto at = now + 1'000;
                    if (!resendLost(resendRandom)) push({at, indices[i]});
                }
            } else if (o.unit()) {
                ++tally.units;
            }
        }
        out.clear();
    };
    auto feed = [&](const Packet& p, std::uint64_t at, bool resend) {
        if (!resend && !epoch) {
            depacketizer.receive(p.type, p.bytes, at, out);
            return;
        }
        std::memcpy(scratch.data(), p.bytes.data(), p.bytes.size());
        if (resend) scratch[8] |= VideoFlags::retransmission;
        if (epoch) {
            scratch[10] = static_cast<std::uint8_t>(*epoch >> 8);
            scratch[11] = static_cast<std::uint8_t>(*epoch);
        }
        depacketizer.receive(p.type, ByteView(scratch).first(p.bytes.size()), at, out);
    };

    while (next < arriving.size() || !resends.empty()) {
        const std::uint64_t originalAt = next < arriving.size() ? stream.sent[arriving[next]] : UINT64_MAX;
        const std::uint64_t resendAt = resends.empty() ? UINT64_MAX : resends.front().at;
        const std::uint64_t at = std::min(originalAt, resendAt);
        if (nextTick <= at) {
            depacketizer.tick(nextTick, out);
            act(nextTick);
            nextTick += 2'000;
            continue;
        }
        if (originalAt <= resendAt) {
            feed(stream.packets[arriving[next++]], at, false);
        } else {
            const auto packet = resends.front().packet;
            std::pop_heap(resends.begin(), resends.end(), std::greater<>{});
            resends.pop_back();
            feed(stream.packets[packet], at, true);
            ++tally.resent;
        }
        ++tally.fed;
        act(at);
    }
    // Let the last frames reach their deadlines.
    for (int i = 0; i < 200; ++i) {
        depacketizer.tick(nextTick, out);
        act(nextTick);
        nextTick += 2'000;
    }
}

void depacketize(benchmark::State& state) {
    const auto fecK = static_cast<std::uint8_t>(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 1'000.0;
    const bool bursty = state.range(2) != 0;
    const auto& stream = streamFor(fecK);
    const auto profile =
        bursty ? test::ImpairmentProfile::bursty(loss, 4) : test::ImpairmentProfile::lossy(loss);
    const auto config = FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true);

    // Which originals arrive is decided once, so every pass replays the same stream.
    test::NetworkImpairment model(profile, 11);
    std::vector<std::size_t> arriving;
    for (std::size_t i = 0; i < stream.packets.size(); ++i)
        if (!model.arrivals(std::chrono::microseconds(stream.sent[i])).empty()) arriving.push_back(i);

    std::vector<Resend> heapStorage;
    heapStorage.reserve(8'192);
    DepacketizerOutputs out;
    out.reserve(256);

    // Allocations in the steady state: a second pass (a new epoch) through a depacketizer that has
    // taken the stream once, so its spare slots and frames are there.
    double steadyAllocsPerPacket = 0;
    double steadyAllocsPerUnit = 0;
    {
        FrameDepacketizer warm(config);
        Tally first, second;
        play(warm, stream, arriving, profile, std::nullopt, first, heapStorage, out);
        const auto before = test::allocationCount.load();
        play(warm, stream, arriving, profile, 2, second, heapStorage, out);
        const auto count = static_cast<double>(test::allocationCount.load() - before);
        steadyAllocsPerPacket = count / static_cast<double>(second.fed);
        steadyAllocsPerUnit = count / static_cast<double>(std::max<std::int64_t>(second.units, 1));
    }

    Tally tally;
    std::int64_t lost = 0, recovered = 0;
    for (auto _ : state) {
        FrameDepacketizer depacketizer(config);
        play(depacketizer, stream, arriving, profile, std::nullopt, tally, heapStorage, out);
        lost += depacketizer.stats().framesLost;
        recovered += depacketizer.stats().fecRecovered;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetItemsProcessed(tally.fed);
    state.counters["units/stream"] = static_cast<double>(tally.units) / iterations;
    state.counters["lost/stream"] = static_cast<double>(lost) / iterations;
    state.counters["fecRecovered/stream"] = static_cast<double>(recovered) / iterations;
    state.counters["resent/stream"] = static_cast<double>(tally.resent) / iterations;
    state.counters["steadyAllocs/packet"] = steadyAllocsPerPacket;
    state.counters["steadyAllocs/unit"] = steadyAllocsPerUnit;
}
BENCHMARK(depacketize)
    ->ArgNames({"fecK", "lossPermille", "bursty"})
    ->ArgsProduct({{0, 4, 8}, {0, 10, 50, 100}, {0}})
    ->Args({4, 50, 1})
    ->Args({8, 50, 1})
    ->Unit(benchmark::kMillisecond);

// The worst tick a phone can cause: every frame in flight announces 65,535 fragments and only the
// last of each arrives, so every other slot is missing and due for a NACK. One iteration is one tick
// (2 ms of stream time after the one before); the table is built afresh, untimed, before the frames
// reach their deadline. With `unbounded`, the tick looks at every slot (no budget): the figure the
// budget exists to avoid.
void hugeFramesTick(benchmark::State& state) {
    const bool unbounded = state.range(0) != 0;
    auto config = FrameDepacketizer::Config::make(1'500, 100'000, 500'000, true);
    config.maxInFlight = 32;
    if (unbounded) config.nackScanBudget = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t start = 1'000'000;
    std::optional<FrameDepacketizer> depacketizer;
    std::uint64_t now = 0;
    const auto fill = [&] {
        depacketizer.emplace(config);
        for (std::uint32_t id = 1; id <= 32; ++id) {
            VideoHeader header{id, 65'534, 65'535, id == 1 ? VideoFlags::sync : std::uint8_t{0}, 0, 0, 0, 0};
            auto packet = header.encode();
            packet.push_back(0);
            depacketizer->receive(RtType::videoFragment, packet, start);
        }
        now = start + 1'500;
    };
    fill();
    DepacketizerOutputs out;
    std::int64_t examined = 0;
    for (auto _ : state) {
        if (now >= start + 90'000) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
        }
        out.clear();
        depacketizer->tick(now, out);
        examined += depacketizer->examinedLastTick();
        now += 2'000;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["examined/tick"] =
        static_cast<double>(examined) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(hugeFramesTick)->ArgName("unbounded")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor: each header read in place and each payload copied once into its frame's buffer.
void bareCopy(benchmark::State& state) {
    const auto& stream = streamFor(static_cast<std::uint8_t>(state.range(0)));
    Bytes frame(65'535);
    frame.resize(400'000);
    std::int64_t fed = 0;
    for (auto _ : state) {
        for (const auto& p : stream.packets) {
            const auto header = *VideoHeader::decode(p.bytes);
            if (p.type == RtType::videoFragment) {
                const auto offset =
                    static_cast<std::size_t>(header.fragmentIndex) * VideoHeader::maxFragmentData;
                const auto payload = ByteView(p.bytes).subspan(VideoHeader::size);
                if (offset + payload.size() <= frame.size())
                    std::memcpy(frame.data() + offset, payload.data(), payload.size());
            }
            ++fed;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(fed);
}
BENCHMARK(bareCopy)->ArgName("fecK")->Arg(0)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
