// The frame of the C interface: version, NULL handles and arguments, the host's secret callbacks
// and log, and the failure boundary of every entry point.

#include "MemoryHost.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/HostSecureStore.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

using testing::MemoryHost;

// EXPECT_EQ on two char pointers compares the addresses, so a text built anew for each call fails
// even when its characters match. EXPECT_STREQ then compares the characters.
TEST(CAPIFrame, VersionIsOneTextAtOnePointer) {
    const char* first = velmora_version();
    const char* second = velmora_version();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "0.1.0 (protocol 1-1)");
}

// Each row folds its call into one 64-bit number, so that functions returning an integer, a
// pointer or nothing share a single loop. The integer calls answer -1, except the paired count,
// which is 0 because a NULL handle has no phones to list.
TEST(CAPIFrame, NullHandleIsAnsweredWithoutWork) {
    struct Case {
        const char* function;
        std::function<std::int64_t()> call;
        std::int64_t expected;
    };
    // Turns a returned pointer into 1 or 0, so an expected 0 in the table means that NULL came
    // back.
    auto pointer = [](const void* p) { return p ? std::int64_t{1} : std::int64_t{0}; };
    // Lets a void call take part in the table. It yields 0 once the call has returned, so these
    // rows check that the NULL handle is survived and nothing more.
    auto nothing = [](const std::function<void()>& f) {
        f();
        return std::int64_t{0};
    };
    // Starts away from 0 so that the clipboard_image row notices a length left untouched: a NULL
    // pointer counts 0, and 0 + 7 gives 7 instead of the expected 0.
    std::int64_t length = 7;
    // Gives the two image calls a non-null data pointer, so that the missing handle is what they
    // have to refuse. The placeholder call passes this single byte along with much larger numbers,
    // so it must answer before it reads any picture data.
    const std::uint8_t byte = 1;
    // The table is written by hand: a new function of the C interface is covered only once it has
    // a row here.
    const Case cases[] = {
        {"pair_with_code", [] { return std::int64_t{velmora_pair_with_code(nullptr, "127.0.0.1")}; }, -1},
        {"pair_with_qr", [] { return std::int64_t{velmora_pair_with_qr(nullptr)}; }, -1},
        {"pair_cancel", [&] { return nothing([] { velmora_pair_cancel(nullptr); }); }, 0},
        {"answer_code", [&] { return nothing([] { velmora_answer_code(nullptr, 1); }); }, 0},
        {"paired_count", [] { return velmora_paired_count(nullptr); }, 0},
        {"paired_id", [&] { return pointer(velmora_paired_id(nullptr, 0)); }, 0},
        {"paired_name", [&] { return pointer(velmora_paired_name(nullptr, 0)); }, 0},
        {"connect", [] { return std::int64_t{velmora_connect(nullptr, nullptr)}; }, -1},
        {"disconnect", [&] { return nothing([] { velmora_disconnect(nullptr); }); }, 0},
        {"forget", [&] { return nothing([] { velmora_forget(nullptr, "id"); }); }, 0},
        {"set_phone_address", [] { return std::int64_t{velmora_set_phone_address(nullptr, "127.0.0.1")}; },
         -1},
        {"status_watch", [&] { return nothing([] { velmora_status_watch(nullptr, 1); }); }, 0},
        {"diagnostics", [&] { return pointer(velmora_diagnostics(nullptr)); }, 0},
        {"notifications", [&] { return pointer(velmora_notifications(nullptr, nullptr)); }, 0},
        {"notification_reply", [&] { return nothing([] { velmora_notification_reply(nullptr, "k", "t"); }); },
         0},
        {"notification_action",
         [&] { return nothing([] { velmora_notification_action(nullptr, "id", 0, nullptr); }); }, 0},
        {"notification_open", [&] { return nothing([] { velmora_notification_open(nullptr, "id"); }); }, 0},
        {"notification_dismiss", [&] { return nothing([] { velmora_notification_dismiss(nullptr, "id"); }); },
         0},
        {"settings", [&] { return pointer(velmora_settings(nullptr, "clipboard")); }, 0},
        {"set_settings", [] { return std::int64_t{velmora_set_settings(nullptr, "clipboard", "{}")}; }, -1},
        {"set_clipboard", [&] { return nothing([] { velmora_set_clipboard(nullptr, "x"); }); }, 0},
        {"clipboard", [&] { return pointer(velmora_clipboard(nullptr)); }, 0},
        {"set_clipboard_image",
         [&] { return std::int64_t{velmora_set_clipboard_image(nullptr, &byte, 1, "image/png")}; }, -1},
        {"clipboard_image", [&] { return pointer(velmora_clipboard_image(nullptr, &length)) + length; }, 0},
        {"mount_files", [] { return std::int64_t{velmora_mount_files(nullptr, "/tmp")}; }, -1},
        {"unmount_files", [&] { return nothing([] { velmora_unmount_files(nullptr); }); }, 0},
        {"mirror_start", [] { return std::int64_t{velmora_mirror_start(nullptr, 0)}; }, -1},
        {"mirror_stop", [&] { return nothing([] { velmora_mirror_stop(nullptr); }); }, 0},
        {"mirror_presented", [&] { return nothing([] { velmora_mirror_presented(nullptr, 1, 2); }); }, 0},
        {"control_view", [&] { return nothing([] { velmora_control_view(nullptr, 1, 1); }); }, 0},
        {"control_pointer", [&] { return nothing([] { velmora_control_pointer(nullptr, 1, 0, 0, 1); }); }, 0},
        {"control_scroll", [&] { return nothing([] { velmora_control_scroll(nullptr, 0, 0, 1, 1, 0); }); },
         0},
        {"control_key", [&] { return nothing([] { velmora_control_key(nullptr, 65, 0, 1); }); }, 0},
        {"control_text", [&] { return nothing([] { velmora_control_text(nullptr, "x"); }); }, 0},
        {"control_action", [&] { return nothing([] { velmora_control_action(nullptr, 1); }); }, 0},
        {"shortcut_set", [] { return std::int64_t{velmora_shortcut_set(nullptr, 1, 65, 0)}; }, -1},
        {"shortcuts_reset", [&] { return nothing([] { velmora_shortcuts_reset(nullptr); }); }, 0},
        {"camera_start", [] { return std::int64_t{velmora_camera_start(nullptr, 1, 0, nullptr)}; }, -1},
        {"camera_stop", [&] { return nothing([] { velmora_camera_stop(nullptr); }); }, 0},
        {"camera_switch", [&] { return nothing([] { velmora_camera_switch(nullptr, 1); }); }, 0},
        {"camera_select", [&] { return nothing([] { velmora_camera_select(nullptr, "0", 1.0); }); }, 0},
        {"camera_zoom", [&] { return nothing([] { velmora_camera_zoom(nullptr, 2.0); }); }, 0},
        {"camera_torch", [&] { return nothing([] { velmora_camera_torch(nullptr, 1); }); }, 0},
        {"camera_stabilization", [&] { return nothing([] { velmora_camera_stabilization(nullptr, 1); }); },
         0},
        {"camera_focus", [&] { return nothing([] { velmora_camera_focus(nullptr, 0.5, 0.5); }); }, 0},
        {"camera_auto_focus", [&] { return nothing([] { velmora_camera_auto_focus(nullptr); }); }, 0},
        {"camera_rotate", [&] { return nothing([] { velmora_camera_rotate(nullptr); }); }, 0},
        {"camera_mirror", [&] { return nothing([] { velmora_camera_mirror(nullptr, 1); }); }, 0},
        {"camera_preview", [&] { return nothing([] { velmora_camera_preview(nullptr, 1); }); }, 0},
        {"camera_panel", [&] { return pointer(velmora_camera_panel(nullptr)); }, 0},
        {"webcam_enable", [] { return std::int64_t{velmora_webcam_enable(nullptr, nullptr, 2)}; }, -1},
        {"webcam_disable", [&] { return nothing([] { velmora_webcam_disable(nullptr); }); }, 0},
        {"webcam_facing", [&] { return nothing([] { velmora_webcam_facing(nullptr, 1); }); }, 0},
        {"webcam_take_over", [&] { return nothing([] { velmora_webcam_take_over(nullptr); }); }, 0},
        {"webcam_placeholder",
         [&] { return std::int64_t{velmora_webcam_placeholder(nullptr, 1, &byte, 1920, 1080, 7680)}; }, -1},
        {"mic_enable", [] { return std::int64_t{velmora_mic_enable(nullptr)}; }, -1},
        {"mic_disable", [&] { return nothing([] { velmora_mic_disable(nullptr); }); }, 0},
        {"mic_take_over", [&] { return nothing([] { velmora_mic_take_over(nullptr); }); }, 0},
        {"mic_panel", [&] { return pointer(velmora_mic_panel(nullptr)); }, 0},
        {"client_destroy", [&] { return nothing([] { velmora_client_destroy(nullptr); }); }, 0},
        {"free", [&] { return nothing([] { velmora_free(nullptr); }); }, 0},
    };
    // All rows fail at the same statement, so the function name in the message is what tells them
    // apart. EXPECT lets the remaining rows run after a failure.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.function;
}

