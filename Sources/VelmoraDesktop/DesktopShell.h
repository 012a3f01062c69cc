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
// "clip set" is answered once the text is queued for the phone; a push that then fails is told as
// "event clip-failed <outcome>".

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Sleeper.h"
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
    /// Receives one line made of `prefix` (safe to print) and `text`, which the owner prints through
    /// `TerminalText::escaped` (or its pieces): how clipboard texts, which may be long, leave the
    /// shell without an escaped copy of their own. Called as `Output` is.
    using TextOutput = std::function<void(std::string prefix, std::string text)>;

    /// A shell over `client` whose lines go to `out`, and its clipboard texts to `textOut` (to `out`,
    /// escaped, without one). Nothing is printed and no task starts. The watcher tasks run on
    /// `executor`, the shell itself on a strand of it.
    DesktopShell(const Executor& executor, std::shared_ptr<ShellClient> client, Output out,
                 TextOutput textOut = nullptr);
    /// Destroy only after `quit` (or `endOfInput`) has returned: the pairing tasks use the shell.
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    /// Interprets one line and returns once its reply lines were passed to `out` (a pairing is only
    /// started). False only after "quit"; the caller then stops feeding lines.
    Awaitable<bool> handle(std::string line);

    /// The end of the input: a code confirmation still pending is answered no (and its pairing given
    /// up to `declineGrace` to send that answer), then everything "quit" does runs (pairings and
    /// watchers ended, the client disconnected, "bye").
    Awaitable<void> endOfInput();

    /// How long the end of the input waits for a declined pairing to tell the phone.
    static constexpr Nanoseconds declineGrace = std::chrono::seconds(3);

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
    TextOutput textOut_;
    std::optional<Promise<bool>> code_; // the pending code confirmation
    std::vector<Task> pairings_;        // every pairing started, the newest last
    std::vector<Task> watchers_;        // the watchers, once the first connect chose a phone
};

} // namespace velmora
