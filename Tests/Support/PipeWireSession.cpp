/*
 * Brings up a private PipeWire graph out of child processes and takes it down again. The
 * constructor checks the tools, makes a folder, points the environment at it and then starts the
 * daemons one by one; a failure on the way leaves a reason in `unavailable_` and returns normally,
 * so the destructor still cleans up what was started. Children go through one spawn helper that
 * passes on the current environment, which is why the variables must be set before the first
 * daemon starts. Daemons and the test's own programs are kept in separate lists because they are
 * stopped differently.
 */
#include "Support/PipeWireSession.h"

#include "Support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Spawns argv[0] (found on PATH) with the process's environment; standard output to `out` (or
// /dev/null), standard error discarded. -1 when it cannot be started.
pid_t spawnWith(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, an error number, so `rc` decides and
    // not `pid`.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits (bounded) for the process to end; its exit status, or -1 when it did not end.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on an
    // error. Either of the last two ends the wait, and only the pid counts as ended.
    waitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; }, limit);
    if (ended != pid) return -1;
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9,
    // gives 137. That keeps it apart from the -1 of a child that did not end.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

} // namespace

PipeWireSession::PipeWireSession(Bus bus) {
    // Checked before anything is created or set, so a missing tool leaves the environment
    // untouched.
    for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli"}) {
        if (std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) != 0) {
            unavailable_ = std::string(tool) + " is not installed";
            return;
        }
    }
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-pipewire.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        unavailable_ = "no temporary folder";
        return;
    }
    folder_ = pattern; // mkdtemp makes it 0700, as a runtime folder must be
    std::filesystem::create_directories(folder_ / "config");
    std::filesystem::create_directories(folder_ / "state");
    const auto busSocket = folder_ / "bus";
    const bool ownBus = bus == Bus::own;
    // This has to come before the setenv calls, so that a test without a bus to inherit keeps its
    // own environment.
    if (!ownBus && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        unavailable_ = "no session bus to join";
        return;
    }
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    if (ownBus) setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busSocket.string()).c_str(), 1);
    // A remote or runtime folder named in the inherited environment would take clients to another
    // PipeWire server despite the new XDG_RUNTIME_DIR.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
        unsetenv(name);

    // Each step waits for the one before: the bus's socket, pipewire's socket, then wireplumber as a
    // client of the graph.
    const auto startDaemon = [&](std::vector<std::string> argv, auto ready, const char* what) {
        const pid_t pid = spawnWith(argv, {});
        if (pid < 0) {
            unavailable_ = std::string(what) + " could not be started";
            return false;
        }
        // Recorded before the wait, so the destructor also stops a daemon that started but never
        // became ready.
        daemons_.push_back(pid);
        // The wait ends early when the daemon exits, so a crash is reported without sitting out
        // the 20 seconds. The second check of `running` rejects a daemon that has exited even if
        // its socket file exists.
        if (!waitUntil([&] { return ready() || !running(pid); }, 20s) || !running(pid)) {
            unavailable_ = std::string(what) + " did not come up";
            return false;
        }
        return true;
    };
    const auto exists = [](std::filesystem::path p) {
        return [p] {
            std::error_code ec;
            return std::filesystem::exists(p, ec);
        };
    };
    if (ownBus && !startDaemon({"dbus-daemon", "--session", "--address=unix:path=" + busSocket.string(),
                                "--nofork", "--nopidfile"},
                               exists(busSocket), "dbus-daemon"))
        return;
    if (!startDaemon({"pipewire"}, exists(folder_ / "pipewire-0"), "pipewire")) return;
    if (!startDaemon(
            {"wireplumber"},
            [this] {
                // Each attempt runs pw-cli afresh; no output, or output without the name, just
                // means another try until the limit.
                const auto clients = output({"pw-cli", "ls", "Client"});
                return clients && clients->find("\"WirePlumber\"") != std::string::npos;
            },
            "wireplumber"))
        return;
}

PipeWireSession::~PipeWireSession() {
    // Iterates over a copy, because `stop` erases each pid from `programs_`.
    for (const pid_t pid : std::vector<pid_t>(programs_))
        stop(pid, SIGKILL);
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        kill(*it, SIGTERM);
        if (reap(*it, 10s) < 0) {
            kill(*it, SIGKILL);
            reap(*it, 10s);
        }
    }
    std::error_code ec;
    // The folder is still empty when the constructor gave up before creating one.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::optional<std::string> PipeWireSession::output(const std::vector<std::string>& argv) const {
    const auto file = folder_ / ("output." + std::to_string(getpid()) + ".txt");
    const pid_t pid = spawnWith(argv, file);
    if (pid < 0) return std::nullopt;
    // Only a program that does not end yields nothing; one that exits with an error status still
    // has its output returned.
    if (reap(pid, 20s) < 0) {
        kill(pid, SIGKILL);
        reap(pid, 10s);
        return std::nullopt;
    }
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::array<char, 4096> chunk;
        std::size_t n = 0;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
            text.append(chunk.data(), n);
        std::fclose(f);
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return text;
}

pid_t PipeWireSession::start(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile) {
    const pid_t pid = spawnWith(argv, stdoutFile);
    if (pid > 0) programs_.push_back(pid);
    return pid;
}

int PipeWireSession::stop(pid_t pid, int signal) {
    const auto it = std::find(programs_.begin(), programs_.end(), pid);
    // A pid that `start` did not record, or that was stopped already, is never signalled, since
    // the system may have given that number to another process.
    if (it == programs_.end()) return -1;
    programs_.erase(it);
    kill(pid, signal);
    int status = reap(pid, 20s);
    if (status < 0) {
        kill(pid, SIGKILL);
        // After this the status is normally 137, which tells the caller that the first signal was
        // not enough.
        status = reap(pid, 10s);
    }
    return status;
}

} // namespace velmora::test
