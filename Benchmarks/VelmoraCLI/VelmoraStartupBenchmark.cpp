// velmora started on a pseudo-terminal as a person starts it. LaunchToFirstAnswer: the time from the
// launch until the answer to "status" appears (the shell reads commands from then on; the program
// prints no prompt of its own), with this computer's identity already in the keyring.
// ConnectedIdle: paired with and connected to the simulated phone over TLS on 127.0.0.1, then left
// idle; its peak and current resident memory.
//
// Needs gnome-keyring on a private session bus and, because connecting broadcasts its probe and
// browses for the phone, network namespaces of its own:
//   Tests/Support/with-netns.sh Tests/Support/with-keyring.sh VelmoraStartupBenchmark

#include "VelmoraCLITests/TerminalPhone.h"
#include "VelmoraCLITests/TerminalSession.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace velmora;
using namespace velmora::test;

namespace {

namespace fs = std::filesystem;

const std::string program = VELMORA_PROGRAM;

// The keyring and the namespaces the program needs here; a reason when one is missing.
std::optional<std::string> missingService() {
    const char* keyring = std::getenv("VELMORA_KEYRING");
    if (keyring == nullptr || std::string(keyring) != "ready")
        return "run under Tests/Support/with-keyring.sh (no keyring ready)";
    if (std::getenv("VELMORA_NETNS") == nullptr) return "run under Tests/Support/with-netns.sh";
    return std::nullopt;
}

// A fresh configuration directory for one benchmark.
struct Scratch {
    fs::path path;
    Scratch() {
        char pattern[] = "/tmp/velmora-startup.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// VmHWM and VmRSS of a process, in KiB.
std::map<std::string, double> memoryOf(pid_t pid) {
    std::map<std::string, double> kib;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"VmHWM", "VmRSS", "Threads"})
            if (line.starts_with(std::string(key) + ":"))
                kib[key] = std::stod(line.substr(std::strlen(key) + 1));
    }
    return kib;
}

std::vector<std::string> arguments(const fs::path& config) {
    return {program, "--name", "Bench Desk", "--config", (config / "config").string()};
}

void LaunchToFirstAnswer(benchmark::State& state) {
    if (auto reason = missingService()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    Scratch scratch;
    {
        // The first run creates the identity; the measured ones load it, as every later start does.
        TerminalSession first(arguments(scratch.path));
        first.type("quit");
        first.waitForExit();
    }
    double peakKiB = 0;
    for (auto _ : state) {
        TerminalSession terminal(arguments(scratch.path));
        terminal.type("status");
        if (!terminal.waitForLine("status idle")) {
            state.SkipWithError("no answer to status");
            return;
        }
        const auto ready = terminal.timeTo("status idle");
        state.SetIterationTime(std::chrono::duration<double>(*ready).count());
        peakKiB = std::max(peakKiB, memoryOf(terminal.pid())["VmHWM"]);
        terminal.type("quit");
        if (terminal.waitForExit() != 0) {
            state.SkipWithError("velmora did not end with status 0");
            return;
        }
    }
    state.counters["peak_rss_MiB"] = peakKiB / 1024;
}
BENCHMARK(LaunchToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void ConnectedIdle(benchmark::State& state) {
    if (auto reason = missingService()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    Scratch scratch;
    TerminalPhone phone;
    TerminalSession terminal(arguments(scratch.path));
    const auto paired = phone.pair(terminal);
    if (!paired) {
        state.SkipWithError(paired.error().c_str());
        return;
    }
    terminal.type("connect");
    if (!terminal.waitForLine(std::string("event state connected ") + TerminalPhone::name,
                              std::chrono::seconds(20))) {
        state.SkipWithError("not connected");
        return;
    }
    std::map<std::string, double> memory;
    for (auto _ : state) {
        // Idle: connected, the session's keep-alive running, nothing typed.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        memory = memoryOf(terminal.pid());
    }
    state.counters["peak_rss_MiB"] = memory["VmHWM"] / 1024;
    state.counters["rss_MiB"] = memory["VmRSS"] / 1024;
    state.counters["threads"] = memory["Threads"];
    terminal.type("quit");
    terminal.waitForExit();
}
BENCHMARK(ConnectedIdle)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