// Leaves out one required argument at a time. The counters show that the refusal comes before the
// host is asked for a secret or sent a log line. The second argument may be NULL, as the
// successful creations below pass it that way too.
TEST(CAPIFrame, CreateNeedsANameAndAHostRecord) {
    MemoryHost host;
    EXPECT_EQ(velmora_client_create(nullptr, nullptr, &host.record()), nullptr);
    EXPECT_EQ(velmora_client_create("computer", nullptr, nullptr), nullptr);
    EXPECT_EQ(host.secretCalls.load(), 0);
    EXPECT_EQ(host.logCalls.load(), 0);
}

// --- The host's secret callbacks --------------------------------------------------------------------

// The store over the host's callbacks, one operation at a time.
class CAPIHostStore : public ::testing::Test {
protected:
    CAPIHostStore() : gate_(std::make_shared<HostGate>(host.record())), store(gate_) {}

    // Members are initialised in the order of their declaration: the gate is built from the host's
    // record and the store from the gate, so these three must stay in this order. Destruction runs
    // the other way round, and the host goes last.
    MemoryHost host;
    std::shared_ptr<HostGate> gate_;
    HostSecureStore store;
};

// What the host holds and what secret_get returns are set independently, so the rows include hosts
// that contradict themselves. The returned number decides: 1 is found, 0 is absent, and the other
// values tried, 2 and -1, are refusals.
TEST_F(CAPIHostStore, ReadAnswersFoundAbsentOrRefusedAndAlwaysReleasesTheBuffer) {
    struct Case {
        const char* name;
        bool stored; // the host holds the key (and hands out a malloc'd copy)
        int answer;  // what secret_get returns
        bool throws; // existing() refuses
        // Expected from data() in each row, and from existing() where it does not throw. An empty
        // Bytes means found without content, while nullopt means absent, and the two must not be
        // mixed up.
        std::optional<Bytes> value;
    };
    // A buffer counts only together with the answer 1. In "absent with a buffer" the host hands
    // out a copy of 1, 2, 3 but answers 0, so the result is nullopt and the copy still has to be
    // released.
    const Case cases[] = {
        {"found", true, 1, false, Bytes{1, 2, 3}},
        {"found without a buffer is empty", false, 1, false, Bytes{}},
        {"absent", false, 0, false, std::nullopt},
        {"absent with a buffer", true, 0, false, std::nullopt},
        {"refused", false, 2, true, std::nullopt},
        {"refused with a buffer", true, -1, true, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            store.set(Bytes{1, 2, 3}, "k");
        } else {
            // One host serves all rows, so the key left by an earlier row has to go. Without this,
            // the second row would find the 1, 2, 3 stored by the first instead of no buffer.
            store.remove("k");
        }
        // Stays in force for both reads below, so existing() and data() are judged on the same
        // answer.
        host.getAnswer = c.answer;
        if (c.throws) {
            EXPECT_THROW(store.existing("k"), HostSecureStore::Refused) << c.name;
        } else {
            EXPECT_EQ(store.existing("k"), c.value) << c.name;
        }
        // The tolerant read turns a refusal into absence; leaks of the host's buffer show under
        // the address sanitizer.
        EXPECT_EQ(store.data("k"), c.value) << c.name;
        // Back to answering as stored, so that the next row is prepared on a host without a forced
        // answer.
        host.getAnswer = -100;
    }
}

