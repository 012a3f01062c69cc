// Pairing, the phone list and the connection through the C functions.

#include "CAPICallsRig.h"

#include "VelmoraCore/QRCode.h"

#include <gtest/gtest.h>

#include <climits>
#include <future>

using namespace velmora;
using namespace velmora::test;

namespace {

// Checks how a handle pairs with a phone, lists it, connects to it and forgets it, and how the
// functions behave without a handle. A call's result says only whether work was started; the
// outcome follows as host events, which the tests wait for. Connecting and setting an address need
// a paired phone, and a pairing by code stays open until the host answers its code event. Where
// timing matters, tests go below the C functions and use CClient directly, planting tasks in it
// under its lock or asking it for a comparison.
TEST(CAPICalls, NullHandleAnswersWithoutWork) {
    velmora_client* none = nullptr;
    EXPECT_EQ(velmora_pair_with_code(none, "127.0.0.1"), -1);
    EXPECT_EQ(velmora_pair_with_qr(none), -1);
    velmora_pair_cancel(none);
    velmora_answer_code(none, 1);
    EXPECT_EQ(velmora_paired_count(none), 0);
    EXPECT_EQ(velmora_paired_id(none, 0), nullptr);
    EXPECT_EQ(velmora_paired_name(none, 0), nullptr);
    EXPECT_EQ(velmora_connect(none, nullptr), -1);
    velmora_disconnect(none);
    velmora_forget(none, "phone");
    EXPECT_EQ(velmora_set_phone_address(none, ""), -1);

    velmora_status_watch(none, 1);
    EXPECT_EQ(velmora_diagnostics(none), nullptr);
    EXPECT_EQ(velmora_notifications(none, nullptr), nullptr);
    velmora_notification_reply(none, "key", "text");
    velmora_notification_action(none, "id", 0, nullptr);
    velmora_notification_open(none, "id");
    velmora_notification_dismiss(none, "id");
    EXPECT_EQ(velmora_settings(none, "clipboard"), nullptr);
    EXPECT_EQ(velmora_set_settings(none, "clipboard", "{}"), -1);
    velmora_set_clipboard(none, "text");
    EXPECT_EQ(velmora_clipboard(none), nullptr);
    const uint8_t byte = 1;
    EXPECT_EQ(velmora_set_clipboard_image(none, &byte, 1, "image/png"), -1);
    // The length is cleared even without a handle, so a caller that reads it after a null answer
    // sees 0 and not a stale size.
    int64_t length = 99;
    EXPECT_EQ(velmora_clipboard_image(none, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(velmora_mount_files(none, "/tmp"), -1);
    velmora_unmount_files(none);

    EXPECT_EQ(velmora_mirror_start(none, 0), -1);
    velmora_mirror_stop(none);
    velmora_mirror_presented(none, 1, 2);
    velmora_control_view(none, 100, 100);
    velmora_control_pointer(none, VELMORA_POINTER_DOWN, 1, 1, 1);
    velmora_control_scroll(none, 1, 1, 1, 1, 1);
    velmora_control_key(none, 65, 2, 1);
    velmora_control_text(none, "text");
    velmora_control_action(none, VELMORA_ACTION_HOME);
    EXPECT_EQ(velmora_shortcut_set(none, VELMORA_ACTION_HOME, 3, 0), -1);
    velmora_shortcuts_reset(none);
}

TEST(CAPIQR, ModulesRowByRowWithoutQuietZone) {
    const std::string text = "velmora";
    uint8_t* modules = nullptr;
    // The result is the side of the symbol in modules. A QR symbol of version v has 17 + 4v
    // modules a side, so 21 is version 1, the smallest.
    ASSERT_EQ(velmora_qr(text.c_str(), &modules), 21);
    ASSERT_NE(modules, nullptr);
    // The expected modules come from the encoder itself, which is addressed by column and then
    // row, while the buffer is indexed as y * 21 + x.
    const auto code = QRCode::encode(text);
    ASSERT_TRUE(code);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x)
            ASSERT_EQ(modules[y * 21 + x], (*code)(x, y) ? 1 : 0) << x << "," << y;
    // The finder's corner is the first byte (no quiet zone), and the one dark module of every
    // symbol sits in column 8 of row 13: the buffer is row by row, not column by column.
    EXPECT_EQ(modules[0], 1);
    EXPECT_EQ(modules[13 * 21 + 8], 1);
    // The same coordinates swapped: index 8 * 21 + 13 = 181 is column 13 of row 8, while the check
    // before it reads index 281. A transposed buffer would exchange the two.
    EXPECT_EQ(modules[8 * 21 + 13], (*code)(13, 8) ? 1 : 0);
    velmora_free(modules);
}

TEST(CAPIQR, RefusalsWriteNothing) {
    uint8_t sentinel = 7;
    // The output pointer starts at a local variable, so a refusal that stores anything in it, even
    // null, is noticed.
    uint8_t* modules = &sentinel;
    EXPECT_EQ(velmora_qr(nullptr, &modules), -1);
    EXPECT_EQ(velmora_qr("text", nullptr), -1);
    const std::string tooLong(667, 'a'); // one byte more than version 20 at level M holds
    EXPECT_EQ(velmora_qr(tooLong.c_str(), &modules), -1);
    EXPECT_EQ(modules, &sentinel);
    // One byte fewer fits: version 20 has 17 + 4 * 20 = 97 modules a side. Only now does the
    // pointer hold a buffer that may be freed; until here it pointed at the sentinel.
    EXPECT_EQ(velmora_qr(std::string(666, 'a').c_str(), &modules), 97);
    velmora_free(modules);
}

// GoogleTest builds a new fixture for every test, so the rig's members start afresh each time.
struct CAPIPairing : ::testing::Test, CAPIRig {};

TEST_F(CAPIPairing, AddressesThatDoNotParseStartNothing) {
    // Among these are the ports just outside 1 to 65535, a port that is missing or not a number,
    // and text after a bracketed address. Spaces around an address are accepted in the next test,
    // but a line feed is not.
    for (const char* address : {"", "   ", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:x",
                                "[::1]x", "bad host", "127.0.0.1\n"}) {
        EXPECT_EQ(velmora_pair_with_code(handle, address), -1) << address;
    }
    EXPECT_EQ(velmora_pair_with_code(handle, nullptr), -1);
    // The handle's state watchers report on their own; no pairing may have begun or ended.
    for (auto kind : {VELMORA_EVENT_PAIRING_CODE, VELMORA_EVENT_PAIRED, VELMORA_EVENT_PAIRING_FAILED,
                      VELMORA_EVENT_QR_PAIRING})
        EXPECT_TRUE(host.events(kind).empty()) << kind;
}

TEST_F(CAPIPairing, LoopbackAddressesAreDialled) {
    // Nothing listens at the default port of the loopback addresses: each pairing is started and
    // ends with a failure event.
    for (const char* address : {" 127.0.0.1 ", "[::1]", "::1"}) {
        // Failures of earlier rounds stay in the record, so each round waits for the count to grow
        // and not merely for an event to exist.
        const auto before = host.events(VELMORA_EVENT_PAIRING_FAILED).size();
        // Zero means that the address parsed and the pairing began. The failure to connect is
        // reported later, by the event alone.
        ASSERT_EQ(velmora_pair_with_code(handle, address), 0) << address;
        ASSERT_TRUE(eventually([&] { return host.events(VELMORA_EVENT_PAIRING_FAILED).size() > before; },
                               std::chrono::seconds(20)))
            << address;
    }
    EXPECT_TRUE(host.events(VELMORA_EVENT_PAIRED).empty());
}

TEST_F(CAPIPairing, CodePairingAcceptedFromInsideTheCodeEvent) {
    // Answers on the very thread that delivers the event. A lock held by the library across the
    // callback and needed by the answer would hang here. The callback is in place before the
    // pairing starts, so the code event cannot slip past it.
    host.onEvent = [this](const velmora_event& event) {
        if (event.kind == VELMORA_EVENT_PAIRING_CODE) velmora_answer_code(handle, 1);
    };
    // Read before the call, so that the phone's side can tell this pairing's handshake from
    // earlier ones.
    const auto before = server.handshakesCompleted();
    const auto address = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(velmora_pair_with_code(handle, address.c_str()), 0);
    const auto notes = playCodePairing(before);
    ASSERT_TRUE(notes);
    const auto paired = host.waitFor(VELMORA_EVENT_PAIRED);
    ASSERT_TRUE(paired);

    const auto code = host.waitFor(VELMORA_EVENT_PAIRING_CODE);
    ASSERT_TRUE(code);
    // Both sides work the code out for themselves; equal numbers show that they saw the same
    // exchange.
    EXPECT_EQ(code->code, notes->view().code);
    EXPECT_EQ(code->text.size(), 6u);
    // The text keeps leading zeros and the number does not, so they are compared as numbers:
    // "000111" is 111.
    EXPECT_EQ(std::stoul(code->text), code->code);
    // The code both screens show never reaches a log.
    EXPECT_FALSE(logged(code->text));

    ASSERT_EQ(velmora_paired_count(handle), 1);
    const auto id = taken(velmora_paired_id(handle, 0));
    ASSERT_TRUE(id);
    // Identifier and name are joined by one space. This name contains a space of its own, so a
    // host that split at the last one would cut it.
    EXPECT_EQ(paired->text, *id + " Simulated Phone");
    EXPECT_EQ(taken(velmora_paired_name(handle, 0)), "Simulated Phone");
    // With one phone only index 0 exists. The extremes catch narrowing: INT64_MIN cut to 32 bits
    // would be 0, a valid index.
    for (const int64_t outside : {int64_t{-1}, int64_t{1}, INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(velmora_paired_id(handle, outside), nullptr) << outside;
        EXPECT_EQ(velmora_paired_name(handle, outside), nullptr) << outside;
    }
    EXPECT_TRUE(host.events(VELMORA_EVENT_PAIRING_FAILED).empty());
}

TEST_F(CAPIPairing, CodeDeclinedOnTheComputerEndsWithAFailure) {
    host.onEvent = [this](const velmora_event& event) {
        if (event.kind == VELMORA_EVENT_PAIRING_CODE) velmora_answer_code(handle, 0);
    };
    const auto before = server.handshakesCompleted();
    const auto address = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(velmora_pair_with_code(handle, address.c_str()), 0);
    // The phone's notes are not needed here, since the refusal is judged by the host's events and
    // the phone list.
    playCodePairing(before);
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_PAIRING_FAILED));
    EXPECT_TRUE(host.events(VELMORA_EVENT_PAIRED).empty());
    EXPECT_EQ(velmora_paired_count(handle), 0);
}

// Runs one comparison on the pool; its answer arrives through the future.
Task ask(Executor executor, std::shared_ptr<CClient> object, std::uint32_t code, std::promise<bool>& answer) {
    // The client is captured by shared pointer and stays alive while the task runs. The promise is
    // captured by reference, so it must outlive the task; callers wait on its future before they
    // let it go.
    return Task::spawn(executor, [object, code, &answer]() -> Awaitable<void> {
        const bool yes = co_await object->ask(code);
        answer.set_value(yes);
    });
}

TEST_F(CAPIPairing, ASecondComparisonDeclinesTheFirst) {
    std::promise<bool> first, second;
    auto firstAnswer = first.get_future();
    auto secondAnswer = second.get_future();
    auto one = ask(context.get_executor(), object(), 111, first);
    // Fixes the order: only when the first code has reached the host is the second comparison
    // started, so it is certain which one is displaced.
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_PAIRING_CODE));
    auto two = ask(context.get_executor(), object(), 222, second);
    ASSERT_EQ(firstAnswer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Nobody has answered yet. The arrival of the second comparison alone settles the first as a
    // no.
    EXPECT_FALSE(firstAnswer.get());

    // An answer names no code and goes to whichever comparison is pending, so the second must have
    // been shown before the yes is given.
    ASSERT_TRUE(eventually([&] { return host.events(VELMORA_EVENT_PAIRING_CODE).size() == 2; }));
    velmora_answer_code(handle, 1);
    ASSERT_EQ(secondAnswer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(secondAnswer.get());
    const auto codes = host.events(VELMORA_EVENT_PAIRING_CODE);
    EXPECT_EQ(codes[0].text, "000111");
    EXPECT_EQ(codes[1].text, "000222");
    EXPECT_EQ(codes[1].code, 222u);
    // Nothing is pending any more.
    velmora_answer_code(handle, 1);
}

TEST_F(CAPIPairing, DisconnectAndForgetDeclineAPendingComparison) {
    for (const bool forget : {false, true}) {
        std::promise<bool> answer;
        auto result = answer.get_future();
        // The first round leaves its event behind, so the second round needs a higher count and
        // not just any code event.
        const auto asked = host.events(VELMORA_EVENT_PAIRING_CODE).size();
        auto task = ask(context.get_executor(), object(), 5, answer);
        ASSERT_TRUE(eventually([&] { return host.events(VELMORA_EVENT_PAIRING_CODE).size() > asked; }));
        if (forget) {
            // No phone has this identifier. The pending comparison is declined all the same,
            // whether or not there is something to forget.
            velmora_forget(handle, "0123");
        } else {
            velmora_disconnect(handle);
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << forget;
        EXPECT_FALSE(result.get()) << forget;
    }
}

// A stand-in for a watcher: waits until cancelled, and says when it has ended.
Task waiter(Executor executor, std::shared_ptr<std::atomic<bool>> ended) {
    // The wait below never finishes normally, so no statement after it could report the end. The
    // destructor runs when cancellation takes the coroutine down, and sets the flag then.
    struct Mark {
        std::shared_ptr<std::atomic<bool>> ended;
        ~Mark() { *ended = true; }
    };
    return Task::spawn(executor, [ended]() -> Awaitable<void> {
        const Mark mark{ended};
        // Nothing ever fulfils this promise, which leaves cancellation as the only way out.
        Promise<void> never;
        co_await never.value();
    });
}

TEST_F(CAPIPairing, WatchersAreCancelledBeforeTheClientIsAsked) {
    struct Case {
        const char* name;
        std::function<void()> call;
        // True when the call must cancel the tasks in watchers. What is expected of the QR task is
        // derived from this field and the name further down.
        bool stopsConnectionWatchers;
    };
    const std::vector<Case> cases = {
        {"disconnect", [&] { velmora_disconnect(handle); }, true},
        {"forget", [&] { velmora_forget(handle, "0123"); }, true},
        {"forget without id", [&] { velmora_forget(handle, nullptr); }, false},
        {"pair cancel", [&] { velmora_pair_cancel(handle); }, false},
    };
    for (const auto& c : cases) {
        auto connection = std::make_shared<std::atomic<bool>>(false);
        auto qr = std::make_shared<std::atomic<bool>>(false);
        const auto o = object();
        {
            std::lock_guard guard(o->lock);
            o->watchers.push_back(waiter(context.get_executor(), connection));
            o->qrPairing = waiter(context.get_executor(), qr);
        }
        c.call();
        // Cancelled, not awaited by the call (a watcher may be inside a host callback): each ends
        // soon after. Every one of them stops the QR watcher, except forget without an id.
        const bool stopsQR = c.stopsConnectionWatchers || std::string_view(c.name) == "pair cancel";
        if (c.stopsConnectionWatchers) {
            EXPECT_TRUE(eventually([&] { return connection->load(); })) << c.name;
        }
        if (stopsQR) {
            EXPECT_TRUE(eventually([&] { return qr->load(); })) << c.name;
        }
        // The waits above cover only the flags that must turn true. These comparisons also check
        // the others: after "forget without id" both must still be false.
        EXPECT_EQ(connection->load(), c.stopsConnectionWatchers) << c.name;
        EXPECT_EQ(qr->load(), stopsQR) << c.name;
        std::lock_guard guard(o->lock);
        for (auto& task : o->watchers)
            task.cancel();
        o->watchers.clear();
        if (o->qrPairing) o->qrPairing->cancel();
        o->qrPairing.reset();
    }
}

TEST_F(CAPIPairing, QRPairingStartsAndCancels) {
    velmora_pair_cancel(handle); // nothing running
    EXPECT_EQ(velmora_pair_with_qr(handle), 0);
    EXPECT_EQ(velmora_pair_with_qr(handle), 0); // replaces the running one
    velmora_pair_cancel(handle);
    // Neither the replaced pairing nor the cancelled one may leave a phone in the list.
    EXPECT_EQ(velmora_paired_count(handle), 0);
}

TEST_F(CAPIPairing, ConnectChoosesThePhoneAndDisconnectEndsTheSession) {
    EXPECT_EQ(velmora_connect(handle, nullptr), -1); // no phone paired
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    // An unknown, an empty and a badly encoded identifier are all refused. Only null lets the
    // library choose, so an empty string is not a way of leaving the choice open.
    EXPECT_EQ(velmora_connect(handle, "not-a-paired-phone"), -1);
    EXPECT_EQ(velmora_connect(handle, ""), -1);
    EXPECT_EQ(velmora_connect(handle, "\xff"), -1);

    auto ready = watch(client->sessionReadyUpdates());
    ASSERT_EQ(velmora_connect(handle, nullptr), 0);
    ASSERT_TRUE(ready->waitForAny([](bool up) { return up; }));
    // Connecting again to the same phone ends that session and starts a new one.
    const auto handshakes = server.handshakesCompleted();
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    ASSERT_TRUE(
        eventually([&] { return server.handshakesCompleted() > handshakes; }, std::chrono::seconds(20)));
    // A finished handshake is not yet a session, so the session is awaited separately before the
    // disconnect is tried on it.
    ASSERT_TRUE(eventually([&] { return client->currentSession() != nullptr; }, std::chrono::seconds(20)));

    velmora_disconnect(handle);
    // Checked without waiting: the session must be gone when the call returns.
    EXPECT_EQ(client->currentSession(), nullptr);
    // Every connection publishes the control availability afresh; the host hears only changes.
    const auto words = host.events(VELMORA_EVENT_CONTROL);
    ASSERT_FALSE(words.empty());
    for (std::size_t i = 1; i < words.size(); ++i)
        EXPECT_NE(words[i].text, words[i - 1].text) << i;
    // A missing session could also mean that a new attempt is under way, so that is ruled out as
    // well.
    const auto [connecting, error] = result<bool>([c = client]() { return c->isConnecting(); });
    EXPECT_EQ(connecting, false);
    // The handle stays usable.
    EXPECT_EQ(velmora_paired_count(handle), 1);
}

TEST_F(CAPIPairing, PhoneAddressAndForget) {
    EXPECT_EQ(velmora_set_phone_address(handle, ""), -1); // no phone paired
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);

    // Null and empty differ here: null is refused, while an empty text clears the stored address.
    EXPECT_EQ(velmora_set_phone_address(handle, nullptr), -1);
    EXPECT_EQ(velmora_set_phone_address(handle, "bad host"), -1);
    EXPECT_EQ(client->phoneAddress(), std::nullopt);
    // The surrounding spaces are dropped before storing, as the next check shows.
    EXPECT_EQ(velmora_set_phone_address(handle, " 127.0.0.1:1 "), 0);
    EXPECT_EQ(client->phoneAddress(), "127.0.0.1:1");
    EXPECT_EQ(velmora_set_phone_address(handle, ""), 0);
    EXPECT_EQ(client->phoneAddress(), std::nullopt);

    velmora_forget(handle, nullptr);
    EXPECT_EQ(velmora_paired_count(handle), 1);
    velmora_forget(handle, phone->deviceID.c_str());
    EXPECT_EQ(velmora_paired_count(handle), 0);
    // Forgetting removes the phone's key as well as its entry in the list.
    EXPECT_FALSE(client->hasKey(phone->deviceID));
    EXPECT_EQ(velmora_set_phone_address(handle, ""), -1);
}

} // namespace

