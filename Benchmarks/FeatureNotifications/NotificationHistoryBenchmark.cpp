// The notification history on a real SQLite file: how fast notifications are recorded (each one its
// own transaction, as the feature writes them), and how long a search for a word takes over 100,000
// notifications of one phone, the first time (every row opened) and afterwards (rows opened once).
//
// VELMORA_BENCH_DIR chooses the folder of the files (default: the system's temporary folder).

#include "FeatureNotifications/NotificationHistory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

using namespace velmora;

namespace {

const Bytes key(32, 0x5c);
const std::string device = "0123456789abcdef0123456789abcdef";

std::filesystem::path benchDir() {
    const char* chosen = std::getenv("VELMORA_BENCH_DIR");
    auto dir = std::filesystem::path(chosen ? chosen : std::filesystem::temp_directory_path().string()) /
               ("velmora-history-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

VLNotificationPayload notification(int i) {
    static const char* words[] = {"lunch",   "meeting",  "invoice", "parcel",
                                  "weekend", "reminder", "photo",   "call"};
    VLNotificationPayload p;
    p.set_key("0|com.app|" + std::to_string(i));
    p.set_package(i % 3 ? "com.chat.app" : "com.mail.app");
    p.set_app_label(i % 3 ? "Chat" : "Mail");
    p.set_title("Contact " + std::to_string(i % 500));
    // One notification in a hundred mentions the word searched for.
    p.set_text(std::string("About the ") + words[i % 8] + " " + std::to_string(i) +
               (i % 100 == 7 ? " Rendezvous" : ""));
    p.set_post_time_ms(1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 1000);
    auto* action = p.add_actions();
    action->set_title("Reply");
    action->mutable_remote_input();
    return p;
}

void recordRate(benchmark::State& state) {
    const auto dir = benchDir();
    NotificationHistory history(dir / "notifications.sqlite", key);
    int i = 0;
    for (auto _ : state)
        history.record(device, notification(i++));
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(recordRate)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 100,000 notifications, made once for all search benchmarks.
struct Populated {
    std::filesystem::path dir = benchDir();
    std::filesystem::path file = dir / "notifications.sqlite";
    Populated() {
        NotificationHistory history(file, key);
        for (int i = 0; i < 100'000; ++i)
            history.record(device, notification(i));
    }
    ~Populated() { std::filesystem::remove_all(dir); }
};

Populated& populated() {
    static Populated instance;
    return instance;
}

void searchFirstTime(benchmark::State& state) {
    auto& data = populated();
    std::size_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto history = std::make_unique<NotificationHistory>(data.file, key);
        state.ResumeTiming();
        found = history->entries(device, "rendezvous").size();
        state.PauseTiming();
        history.reset();
        state.ResumeTiming();
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(searchFirstTime)->Unit(benchmark::kMillisecond)->Iterations(3);

void searchAgain(benchmark::State& state) {
    auto& data = populated();
    NotificationHistory history(data.file, key);
    history.entries(device, std::nullopt); // opens every row once
    std::size_t found = 0;
    for (auto _ : state)
        found = history.entries(device, "RENDEZVOUS").size();
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(searchAgain)->Unit(benchmark::kMillisecond);

void searchAccented(benchmark::State& state) {
    auto& data = populated();
    NotificationHistory history(data.file, key);
    history.entries(device, std::nullopt);
    std::size_t found = 0;
    for (auto _ : state)
        found = history.entries(device, "  rendezvoüs ").size();
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(searchAccented)->Unit(benchmark::kMillisecond);

} // namespace