// A non-zero answer from the host's set callback has to reach the caller as an exception, since
// the value was not kept. The same key is then written successfully, which shows that an earlier
// refusal does not block the store.
TEST_F(CAPIHostStore, RefusedWriteThrows) {
    host.setAnswer = 5;
    EXPECT_THROW(store.set(Bytes{1}, "k"), HostSecureStore::Refused);
    host.setAnswer = 0;
    EXPECT_NO_THROW(store.set(Bytes{}, "k"));
    // An optional without a value never equals an empty Bytes, so this proves that the key exists
    // with empty content and was not dropped or taken for absent.
    EXPECT_EQ(store.existing("k"), Bytes{});
}

// Each operation treats a missing callback in its own way: a read finds nothing, a deletion has
// nothing to do, but a write throws, because silence would let the caller believe that the value
// was kept.
TEST(CAPIHostStoreMissingCallbacks, ReadsAbsentRefusesWritesIgnoresDeletions) {
    MemoryHost host({.get = false, .set = false, .remove = false});
    HostSecureStore store(std::make_shared<HostGate>(host.record()));
    EXPECT_EQ(store.existing("k"), std::nullopt);
    EXPECT_THROW(store.set(Bytes{1}, "k"), HostSecureStore::Refused);
    EXPECT_NO_THROW(store.remove("k"));
    EXPECT_EQ(host.secretCalls.load(), 0);
}