namespace {

// The host overwrites its connection card with every connection event: after the user ended the
// connection, an address change must say idle, not the state the connection had.
TEST_F(CAPIPairing, AnAddressChangeAfterADisconnectReportsIdle) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    // Waits for the host's event and not for the session, because this test is about what the host
    // was last told.
    ASSERT_TRUE(host.waitFor(VELMORA_EVENT_CONNECTION, [](const RecordedEvent& e) {
        return e.text.find(R"("state":"connected")") != std::string::npos;
    }));
    velmora_disconnect(handle);
    // Counted after the disconnect, so that before + 1 asks for an event that follows it.
    const auto before = host.events(VELMORA_EVENT_CONNECTION).size();
    ASSERT_EQ(velmora_set_phone_address(handle, "127.0.0.1:1"), 0);
    const auto refreshed = host.waitFor(VELMORA_EVENT_CONNECTION, before + 1);
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->text.find(R"("state":"idle")"), std::string::npos) << refreshed->text;
    EXPECT_NE(refreshed->text.find(R"("address":"127.0.0.1:1")"), std::string::npos) << refreshed->text;
    // A later connection reports its own states again.
    ASSERT_EQ(velmora_set_phone_address(handle, ""), 0);
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    auto connectedEvents = [&] {
        std::size_t count = 0;
        for (const auto& e : host.events(VELMORA_EVENT_CONNECTION))
            count += e.text.find(R"("state":"connected")") != std::string::npos ? 1 : 0;
        return count;
    };
    // The first connection already contributed one such event, so a total of two means that the
    // second one reported itself exactly once.
    EXPECT_TRUE(eventually([&] { return connectedEvents() == 2; }, std::chrono::seconds(20)));
}

} // namespace

