#pragma once

// The line-command interpreter over the desktop client: one text line at a time in, short
// machine-readable reply lines out (a keyword, then its arguments after single blanks), and after
// the first connect asynchronous event lines for connection-state changes and for clipboard texts
// from the phone.
//
// Commands: "pair <address>", "phones", "connect [<device id>]", "status", "clip get",
// "clip set <text>", "quit"; while a pairing waits for its code to be confirmed, every line is the
// answer ("yes" or "no"). Texts that come from the phone or from files (names, device ids, clipboard
// texts) are printed through TerminalText::escaped, so none can break a line or drive the terminal;
// a clip the phone marks sensitive is announced without its text ("event clip-sensitive").

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Task.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraDesktop/ShellClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class DesktopShell : public Actor, public DesktopShellTexts {
public:
    /// Receives one whole line, without its terminator. Called from the shell's actor and from the
    /// watcher tasks at the same time: the owner makes each call one whole write.
    using Output = std::function<void(std::string_view line)>;

    /// A shell over `client` whose lines go to `out`. Nothing is printed and no task starts. The
    /// watcher tasks run on `executor`, the shell itself on a strand of it.
    DesktopShell(const Executor& executor, std::shared_ptr<ShellClient> client, Output out);
    /// Destroy only after `quit` (or `endOfInput`) has returned: the pairing tasks use the shell.
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    /// Interprets one line and returns once its reply lines were passed to `out` (a pairing is only
    /// started). False only after "quit"; the caller then stops feeding lines.
    Awaitable<bool> handle(std::string line);

    /// The end of the input: a code confirmation still pending is answered no, then everything
    /// "quit" does runs (pairings and watchers ended, the client disconnected, "bye").
    Awaitable<void> endOfInput();

    /// The words of a line: cut at the blank U+0020 only, into at most three words; runs of blanks
    /// between the first words count as one separator, and the third word is everything after the
    /// single blank that ends the second, inner and leading blanks included. `line` is expected
    /// trimmed; an empty line gives no words.
    static std::vector<std::string> words(std::string_view line);

    /// The code as both screens show it: decimal, at least six digits with leading zeros.
    static std::string codeText(std::uint32_t code);

private:
    Awaitable<bool> interpret(std::string line);
    Awaitable<void> runCommand(const std::vector<std::string>& words, bool& goOn);
    void answerCode(std::string_view answer);
    void startPairing(HostPort address);
    Awaitable<bool> askCode(std::uint32_t code);
    Awaitable<void> connect(std::string deviceID);
    void startWatchers();
    Awaitable<void> quit();

    Executor executor_;
    std::shared_ptr<ShellClient> client_;
    Output out_;
    std::optional<Promise<bool>> code_; // the pending code confirmation
    std::vector<Task> pairings_;        // every pairing started, the newest last
    std::vector<Task> watchers_;        // the two watchers, once the first connect chose a phone
};

} // namespace velmora
