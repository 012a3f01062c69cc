// The simulated phone as a process of its own, for a host program that knows the library only
// through its C header: the TLS control server on 127.0.0.1 with its bulk listener, the mirroring
// video (the real H.264 stream with each picture's number drawn into it), remote control, the
// phone camera and microphone (a sine sweeping up and down), the clipboard, notifications and
// status peers.
//
// It prints what the host needs on stdout, one "key value" line each, then "ready":
//   address 127.0.0.1:<port>     the address to pair with and connect to
//   video <width> <height>       the mirrored picture's size
//   first_frame <id>             the identifier of picture number 0 (picture n carries first + n)
// and then plays the phone's part on commands read from stdin, one a line; each is answered with one
// line beginning "ok <command>" or "fail <command> <reason>":
//   pair                  plays the phone's side of the code pairing the host has started (answered
//                         "ok pair <code>", the six digits the phone shows)
//   clipboard <text>      the phone copies text (answered once the computer acknowledged it)
//   notify <key> <title>  the phone posts a notification
//   notify <key> <title> reply
//                         the same with two actions, as a messaging app has them: "Mark as read"
//                         (index 0) and "Reply" (index 1), which the computer can answer inline
//   actions <n>           waits for n notification actions from the computer; each as
//                         "action <key> <index> reply <text>" / "action <key> open" /
//                         "action <key> dismiss"
//   control               the phone says remote control is available
//   input <n>             waits for n input events applied; answered "ok input <kinds...>"
//   applied <n>           the same, each event on a line of its own before the answer, with when it
//                         was applied (microseconds of this machine's monotonic clock) and its fields:
//                         "event <us> down <x> <y> <button>", "... up <x> <y>",
//                         "... scroll <x> <y> <dx> <dy>", "... key <key> <modifiers> <action>",
//                         "... text <text>", "... global <action>", "... magnify <x> <y> <scale>"
//   flood <n> [<ms>]      the phone posts n notifications in the background, one after another,
//                         and again (the same keys, so the computer holds n at most) until drained;
//                         with <ms>, that many milliseconds apart (at the pace a computer keeps up with)
//   drain                 ends the flood and waits until its last post was sent (or failed to)
//   clock                 the clock of the pictures' capture times: answered "ok clock <offset> <ppm>",
//                         its microseconds being this machine's monotonic clock's times (1 + ppm / 10^6)
//                         plus offset
//   camera                the phone camera as it stands: answered "ok camera <streaming 0|1> <lens id>
//                         <zoom in thousandths>" (lens "-" before the computer started it)
//   microphone            the phone microphone as it stands: answered "ok microphone <streaming 0|1>
//                         <frames sent>"
//   refuse <mirroring|camera|microphone> <permission|busy|none>
//                         the phone refuses that feature's next starts, as a phone whose person
//                         did not allow it (or on which another app holds it) does; "none" allows it
// It stops, closing every connection, when stdin closes. Every wait is bounded.
// One optional argument, "--fps N", sets the mirrored video's picture rate (30 by default; a
// benchmark drives the host at the rate people mirror at).

#include "Support/PairingPhoneScript.h"
#include "Support/SimulatedPhoneBulk.h"
#include "Support/SimulatedPhoneCamera.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhoneControl.h"
#include "Support/SimulatedPhoneMicService.h"
#include "Support/SimulatedPhoneNotifications.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"
#include "Support/WaitUntil.h"

#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr std::chrono::seconds waitLimit{20};

struct Phone {
    SystemRandom random;
    SimulatedPhoneServer server;
    SimulatedPhoneBulkServer bulk{server.identity()};
    SimulatedPhoneVideo video;
    SimulatedPhoneMirroring mirroring{server, video};
    SimulatedPhoneControl control{server, video};
    SimulatedPhoneCamera camera{server, video};
    SimulatedPhoneMicService microphone{server, video, {}};
    std::shared_ptr<SimulatedPhoneClipboard> clipboard;
    std::shared_ptr<SimulatedPhoneNotifications> notifications;
    std::shared_ptr<SimulatedPhoneStatus> status;
    std::shared_ptr<PhoneNotes> pairing;
    Task flood;
    std::shared_ptr<std::promise<void>> flooded;
    std::future<void> floodDone;
    std::atomic<bool> drained{false};

