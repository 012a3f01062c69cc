#pragma once

// velmora run as a person runs it: on a pseudo-terminal of its own (its standard input and output,
// with the terminal's echo and line editing), its standard error captured apart. The test types
// lines, waits (bounded) for what the program prints, ends the input with Ctrl-D and collects the
// exit status. Test code only.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velmora::test {

class TerminalSession {
public:
    using Clock = std::chrono::steady_clock;

    /// Starts `arguments` (the program first) with the process environment changed by `set`
    /// (name to value) and `unset`.
    TerminalSession(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& set = {},
                    const std::vector<std::string>& unset = {}) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
            environment.push_back(entry);
        }
        for (const auto& [name, value] : set)
            environment.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        started_ = Clock::now();
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(errors[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(errors[1]);
        errors_ = errors[0];
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        ::fcntl(errors_, F_SETFL, O_NONBLOCK);
    }

    ~TerminalSession() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (errors_ >= 0) ::close(errors_);
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    /// Types a line and Return.
    void type(const std::string& line) { send(line + "\n"); }

    /// Ctrl-D at the start of a line: the end of the input.
    void endInput() {
        termios modes{};
        ::tcgetattr(master_, &modes);
        send(std::string(1, static_cast<char>(modes.c_cc[VEOF])));
    }

    /// Waits until the terminal shows `line` as a whole line after those already taken; returns
    /// whether it did within `limit`. Lines before it are taken too.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (taken_ < lines_.size()) {
                if (lines_[taken_++] == line) return true;
            }
            if (!pump(deadline)) return false;
        }
    }

    /// Waits until the terminal shows a whole line beginning with `prefix` after those already
    /// taken; gives that line, or nothing after `limit`. Lines before it are taken too.
    std::optional<std::string>
    waitForLineStarting(const std::string& prefix,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (taken_ < lines_.size()) {
                const std::string& line = lines_[taken_++];
                if (line.starts_with(prefix)) return line;
            }
            if (!pump(deadline)) return std::nullopt;
        }
    }

    /// Waits until the program's standard error (its log) holds a whole line beginning with `prefix`;
    /// gives the first such line, or nothing after `limit`.
    std::optional<std::string>
    waitForErrorLineStarting(const std::string& prefix,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = errorText_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                if (std::string_view(errorText_).substr(start, end - start).starts_with(prefix))
                    return errorText_.substr(start, end - start);
            }
            if (!pump(deadline)) return std::nullopt;
        }
    }

    /// Waits for the program's end (bounded) and returns its exit status, or -1 when it did not end
    /// in time or ended by a signal. Everything it printed is collected.
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Clock::now() >= deadline) return -1;
            pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
        }
        // What the program wrote just before it ended.
        while (pump(Clock::now() + std::chrono::milliseconds(50))) {
        }
        return exitStatus_;
    }

    /// Every whole line the terminal showed so far (echoed input included), carriage returns removed.
    const std::vector<std::string>& lines() const { return lines_; }
    /// The lines not yet taken by waitForLine.
    std::vector<std::string> untaken() const {
        return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(taken_), lines_.end());
    }
    /// The program's process id while it runs.
    pid_t pid() const { return pid_; }
    /// What the program wrote to standard error.
    const std::string& errors() const { return errorText_; }
    /// Time from the start to the first line that equals `line`, when one was seen.
    std::optional<Clock::duration> timeTo(const std::string& line) const {
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == line) return lineTimes_[i] - started_;
        return std::nullopt;
    }

private:
    void send(const std::string& bytes) {
        std::size_t done = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                pump(Clock::now() + std::chrono::milliseconds(10));
        }
    }

    // Reads what is available until `deadline`; false when nothing came (or both ends closed).
    bool pump(Clock::time_point deadline) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {errors_, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) <= 0) return false;
        bool got = false;
        char buffer[4096];
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                got = true;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\r') continue;
                    if (buffer[i] == '\n') {
                        lines_.push_back(std::move(partial_));
                        lineTimes_.push_back(Clock::now());
                        partial_.clear();
                    } else {
                        partial_.push_back(buffer[i]);
                    }
                }
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(errors_, buffer, sizeof buffer);
            if (n > 0) {
                got = true;
                errorText_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return got;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int errors_ = -1;
    int exitStatus_ = -1;
    Clock::time_point started_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> lineTimes_;
    std::size_t taken_ = 0;
    std::string partial_;
    std::string errorText_;
};

} // namespace velmora::test
