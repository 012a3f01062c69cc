#include "VelmoraDesktop/DesktopShell.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraDesktop/TerminalText.h"
#include "VelmoraSession/PhoneAddress.h"

#include <cstdio>
#include <utility>

namespace velmora {

namespace {

std::string safe(std::string_view text) {
    return TerminalText::escaped(text);
}

} // namespace

DesktopShell::DesktopShell(const Executor& executor, std::shared_ptr<ShellClient> client, Output out,
                           TextOutput textOut)
    : Actor(executor), executor_(executor), client_(std::move(client)), out_(std::move(out)),
      textOut_(std::move(textOut)) {
    if (!textOut_)
        textOut_ = [out = out_](std::string prefix, std::string text) { out(prefix + safe(text)); };
}

DesktopShell::~DesktopShell() {
    for (auto& task : pairings_)
        task.cancel();
    for (auto& task : watchers_)
        task.cancel();
}

std::vector<std::string> DesktopShell::words(std::string_view line) {
    std::vector<std::string> result;
    std::size_t i = 0;
    while (result.size() < 2) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i == line.size()) return result;
        const std::size_t end = std::min(line.find(' ', i), line.size());
        result.emplace_back(line.substr(i, end - i));
        if (end == line.size()) return result;
        i = end + 1; // the single blank that ends the word
    }
    if (result.size() == 2 && i < line.size()) {
        // A third word takes the rest after the one blank that ended the second, as it is. Only a
        // line that ends in blanks (an untrimmed one) could leave nothing but blanks here.
        if (line.find_first_not_of(' ', i) != std::string_view::npos) result.emplace_back(line.substr(i));
    }
    return result;
}

std::string DesktopShell::codeText(std::uint32_t code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06u", static_cast<unsigned>(code));
    return buffer;
}

Awaitable<bool> DesktopShell::handle(std::string line) {
    return onActor([this, line = std::move(line)]() -> Awaitable<bool> { return interpret(line); });
}

Awaitable<void> DesktopShell::endOfInput() {
    return onActor([this]() -> Awaitable<void> {
        // Nobody is left to answer: the pairing is declined rather than left half-open. The declined
        // pairing gets a moment to tell the phone so before quit ends it; only a moment, because a
        // phone whose own answer never comes would hold it until the pairing time-out.
        if (code_) {
            std::exchange(code_, std::nullopt)->resolve(false);
            auto settle = [this]() -> Awaitable<void> {
                for (auto& task : pairings_)
                    co_await task.join();
            };
            co_await withTimeout(SystemSleeper::shared(), declineGrace, std::move(settle));
        }
        co_await quit();
    });
}

Awaitable<bool> DesktopShell::interpret(std::string line) {
    const std::string_view trimmed = PhoneAddress::trimSpace(line, true);
    if (code_) {
        answerCode(trimmed);
        co_return true;
    }
    const auto list = words(trimmed);
    if (list.empty()) co_return true;
    bool goOn = true;
    const auto ran = co_await captureFailure(runCommand(list, goOn));
    // A client call that failed where the command defines no failure of its own.
    if (!ran) out_("error " + reason(ran.error()));
    co_return goOn;
}

Awaitable<void> DesktopShell::runCommand(const std::vector<std::string>& w, bool& goOn) {
    const std::string& keyword = w[0];
    const std::size_t count = w.size();
    if (keyword == "pair" && count == 2) {
        auto address = PhoneAddress::parse(w[1]);
        if (!address) {
            out_("error not an address: host[:port]");
            co_return;
        }
        startPairing(std::move(*address));
    } else if (keyword == "phones" && count == 1) {
        const auto phones = co_await client_->pairedPhones();
        for (const auto& phone : phones)
            out_("phone " + safe(phone.deviceID) + " " + safe(phone.name));
        out_("end");
    } else if (keyword == "connect" && count == 1) {
        const auto phones = co_await client_->pairedPhones();
        if (phones.empty()) {
            out_("error no paired phone");
            co_return;
        }
        co_await connect(phones.front().deviceID);
    } else if (keyword == "connect" && count == 2) {
        co_await connect(w[1]);
    } else if (keyword == "status" && count == 1) {
        out_("status " + safe(describe(client_->connectionStatus().state)));
    } else if (keyword == "clip" && count == 2 && w[1] == "get") {
        const auto text = co_await client_->clipboardText();
        if (text) {
            textOut_("clip ", std::move(*text));
        } else {
            out_("clip none");
        }
    } else if (keyword == "clip" && count == 3 && w[1] == "set") {
        // Answered once the text is queued: the phone's answer, which a phone may withhold, is
        // waited for by the client, and a failed push comes back as an event line.
        const bool sent = co_await client_->setClipboardText(w[2]);
        // Without a session nothing reaches the phone; saying "sent" then would be untrue.
        out_(sent ? "clip sent" : "clip not sent");
    } else if (keyword == "quit" && count == 1) {
        co_await quit();
        goOn = false;
    } else {
        out_("error unknown command");
    }
}