    explicit Phone(SimulatedPhoneVideo::Options videoOptions) : video{videoOptions} {
        auto ack = server.helloAck();
        ack.set_bulk_port(bulk.port());
        ack.add_capabilities("notif.listener");
        ack.add_capabilities("status.v1");
        server.setHelloAck(ack);
        clipboard = SimulatedPhoneClipboard::make(
            bulk.executor(), [this] { return server.phone(); },
            [this] { return bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
        notifications = SimulatedPhoneNotifications::make(bulk.executor(), [this] { return server.phone(); });
        status = SimulatedPhoneStatus::make(bulk.executor(), [this] { return server.phone(); });
        installPhonePeers(server, {clipboard, notifications, status});
        // Each mirroring run numbers its input from 1 again, and the phone's input service with it.
        mirroring.onStart([this] { control.reset(); });
    }

    ~Phone() {
        flood = Task();
        clipboard->stop();
        notifications->stop();
        status->stop();
        server.stop();
    }

    /// Runs phone-side work on the phone's executor; true once it has ended within the limit.
    bool run(std::function<Awaitable<void>()> body) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto task = Task::spawn(bulk.executor(), [body = std::move(body), done]() -> Awaitable<void> {
            co_await body();
            done->set_value();
        });
        return finished.wait_for(waitLimit) == std::future_status::ready;
    }

    // The phone's side of a code pairing on the first connection: it commits, answers the nonce
    // and confirms; the code it shows.
    std::string pair() {
        auto phone = server.waitForPhone(0, waitLimit);
        if (!phone) return "fail pair no_connection";
        const auto macKey = server.clientFingerprint();
        if (!macKey) return "fail pair no_certificate";
        CodeScript script{{server.fingerprint(), *macKey, "Simulated Phone", "Simulator"}, random.bytes(32)};
        pairing = std::make_shared<PhoneNotes>();
        server.on(VLEnvelope::kPairNonce, answerNonce(script, pairing));
        if (!server.send(pairCommit(script.nPhone))) return "fail pair commit_not_sent";
        if (!server.waitForEnvelope(VLEnvelope::kPairNonce)) return "fail pair no_nonce";
        if (!pairing->waitUntil([](const PhoneView& view) { return view.code.has_value(); }, waitLimit))
            return "fail pair no_code";
        if (!server.send(pairConfirm(script.identity, true))) return "fail pair confirm_not_sent";
        char code[16];
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(*pairing->view().code));
        return std::string("ok pair ") + code;
    }

