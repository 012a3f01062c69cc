#pragma once

// The simulated phone as a person at a velmora terminal meets it: its TLS server on 127.0.0.1 with
// the bulk listener and the clipboard service, and the phone's half of pairing by code played while
// the person types. Shared by the terminal tests and the start-up measurement. Test code only.

#include "TerminalSession.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Task.h"

#include "Support/PairingPhoneScript.h"
#include "Support/SimulatedPhoneBulk.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhonePeer.h"
#include "Support/SimulatedPhoneServer.h"

#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class TerminalPhone {
public:
    static constexpr const char* name = "Simulated Phone";

    TerminalPhone() {
        auto ack = server.helloAck();
        ack.set_bulk_port(bulk.port());
        server.setHelloAck(ack);
        clipboard = SimulatedPhoneClipboard::make(
            bulk.executor(), [this] { return server.phone(); },
            [this] { return bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
        installPhonePeers(server, {clipboard});
    }
    ~TerminalPhone() {
        clipboard->stop();
        server.stop();
    }
    TerminalPhone(const TerminalPhone&) = delete;
    TerminalPhone& operator=(const TerminalPhone&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }

    /// The code as both screens show it: six digits, leading zeros kept.
    static std::string codeText(std::uint32_t code) {
        char text[16];
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(code));
        return text;
    }

    /// Types "pair <address>" and plays the phone up to the code: its commitment and its answer to
    /// the computer's nonce. Gives the code the phone shows, or nothing.
    std::optional<std::uint32_t> pairUpToTheCode(TerminalSession& terminal) {
        const auto before = server.handshakesCompleted();
        terminal.type("pair " + address());
        if (!server.waitForPhone(before)) return std::nullopt;
        const auto macKey = server.clientFingerprint();
        if (!macKey) return std::nullopt;
        script.emplace(CodeScript{{server.fingerprint(), *macKey, name, "Simulator"}, random.bytes(32)});
        server.on(VLEnvelope::kPairNonce, answerNonce(*script, notes));
        server.send(pairCommit(script->nPhone));
        const bool shown = notes->waitUntil([](const PhoneView& view) { return view.code.has_value(); },
                                            std::chrono::seconds(10));
        if (!shown) return std::nullopt;
        return notes->view().code;
    }

    /// The phone's user says yes (or no) to the code.
    void confirm(bool yes) { server.send(pairConfirm(script->identity, yes)); }

    /// Pairs as a person does: the code appears on both screens and both users say yes. Gives the
    /// phone's device id and name as the terminal showed them, or what went wrong.
    std::expected<std::pair<std::string, std::string>, std::string> pair(TerminalSession& terminal) {
        const auto code = pairUpToTheCode(terminal);
        if (!code) return std::unexpected("the phone saw no pairing");
        if (!terminal.waitForLine("code " + codeText(*code)))
            return std::unexpected("the terminal showed no code " + codeText(*code));
        confirm(true);
        terminal.type("yes");
        const auto paired = terminal.waitForLineStarting("paired ", std::chrono::seconds(20));
        if (!paired) return std::unexpected("no \"paired\" line; errors: " + terminal.errors());
        const std::string rest = paired->substr(std::string_view("paired ").size());
        const auto blank = rest.find(' ');
        if (blank == std::string::npos)
            return std::unexpected("a \"paired\" line without a name: " + *paired);
        return std::pair(rest.substr(0, blank), rest.substr(blank + 1));
    }

    /// The phone copies a text; false when its copy did not end in time.
    bool copies(std::string text, bool sensitive = false) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto body = [clip = clipboard, text = std::move(text), sensitive, done,
                     at = ++copied_]() -> Awaitable<void> {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, Bytes(text.begin(), text.end()));
            co_await clip->copy(std::move(reps), at, sensitive);
            done->set_value();
        };
        copyTasks_.push_back(Task::spawn(bulk.executor(), std::move(body)));
        return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    /// Whether the phone took `text` from the computer (waits a bounded time for it).
    bool receives(std::string_view text) {
        const Bytes wanted(text.begin(), text.end());
        return clipboard->state().waitUntil([&] {
            for (const auto& [clip, applied] : clipboard->pushesReceivedLocked())
                if (applied && clip.reps.size() == 1 && clip.reps[0].second == wanted) return true;
            return false;
        });
    }

    SystemRandom random;
    SimulatedPhoneServer server;
    SimulatedPhoneBulkServer bulk{server.identity()};
    std::shared_ptr<SimulatedPhoneClipboard> clipboard;
    std::shared_ptr<PhoneNotes> notes = std::make_shared<PhoneNotes>();
    std::optional<CodeScript> script;

private:
    std::int64_t copied_ = 0;
    std::vector<Task> copyTasks_;
};

} // namespace velmora::test
