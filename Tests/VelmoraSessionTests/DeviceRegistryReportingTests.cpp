/*
 * Checks how the registry reports trouble: a failed write reaches the caller as a thrown
 * RegistryError, and a file that loads with problems leaves one warning line in the log. Both
 * tests construct the registry directly instead of through the fixture's open(), one to aim at a
 * path that cannot be written, the other to give each registry a log sink of its own. The cases of
 * the first test share the fixture's store, so their order matters.
 */
#include "DeviceRegistryTestSupport.h"

#include "VelmoraCore/RecordingLogSink.h"

#include <cerrno>
#include <functional>

using namespace velmora;
using velmora::test::makePhone;

namespace {

using RegistryReportingTest = velmora::test::RegistryFixture;

} // namespace

TEST_F(RegistryReportingTest, AWriteThatFailsIsReportedAfterTheChangeIsMadeInMemory) {
    // A file where the phones file's folder should be: every write of the list fails.
    write(folder / "blocked", "not a folder");
    const auto phone = makePhone(1);
    const struct {
        const char* name;
        std::function<void(DeviceRegistry&)> change;
        std::size_t phonesAfter;
        bool keyAfter; // the store is written before the file: the key stays for this run
    } cases[] = {
        {"add", [&](DeviceRegistry& r) { r.add(phone, Bytes(32, 7)); }, 1, true},
        {"update",
         [&](DeviceRegistry& r) { r.update(phone.deviceID, [](PairedPhone& p) { p.name = "New"; }); }, 0,
         true},
        {"remove", [&](DeviceRegistry& r) { r.remove(phone.deviceID); }, 0, false},
    };
    // Each registry starts with no phones, so update and remove end at 0. The key is carried from
    // case to case: add stores it, update finds it still there, remove deletes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRegistry registry(folder / "blocked" / "phones.json", store);
        try {
            c.change(registry);
            ADD_FAILURE() << "the failed write was not reported";
        } catch (const RegistryError& error) {
            // Using a regular file as a folder gives ENOTDIR, and that errno has to arrive inside
            // the error.
            EXPECT_EQ(error, RegistryError(RegistryError::Code::notWritten, ENOTDIR));
        }
        EXPECT_EQ(registry.all().size(), c.phonesAfter) << "the in-memory list holds the change";
        EXPECT_EQ(store->items.data(DeviceRegistry::kPairKey(phone.deviceID)).has_value(), c.keyAfter);
    }
}

TEST_F(RegistryReportingTest, AFileThatDoesNotLoadCleanlyIsLoggedOnce) {
    const struct {
        const char* name;
        std::string content;
        const char* logged;
    } cases[] = {
        {"not a list", R"({"deviceID": "x"})",
         "W registry registry.load_problem problem=not_a_list phones=0"},
        {"a record that does not decode", R"([{"deviceID": 5}])",
         "W registry registry.load_problem problem=records_skipped phones=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.content);
        // A fresh sink per case lets the comparison with a one-line list prove that the problem
        // was logged once.
        auto logs = std::make_shared<RecordingLogSink>();
        DeviceRegistry registry(file, store, RedactingLogger(logs, "registry"));
        EXPECT_EQ(logs->lines(), std::vector<std::string>{c.logged});
    }
    // A clean file logs nothing.
    write(file, "[]");
    auto logs = std::make_shared<RecordingLogSink>();
    DeviceRegistry clean(file, store, RedactingLogger(logs, "registry"));
    EXPECT_TRUE(logs->lines().empty());
}