// A closed gate counts as a refusal, not as absence: existing() and set() throw, data() gives
// nullopt and remove() returns quietly.
TEST(CAPIHostStoreClosed, NeverCallsTheHostOnceClosed) {
    MemoryHost host;
    auto gate = std::make_shared<HostGate>(host.record());
    HostSecureStore store(gate);
    // Written while the gate is still open, so the key is present in the host. The nullopt from
    // data() further down therefore comes from the closed gate and not from a missing key.
    store.set(Bytes{1}, "k");
    gate->close();
    // Taken after the write above, which called the host itself; only calls made from here on
    // would change the count.
    const int before = host.secretCalls.load();
    EXPECT_THROW(store.existing("k"), HostSecureStore::Refused);
    EXPECT_EQ(store.data("k"), std::nullopt);
    EXPECT_THROW(store.set(Bytes{1}, "k"), HostSecureStore::Refused);
    store.remove("k");
    EXPECT_EQ(host.secretCalls.load(), before);
}

// The identity a complete host record gets from a first handle.
std::map<std::string, std::vector<std::uint8_t>> storedIdentity() {
    MemoryHost maker;
    auto* first = velmora_client_create("computer", nullptr, &maker.record());
    // ASSERT_NE cannot be used in a function that returns a value. If creation fails, the destroy
    // below accepts NULL, and the caller's checks for the two identity keys stop its test.
    EXPECT_NE(first, nullptr);
    velmora_client_destroy(first);
    return maker.secrets();
}

// Creation with each combination of secret callbacks, on a fresh store and on one that holds an
// identity already.
TEST(CAPISecretCallbacks, CreationByCallbackSet) {
    struct Case {
        const char* name;
        // Callbacks are present unless a row switches them off, so {} is the complete set.
        MemoryHost::Callbacks callbacks;
        bool identityStored; // the host holds an identity before creation
        int getAnswer;       // -100: as stored
        int setAnswer;
        bool created;
        bool secretsAsked; // the host's secret callbacks were called at all
    };
    // Having get without set is enough as long as an identity is already stored, because nothing
    // needs writing; on a fresh store the same set fails. With set but no get, creation is refused
    // before any secret callback runs. In "get refuses" an identity is stored but cannot be read,
    // and creation must fail rather than take the refusal for absence and make a new identity.
    const Case cases[] = {
        {"all three, fresh", {}, false, -100, 0, true, true},
        {"all three, existing", {}, true, -100, 0, true, true},
        {"get only, existing", {.set = false, .remove = false}, true, -100, 0, true, true},
        {"get only, fresh: the new identity cannot be stored",
         {.set = false, .remove = false},
         false,
         -100,
         0,
         false,
         true},
        {"set and remove without get", {.get = false}, false, -100, 0, false, false},
        {"set only", {.get = false, .remove = false}, false, -100, 0, false, false},
        {"get refuses", {}, true, 2, 0, false, true},
        {"set refuses", {}, false, -100, 1, false, true},
    };
    const auto identity = storedIdentity();
    // Guards the rows that start with an identity: if these keys were missing, those rows would in
    // truth test a fresh store.
    ASSERT_EQ(identity.count("identity.p256"), 1u);
    ASSERT_EQ(identity.count("identity.cert"), 1u);
    for (const auto& c : cases) {
        // A new host for each row, so the call counter and the list of written keys start empty.
        MemoryHost host(c.callbacks);
        if (c.identityStored) host.preload(identity);
        host.getAnswer = c.getAnswer;
        host.setAnswer = c.setAnswer;
        auto* handle = velmora_client_create("computer", nullptr, &host.record());
        EXPECT_EQ(handle != nullptr, c.created) << c.name;
        EXPECT_EQ(host.secretCalls.load() > 0, c.secretsAsked) << c.name;
        // Rows whose creation is refused have no use of the identity to check, so "get refuses" is
        // left out here.
        if (c.identityStored && c.created) {
            // The stored identity is used as it is: nothing new is written.
            EXPECT_TRUE(host.setKeys().empty()) << c.name;
            // Comparing the whole map also catches an entry that was removed or added, which the
            // list of written keys alone would not show.
            EXPECT_EQ(host.secrets(), identity) << c.name;
        }
        // The handle is NULL in the refused rows, which destroy accepts.
        velmora_client_destroy(handle);
    }
}