namespace {

// Destroying a handle while its pairing code waits for the user tells the phone "no" every time,
// rather than just closing the connection: the answer is sent before the pairing is cancelled.
TEST_F(CAPIPairing, DestroyWithACodePendingAlwaysDeclinesOnThePhone) {
    const auto address = "127.0.0.1:" + std::to_string(server.port());
    // The decline races with the cancellation of the pairing, so one good round proves little;
    // thirty make a wrong order likely to show.
    for (int round = 0; round < 30; ++round) {
        // A separate host for each round, so its code event cannot be confused with events of the
        // rig's handle or of an earlier round.
        EventHost other;
        auto desk = makeClient();
        auto made = std::make_shared<CClient>(desk, std::make_shared<HostGate>(other.record()),
                                              RedactingLogger::none());
        auto* pairingHandle = CClient::open(made);
        startWatchers(*made);
        // The test's own reference is dropped, so it cannot keep the object alive past the
        // destruction.
        made.reset();

        const auto before = server.handshakesCompleted();
        ASSERT_EQ(velmora_pair_with_code(pairingHandle, address.c_str()), 0) << round;
        auto phone = server.waitForPhone(before);
        ASSERT_TRUE(phone) << round;
        const auto macKey = server.clientFingerprint();
        ASSERT_TRUE(macKey) << round;
        CodeScript script{{server.fingerprint(), *macKey, "Simulated Phone", "Simulator"}, random.bytes(32)};
        auto notes = std::make_shared<PhoneNotes>();
        // Installed before the commit is sent, because the computer's nonce comes in answer to the
        // commit and needs this handler.
        server.on(VLEnvelope::kPairNonce, answerNonce(script, notes));
        server.send(pairCommit(script.nPhone));
        // Every earlier round left one nonce envelope with the server, so the round number is the
        // count to get past: 3 in the fourth round.
        ASSERT_TRUE(server.waitForEnvelope(VLEnvelope::kPairNonce, round)) << round;
        // The phone accepts first, so a refusal that comes back can only be the computer's own.
        const auto confirm = server.send(pairConfirm(script.identity, true));
        ASSERT_TRUE(confirm) << round;
        // From here the comparison is waiting for the user, which is the state the destruction has
        // to meet.
        ASSERT_TRUE(other.waitFor(VELMORA_EVENT_PAIRING_CODE)) << round;

        velmora_client_destroy(pairingHandle);
        // Tied to the phone's confirmation. A connection that was merely closed would bring no
        // reply, and the next check would fail.
        const auto answer = server.waitForReply(*confirm);
        ASSERT_TRUE(answer && answer->has_pair_confirm()) << round;
        EXPECT_FALSE(answer->pair_confirm().accepted()) << round;
    }
    EXPECT_EQ(velmora_paired_count(handle), 0);
}

} // namespace
