#pragma once

// A private PipeWire session for one test process: a D-Bus session bus, the pipewire daemon and the
// wireplumber session manager (without it nothing is linked) under a fresh runtime folder. The
// process's environment is pointed at it, so libpipewire in the process and every pw-* tool the test
// starts connect there and nowhere else. No sound card is needed: the graph runs on PipeWire's dummy
// driver. When a daemon cannot be started, `unavailable()` says why and the test skips with it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class PipeWireSession {
public:
    /// Which session bus wireplumber joins: one of the session's own, or the one the process already
    /// has (a test whose keyring lives on it keeps that bus for the library).
    enum class Bus { own, inherited };

    /// Starts the bus, pipewire and wireplumber in that order and waits (bounded) until wireplumber
    /// has joined the graph. Construct before any thread of the test starts: it sets environment
    /// variables (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS unless the bus is inherited, the XDG
    /// config and state folders). An inherited bus needs DBUS_SESSION_BUS_ADDRESS set.
    explicit PipeWireSession(Bus bus = Bus::own);
    /// Stops every process it started, the daemons last, and removes the folder.
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    /// Empty when the session is up; else why it is not.
    const std::string& unavailable() const { return unavailable_; }
    const std::filesystem::path& folder() const { return folder_; }

    /// Runs a program of the session to its end; what it wrote on standard output, none when it could
    /// not run or did not end within the bound.
    std::optional<std::string> output(const std::vector<std::string>& argv) const;

    /// Starts a program in the session with its standard output into `stdoutFile` (or discarded); its
    /// process id, or -1.
    pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile = {});
    /// Ends a program `start` started: `signal` first (SIGINT lets pw-record finish its file), then
    /// SIGKILL if it does not end within the bound. Its exit status (or -1).
    int stop(pid_t pid, int signal);

private:
    std::filesystem::path folder_;
    std::string unavailable_;
    std::vector<pid_t> daemons_;  // started in order, stopped in reverse
    std::vector<pid_t> programs_; // started by the test, not yet stopped
};

} // namespace velmora::test