// Only get is missing here. The host learns the reason from a single line at level E, and its
// remaining secret callbacks are left alone.
TEST(CAPISecretCallbacks, SetWithoutGetIsRefusedWithOneLogLine) {
    MemoryHost host({.get = false});
    EXPECT_EQ(velmora_client_create("computer", nullptr, &host.record()), nullptr);
    const auto lines = host.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 'E');
    EXPECT_NE(lines[0].second.find("secret"), std::string::npos) << lines[0].second;
    EXPECT_EQ(host.secretCalls.load(), 0);
}

// The first handle is destroyed before the second is created, so the second start can rely only on
// what the host kept.
TEST(CAPISecretCallbacks, ANewIdentityIsStoredOnceAndLoadedOnTheNextStart) {
    MemoryHost host;
    auto* first = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(first, nullptr);
    velmora_client_destroy(first);
    const auto stored = host.secrets();
    const auto writes = host.setKeys().size();
    // At least two writes, as the identity consists of a key entry and a certificate entry. The
    // bound leaves room for further entries.
    EXPECT_GE(writes, 2u);
    auto* second = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(second, nullptr);
    velmora_client_destroy(second);
    EXPECT_EQ(host.secrets(), stored);
    // The comparison of the map would miss a rewrite with the same bytes; the unchanged number of
    // writes rules that out.
    EXPECT_EQ(host.setKeys().size(), writes);
}

// --- The log ------------------------------------------------------------------------------------------

TEST(CAPILog, LinesCarryALevelLetterAndTheCoreTag) {
    MemoryHost host;
    auto* handle = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(handle, nullptr);
    // Destroyed before the lines are read, so that whatever is logged on the way down is checked
    // as well.
    velmora_client_destroy(handle);
    const auto lines = host.lines();
    ASSERT_FALSE(lines.empty()); // a new identity is reported
    for (const auto& [level, line] : lines) {
        EXPECT_NE(std::string("DIWE").find(level), std::string::npos) << line;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix check: a "core" later in the line does not count.
        EXPECT_EQ(line.rfind("core", 0), 0u) << line;
    }
}

// Creation on a fresh store logs when it can, as the test above shows, so here a line really is
// held back. Unlike a missing get, a missing log callback does not prevent creation.
TEST(CAPILog, NoLogCallbackNoLines) {
    MemoryHost host({.log = false});
    auto* handle = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(handle, nullptr);
    velmora_client_destroy(handle);
    EXPECT_EQ(host.logCalls.load(), 0);
}

// --- The failure boundary -----------------------------------------------------------------------------

TEST(CAPIEntry, AFailureBecomesTheFallbackAndOneLogLine) {
    MemoryHost host;
    auto* handle = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(handle, nullptr);
    // Creation writes lines of its own, so the failures below are counted from here.
    const auto before = host.lines().size();
    // Calls the boundary directly with a body that throws. The caller gets the fallback, -1, and
    // the exception goes no further.
    const auto result = entry("probe", handle, std::int32_t{-1}, [](CClient&) -> std::int32_t {
        throw std::runtime_error("private text that must not be logged");
    });
    EXPECT_EQ(result, -1);
    const auto lines = host.lines();
    // Must hold before the last line is looked at; otherwise an older line could be taken for the
    // one about the failure.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().first, 'W');
    EXPECT_NE(lines.back().second.find("probe"), std::string::npos) << lines.back().second;
    // The line names the call that failed but must not repeat the exception's text, which may hold
    // private data.
    EXPECT_EQ(lines.back().second.find("private"), std::string::npos) << lines.back().second;

    // A blocking call's failure crosses the same way.
    const auto blocked = entry("blocking_probe", handle, std::int32_t{-1}, [](CClient& self) {
        // Contains no co_await or co_return, so it is an ordinary function that throws as soon as
        // it is called, before there is anything to await.
        auto body = []() -> Awaitable<std::int32_t> { throw std::runtime_error("no"); };
        return self.blocking(body);
    });
    EXPECT_EQ(blocked, -1);
    // Two failures, two lines: the blocking call adds exactly one of its own. The handle is
    // destroyed only afterwards, so that closing it cannot disturb the count.
    EXPECT_EQ(host.lines().size(), before + 2);
    velmora_client_destroy(handle);
}

} // namespace
} // namespace velmora
