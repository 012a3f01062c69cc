// Envelope decoding and encoding at the sizes the control stream carries, and the cost of passing a
// notification payload on by copy (whole message) versus by its shared body.

#include "VelmoraProtocol/NotificationMessages.h"
#include "VelmoraProtocol/StatusMessages.h"

#include <benchmark/benchmark.h>

namespace velmora {
namespace {

// Only pictureBytes varies between callers, so a run with 0 and one with 256 * 1024 (262,144
// bytes) differ just by the picture and its framing, and comparing them isolates its cost.
VLEnvelope notificationEnvelope(std::size_t pictureBytes) {
    VLEnvelope envelope;
    envelope.set_id(42);
    // The mutable accessors create the nested messages inside envelope, which keeps owning them;
    // payload is a reference, so filling it fills the envelope that is returned.
    auto& payload = *envelope.mutable_notification_posted()->mutable_notification();
    payload.set_key("0|com.example.chat|1234|null|10123");
    payload.set_package("com.example.chat");
    payload.set_app_label("Chat");
    payload.set_app_icon_ref(std::string(16, '\x07'));
    payload.set_title("Ana");
    payload.set_text("Are we still on for dinner tonight? I booked a table for eight.");
    payload.set_post_time_ms(1'700'000'000'000);
    // The three lines differ in text and lie one millisecond apart: the last, with i = 2, is
    // stamped 1'700'000'000'002.
    for (int i = 0; i < 3; ++i) {
        auto& line = *payload.add_messages();
        line.set_sender("Ana");
        line.set_text("Message line number " + std::to_string(i));
        line.set_timestamp_ms(1'700'000'000'000 + static_cast<std::uint64_t>(i));
    }
    auto& action = *payload.add_actions();
    action.set_index(0);
    action.set_title("Reply");
    action.mutable_remote_input()->set_label("Message");
    payload.set_picture_jpeg(std::string(pictureBytes, '\x5A'));
    return envelope;
}

VLEnvelope statusEnvelope() {
    VLEnvelope envelope;
    envelope.set_reply_to(7);
    auto& status = *envelope.mutable_system_status();
    // Repeated calls to mutable_battery() return the same nested message, so these three setters
    // fill one battery entry; wifi below works alike.
    status.mutable_battery()->set_level_percent(85);
    status.mutable_battery()->set_state(VLBatteryStatus::CHARGING);
    status.mutable_battery()->set_temperature_decicelsius(312);
    status.mutable_wifi()->set_connected(true);
    status.mutable_wifi()->set_ssid("Home network");
    status.mutable_wifi()->set_rssi_dbm(-61);
    status.mutable_cellular()->set_generation(VLCellularStatus::GENERATION_5G);
    status.set_ram_total_bytes(8'000'000'000);
    status.set_ram_available_bytes(3'000'000'000);
    status.set_uptime_ms(86'400'000);
    return envelope;
}

void decode(benchmark::State& state, const VLEnvelope& sample) {
    // Encoded once ahead of the loop, so the timing covers decoding alone, including the
    // destruction of each decoded result at the end of its iteration.
    const auto bytes = encodeEnvelope(sample);
    for (auto _ : state) {
        auto decoded = decodeEnvelope(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    // The total over the run, from which the library derives a rate: 1,000 iterations over 300
    // bytes count as 300,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void encode(benchmark::State& state, const VLEnvelope& sample) {
    for (auto _ : state) {
        auto bytes = encodeEnvelope(sample);
        benchmark::DoNotOptimize(bytes);
    }
}

void decodeStatus(benchmark::State& state) {
    decode(state, statusEnvelope());
}
void decodeNotification(benchmark::State& state) {
    decode(state, notificationEnvelope(0));
}
void decodeNotificationWithPicture(benchmark::State& state) {
    decode(state, notificationEnvelope(256 * 1024));
}
void encodeNotification(benchmark::State& state) {
    encode(state, notificationEnvelope(0));
}
void encodeNotificationWithPicture(benchmark::State& state) {
    encode(state, notificationEnvelope(256 * 1024));
}

void copyPayloadWithPicture(benchmark::State& state) {
    // Plain auto takes the payload by value, so it outlives the temporary envelope it was read
    // from.
    const auto payload = notificationEnvelope(256 * 1024).notification_posted().notification();
    for (auto _ : state) {
        // A protobuf message copy is deep: each iteration duplicates the strings, the 256 KiB
        // picture among them.
        VLNotificationPayload copy = payload;
        benchmark::DoNotOptimize(copy);
    }
}

void copySharedPayloadWithPicture(benchmark::State& state) {
    const SharedNotificationPayload payload(
        notificationEnvelope(256 * 1024).notification_posted().notification());
    // The original stays alive across the loop, so dropping a copy never releases the last holder
    // of the shared body.
    for (auto _ : state) {
        SharedNotificationPayload copy = payload;
        benchmark::DoNotOptimize(copy);
    }
}

void compareEqualEnvelopes(benchmark::State& state) {
    const auto a = notificationEnvelope(0);
    // A separate object with equal content, so no early mismatch can cut the comparison short.
    const auto b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}

// Registered without Arg, so these functions must not read state.range; the sizes are fixed inside
// them.
BENCHMARK(decodeStatus);
BENCHMARK(decodeNotification);
BENCHMARK(decodeNotificationWithPicture);
BENCHMARK(encodeNotification);
BENCHMARK(encodeNotificationWithPicture);
BENCHMARK(copyPayloadWithPicture);
BENCHMARK(copySharedPayloadWithPicture);
BENCHMARK(compareEqualEnvelopes);

} // namespace
} // namespace velmora