void DesktopShell::answerCode(std::string_view answer) {
    if (answer == "yes" || answer == "no") {
        std::exchange(code_, std::nullopt)->resolve(answer == "yes");
    } else {
        out_("error answer yes or no");
    }
}

void DesktopShell::startPairing(HostPort address) {
    auto body = [this, address = std::move(address)]() -> Awaitable<void> {
        MacPairing::ConfirmCode confirm = [this](std::uint32_t code) { return askCode(code); };
        std::exception_ptr failure;
        try {
            const PairedPhone phone = co_await client_->pairWithCode(address, confirm);
            out_("paired " + safe(phone.deviceID) + " " + safe(phone.name));
        } catch (...) {
            failure = std::current_exception();
        }
        // A pairing ended by quit says nothing more.
        if (failure && !isCancellation(failure)) out_("pairing failed " + reason(failure));
    };
    std::erase_if(pairings_, [](const Task& task) { return task.done(); });
    pairings_.push_back(Task::spawnOn(strand(), std::move(body)));
}

Awaitable<bool> DesktopShell::askCode(std::uint32_t code) {
    return onActor([this, code]() -> Awaitable<bool> {
        // One confirmation can be pending: an earlier pairing still waiting is declined, so that it
        // ends instead of waiting for ever.
        if (code_) std::exchange(code_, std::nullopt)->resolve(false);
        Promise<bool> answer;
        code_ = answer;
        out_("code " + codeText(code));
        std::exception_ptr failure;
        bool yes = false;
        try {
            yes = co_await answer.take();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A pairing cancelled while it waits leaves no question behind.
            if (code_ && code_->sameAs(answer)) code_.reset();
            std::rethrow_exception(failure);
        }
        co_return yes;
    });
}

Awaitable<void> DesktopShell::connect(std::string deviceID) {
    startWatchers();
    const auto connected = co_await captureFailure(client_->connect(deviceID));
    if (!connected) {
        out_("error not paired: " + safe(deviceID));
        co_return;
    }
    out_("connecting");
}

void DesktopShell::startWatchers() {
    if (!watchers_.empty()) return;
    // Both streams are taken now, so the state watcher starts from the status that holds at this
    // moment and no clip that arrives from here on is missed. The watchers use only the output
    // callback, never the shell.
    auto statuses = client_->connectionStatuses();
    auto clips = client_->phoneClips();
    auto failures = client_->clipSendFailures();
    auto stateWatcher = [out = out_, statuses = std::move(statuses)]() mutable -> Awaitable<void> {
        std::optional<std::string> last;
        for (;;) {
            auto status = co_await statuses.next();
            if (!status) break;
            std::string text = describe(status->state);
            if (text == last) continue; // a change of the multicast hint alone
            out("event state " + safe(text));
            last = std::move(text);
        }
    };
    auto clipWatcher = [out = out_, textOut = textOut_,
                        clips = std::move(clips)]() mutable -> Awaitable<void> {
        for (;;) {
            auto clip = co_await clips.next();
            if (!clip) break;
            // A password copied on the phone stays off the terminal and out of captured output;
            // "clip get" shows it when asked for.
            if (clip->sensitive) {
                out("event clip-sensitive");
            } else {
                textOut("event clip ", std::move(clip->text));
            }
        }
    };
    auto failureWatcher = [out = out_, failures = std::move(failures)]() mutable -> Awaitable<void> {
        while (auto failure = co_await failures.next())
            out("event clip-failed " + std::string(rawValue(*failure)));
    };
    watchers_.push_back(Task::spawn(executor_, std::move(stateWatcher)));
    watchers_.push_back(Task::spawn(executor_, std::move(clipWatcher)));
    watchers_.push_back(Task::spawn(executor_, std::move(failureWatcher)));
}

Awaitable<void> DesktopShell::quit() {
    for (auto& task : pairings_)
        task.cancel();
    for (auto& task : watchers_)
        task.cancel();
    for (auto& task : pairings_)
        co_await task.join();
    for (auto& task : watchers_)
        co_await task.join();
    co_await client_->disconnect();
    out_("bye");
}

} // namespace velmora