    std::string copy(const std::string& text) {
        std::optional<VLClipAck> ack;
        const bool ended = run([&]() -> Awaitable<void> {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PLAIN_TEXT, Bytes(text.begin(), text.end()));
            ack = co_await clipboard->copy(std::move(reps), 2, false);
        });
        if (!ended || !ack) return "fail clipboard no_ack";
        return "ok clipboard";
    }

    static VLNotificationPayload payload(const std::string& key, const std::string& title, bool replyable) {
        VLNotificationPayload payload;
        if (replyable) {
            auto* read = payload.add_actions();
            read->set_index(0);
            read->set_title("Mark as read");
            auto* action = payload.add_actions();
            action->set_index(1);
            action->set_title("Reply");
            action->mutable_remote_input()->set_label("Reply");
            action->mutable_remote_input()->set_allow_free_form(true);
        }
        payload.set_key(key);
        payload.set_title(title);
        payload.set_text("Lunch?");
        payload.set_package("com.chat");
        payload.set_app_label("Chat");
        payload.set_post_time_ms(1'700'000'000'000);
        return payload;
    }

    std::string notify(const std::string& key, const std::string& title, bool replyable) {
        // As a phone whose listener is registered: it posts once the computer's notifications
        // feature has asked for its snapshot, which it does when it has taken up the session (an
        // answer to a notification posted before would find no session to go to).
        if (!waitUntil([&] { return notifications->snapshotsSent() >= 1; }, waitLimit))
            return "fail notify no_snapshot_request";
        if (!run([&]() { return notifications->post(payload(key, title, replyable)); }))
            return "fail notify not_sent";
        return "ok notify";
    }

    std::string actions(std::size_t count) {
        if (!waitUntil([&] { return notifications->actions().size() >= count; }, waitLimit))
            return "fail actions " + std::to_string(notifications->actions().size()) + "_seen";
        std::ostringstream out;
        for (const auto& action : notifications->actions()) {
            out << "action " << action.key();
            if (action.open_content()) {
                out << " open\n";
            } else if (action.dismiss()) {
                out << " dismiss\n";
            } else {
                out << " " << action.action_index() << " reply " << action.reply_text() << "\n";
            }
        }
        out << "ok actions";
        return out.str();
    }

    std::string input(std::size_t count) {
        if (!control.waitForApplied(count, waitLimit))
            return "fail input " + std::to_string(control.applied().size()) + "_applied";
        std::ostringstream out;
        out << "ok input";
        for (const auto& event : control.applied()) {
            static const char* const kinds[] = {"move",    "down", "up",   "scroll",
                                                "magnify", "key",  "text", "global"};
            out << " " << kinds[event.value.index()];
            if (const auto* text = std::get_if<InputEvent::Text>(&event.value)) out << ":" << text->text;
        }
        return out.str();
    }

    std::string applied(std::size_t count) {
        if (!control.waitForApplied(count, waitLimit))
            return "fail applied " + std::to_string(control.applied().size()) + "_applied";
        const auto events = control.applied();
        const auto times = control.appliedAt();
        std::ostringstream out;
        for (std::size_t i = 0; i < events.size() && i < times.size(); ++i) {
            out << "event "
                << std::chrono::duration_cast<std::chrono::microseconds>(times[i].time_since_epoch()).count();
            std::visit(
                [&out](const auto& e) {
                    using Kind = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<Kind, InputEvent::PointerDown>)
                        out << " down " << e.x << " " << e.y << " " << int(e.button);
                    else if constexpr (std::is_same_v<Kind, InputEvent::PointerUp>)
                        out << " up " << e.x << " " << e.y;
                    else if constexpr (std::is_same_v<Kind, InputEvent::Scroll>)
                        out << " scroll " << e.x << " " << e.y << " " << e.dx << " " << e.dy;
                    else if constexpr (std::is_same_v<Kind, InputEvent::Key>)
                        out << " key " << e.key << " " << e.modifiers << " " << int(e.action);
                    else if constexpr (std::is_same_v<Kind, InputEvent::Text>)
                        out << " text " << e.text;
                    else if constexpr (std::is_same_v<Kind, InputEvent::Global>)
                        out << " global " << int(e.action);
                    else if constexpr (std::is_same_v<Kind, InputEvent::Magnify>)
                        out << " magnify " << e.x << " " << e.y << " " << e.scaleDelta;
                    else
                        out << " move " << e.x << " " << e.y;
                },
                events[i].value);
            out << "\n";
        }
        out << "ok applied";
        return out.str();
    }

    std::string startFlood(int count, int pauseMs) {
        if (flooded) return "fail flood already_running";
        if (count < 1) return "fail flood no_count";
        flooded = std::make_shared<std::promise<void>>();
        floodDone = flooded->get_future();
        flood = Task::spawn(bulk.executor(), [this, count, pauseMs, done = flooded]() -> Awaitable<void> {
            for (int i = 0; !drained; i = (i + 1) % count) {
                try {
                    co_await notifications->post(payload("f" + std::to_string(i), "Flood", false));
                    if (pauseMs > 0) co_await SystemSleeper::shared().sleep(std::chrono::milliseconds(pauseMs));
                } catch (const std::exception&) {
                    // The computer went away mid-flood: that is what the host is testing.
                    break;
                }
            }
            done->set_value();
        });
        return "ok flood";
    }

    std::string drain() {
        if (!flooded) return "fail drain no_flood";
        drained = true;
        if (floodDone.wait_for(waitLimit) != std::future_status::ready) return "fail drain still_sending";
        return "ok drain";
    }

    std::string refuse(std::istream& words) {
        std::string feature, why;
        words >> feature >> why;
        std::optional<VLErrorCode> code;
        if (why == "permission") {
            code = VLErrorCode::PERMISSION_REQUIRED;
        } else if (why == "busy") {
            code = VLErrorCode::BUSY;
        } else if (why != "none") {
            return "fail refuse unknown_reason";
        }
        if (feature == "mirroring") {
            mirroring.refuseWith(code);
        } else if (feature == "camera") {
            camera.refuseWith(code);
        } else if (feature == "microphone") {
            microphone.refuseWith(code);
        } else {
            return "fail refuse unknown_feature";
        }
        return "ok refuse";
    }

    std::string answer(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "pair") return pair();
        if (command == "clipboard") {
            std::string text;
            std::getline(words >> std::ws, text);
            return copy(text);
        }
        if (command == "notify") {
            std::string key, title, extra;
            words >> key >> title >> extra;
            return notify(key, title, extra == "reply");
        }
        std::size_t count = 0;
        if (command == "actions" && words >> count) return actions(count);
        if (command == "control") {
            control.sendAvailability(VLControlState::AVAILABLE);
            return "ok control";
        }
        if (command == "input" && words >> count) return input(count);
        if (command == "applied" && words >> count) return applied(count);
        if (command == "flood" && words >> count) {
            int pauseMs = 0;
            if (!(words >> pauseMs)) pauseMs = 0;
            return startFlood(static_cast<int>(count), pauseMs);
        }
        if (command == "drain") return drain();
        if (command == "clock") {
            std::ostringstream out;
            out << "ok clock " << video.options().clockOffsetUs << " " << video.options().driftPpm;
            return out.str();
        }
        if (command == "camera") {
            const auto settings = camera.settings();
            const std::string lens = settings.lens_id().empty() ? "-" : settings.lens_id();
            return "ok camera " + std::to_string(camera.streaming() ? 1 : 0) + " " + lens + " " +
                   std::to_string(settings.zoom_milli());
        }
        if (command == "microphone")
            return "ok microphone " + std::to_string(microphone.streaming() ? 1 : 0) + " " +
                   std::to_string(microphone.framesSent());
        if (command == "refuse") return refuse(words);
        return "fail " + command + " unknown_command";
    }
};

} // namespace

int main(int argc, char** argv) {
    SimulatedPhoneVideo::Options videoOptions;
    if (argc == 3 && std::string(argv[1]) == "--fps") {
        const int fps = std::atoi(argv[2]);
        if (fps < 1 || fps > 120) {
            std::cerr << "simulated phone: --fps takes 1 to 120" << std::endl;
            return 2;
        }
        videoOptions.fps = fps;
    } else if (argc != 1) {
        std::cerr << "usage: " << argv[0] << " [--fps N]" << std::endl;
        return 2;
    }
    try {
        Phone phone{videoOptions};
        const auto config = phone.video.config();
        std::cout << "address " << SimulatedPhoneServer::host << ":" << phone.server.port() << "\n"
                  << "video " << config.width() << " " << config.height() << "\n"
                  << "first_frame " << phone.video.options().firstFrameID << "\n"
                  << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            std::cout << phone.answer(line) << std::endl;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "simulated phone: " << error.what() << std::endl;
        return 1;
    }
}
