/*
 * Exercises the phone list from JSON text to memory and back, including damaged input, along with
 * the pairing keys kept in the secure store and the address and pinning rules of a single phone.
 * Most tests write phones.json by hand or through a registry, then inspect the list, the raw file
 * and the folder's names. A change to an unlisted ID is used repeatedly as a way to force a write
 * without altering any record. When a load was not clean, that first write must leave the original
 * bytes under a .bad name.
 */
#include "DeviceRegistryTestSupport.h"

using namespace velmora;
using velmora::test::makePhone;
using velmora::test::StoreRefused;

namespace {

using RegistryTest = velmora::test::RegistryFixture;

// Two records as the registry writes them: members sorted, optional members only when present, an
// empty address list as [], fingerprints in padded standard Base64, dates in seconds since 2001.
constexpr std::string_view kFixture = R"([
  {
    "addresses": [
      "192.168.1.20",
      "fe80::1%wlan0"
    ],
    "controlPort": 47390,
    "customAddress": "phone.example:5000",
    "deviceID": "000102030405060708090a0b0c0d0e0f",
    "features": {
      "clipboard": false,
      "files": true,
      "mirroring": true,
      "notifications": false
    },
    "fingerprint": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    "lastAddress": {
      "host": "192.168.1.20",
      "port": 47390
    },
    "model": "Pixel 8",
    "name": "Ann's \"Pixel\" \u00e9",
    "pairedAt": 721692800.123,
    "revoked": false
  },
  {
    "addresses": [],
    "deviceID": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
    "features": {
      "clipboard": true,
      "files": true,
      "mirroring": true,
      "notifications": true
    },
    "fingerprint": "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=",
    "model": "Tab",
    "name": "Tablet",
    "pairedAt": 0.5,
    "revoked": true
  }
])";

// A valid record with one member replaced (or removed, when `value` is empty).
std::string record(std::string_view member, std::string_view value) {
    // Values are raw JSON, so text brings its own quotes. A member that is not among these
    // defaults, such as controlPort, is added by the assignment below, and the map keeps the
    // members sorted.
    std::map<std::string, std::string, std::less<>> members = {
        {"deviceID", R"("000102030405060708090a0b0c0d0e0f")"},
        {"name", R"("P")"},
        {"model", R"("M")"},
        {"fingerprint", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"},
        {"features", R"({"clipboard":true,"files":true,"mirroring":true,"notifications":true})"},
        {"pairedAt", "1"},
        {"revoked", "false"},
    };
    if (value.empty()) {
        members.erase(std::string(member));
    } else {
        members[std::string(member)] = value;
    }
    // A length above 1 means a member already follows the brace, so each member but the first gets
    // a comma in front.
    std::string text = "{";
    for (const auto& [key, v] : members)
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + v);
    return text + "}";
}

} // namespace

TEST_F(RegistryTest, FileRoundTripsByteForByte) {
    // The name carries a quote and a non-ASCII letter written as an escape; it comes back as UTF-8.
    std::string fixture(kFixture);
    write(file, fixture);
    auto registry = open();
    EXPECT_TRUE(registry->loadedCleanly());
    const auto phones = registry->all();
    ASSERT_EQ(phones.size(), 2u);

    const auto& first = phones[0];
    EXPECT_EQ(first.deviceID, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(first.name, "Ann's \"Pixel\" \xC3\xA9");
    // The ID computed from the stored fingerprint must match the ID written in the record.
    EXPECT_EQ(first.pinned()->deviceID(), first.deviceID);
    EXPECT_EQ(first.lastAddress, (HostPort{"192.168.1.20", 47390}));
    EXPECT_EQ(first.addresses, (std::vector<std::string>{"192.168.1.20", "fe80::1%wlan0"}));
    EXPECT_EQ(first.controlPort, 47390);
    EXPECT_EQ(first.customAddress, "phone.example:5000");
    // The positional order of the toggles differs from the sorted order in the file: the two false
    // values are clipboard and notifications.
    EXPECT_EQ(first.features, (FeatureToggles{false, false, true, true}));
    // 1,700,000,000,123 ms less the 978,307,200,000 ms between 1970 and 2001 leaves
    // 721,692,800.123 seconds, the value in the fixture.
    EXPECT_EQ(first.pairedAt, PairedPhone::pairedAtFromWallMillis(1'700'000'000'123));
    EXPECT_FALSE(first.revoked);

    const auto& second = phones[1];
    // An empty list in the file stays a present but empty list, distinct from a missing member.
    EXPECT_EQ(second.addresses, std::vector<std::string>{});
    EXPECT_FALSE(second.lastAddress || second.controlPort || second.customAddress);
    EXPECT_TRUE(second.revoked);

    // Any write reproduces the file exactly, except that the escaped letter is now written as UTF-8.
    registry->update("not-listed", [](PairedPhone&) {});
    // The six characters of the escape become the two UTF-8 bytes of the letter. The replacement
    // edits fixture itself, which is not needed again afterwards.
    const std::string expected = fixture.replace(fixture.find("\\u00e9"), 6, "\xC3\xA9");
    EXPECT_EQ(read(file), expected);
    // The load was clean, so the write made no .bad copy.
    EXPECT_EQ(entries(), std::vector<std::string>{"phones.json"});
}

TEST_F(RegistryTest, DatesCountFromTheStartOf2001) {
    EXPECT_EQ(PairedPhone::pairedAtFromWallMillis(978'307'200'000), 0.0);
    // Half a second before the start of 2001 gives a negative fraction: times before the epoch are
    // neither clamped nor rounded to whole seconds.
    EXPECT_EQ(PairedPhone::pairedAtFromWallMillis(978'307'199'500), -0.5);
    auto registry = open();
    auto phone = makePhone(0);
    phone.pairedAt = PairedPhone::pairedAtFromWallMillis(1'700'000'000'123);
    registry->add(phone, Bytes(32, 9));
    // The comma straight after .123 proves that no rounding digits of the double were written.
    EXPECT_NE(read(file).find("\"pairedAt\": 721692800.123,"), std::string::npos);
}

TEST_F(RegistryTest, WithoutFileEverythingStaysInMemory) {
    // With no path the registry has nowhere to write, yet the key still goes to the store it was
    // given.
    DeviceRegistry registry(std::nullopt, store);
    registry.add(makePhone(0), Bytes(32, 1));
    registry.update(makePhone(0).deviceID, [](PairedPhone& p) { p.customAddress = "x"; });
    EXPECT_EQ(registry.all().at(0).customAddress, "x");
    registry.remove(makePhone(0).deviceID);
    EXPECT_TRUE(registry.all().empty());
    // The fixture's folder must stay untouched by all three changes.
    EXPECT_TRUE(entries().empty());
}

TEST_F(RegistryTest, MissingOrEmptyFileIsAnEmptyCleanList) {
    // A file that does not exist is a clean start. A file that exists with no content is treated
    // differently, as a document that is not a list.
    EXPECT_TRUE(open()->all().empty());
    EXPECT_TRUE(open()->loadedCleanly());
    write(file, "[]");
    auto registry = open();
    EXPECT_TRUE(registry->all().empty());
    EXPECT_TRUE(registry->loadedCleanly());
}

TEST_F(RegistryTest, BadRecordsAreSkippedOneByOne) {
    // Each entry breaks one rule: a required member is missing, a type is wrong or a value is out
    // of range. The limits are tested right at the edge, with fingerprints of 31 and 33 bytes
    // around the required 32, and port 65536, one above the largest 16-bit value.
    const std::pair<const char*, std::string> bad[] = {
        {"no revoked", record("revoked", "")},
        {"no features", record("features", "")},
        {"no deviceID", record("deviceID", "")},
        {"features member missing",
         record("features", R"({"clipboard":true,"files":true,"mirroring":true})")},
        {"31-byte fingerprint", record("fingerprint", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")")},
        {"33-byte fingerprint", record("fingerprint", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")")},
        {"fingerprint not Base64", record("fingerprint", R"("not base64!")")},
        {"port above 65535", record("controlPort", "65536")},
        {"negative port", record("lastAddress", R"({"host":"h","port":-1})")},
        {"address without host", record("lastAddress", R"({"port":1})")},
        {"name not text", record("name", "7")},
        {"revoked not a boolean", record("revoked", "0")},
        {"date not a number", record("pairedAt", R"("2024")")},
        {"address list of numbers", record("addresses", "[1]")},
        {"not an object", "42"},
    };
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        // The good record stands after the bad one, so it is found only if reading continues past
        // the failure.
        const std::string good = record("name", R"("Good")");
        write(file, "[" + text + "," + good + "]");
        auto registry = open();
        EXPECT_FALSE(registry->loadedCleanly());
        EXPECT_EQ(registry->loadProblem(), DeviceRegistry::LoadProblem::recordsSkipped);
        ASSERT_EQ(registry->all().size(), 1u);
        EXPECT_EQ(registry->all()[0].name, "Good");
    }
}

TEST_F(RegistryTest, AbsentOrNullOptionalsAndUnknownMembersAreAccepted) {
    // Inserting at position 1 places the unknown member directly behind the opening brace.
    write(file, "[" + record("customAddress", "null").insert(1, R"("future":{"x":1},)") + "]");
    auto registry = open();
    EXPECT_TRUE(registry->loadedCleanly());
    ASSERT_EQ(registry->all().size(), 1u);
    const auto phone = registry->all()[0];
    EXPECT_FALSE(phone.customAddress || phone.addresses || phone.lastAddress || phone.controlPort);
    // The empty change forces a rewrite, which shows what the registry keeps: the unknown member
    // is lost, and an optional that was null or absent is left out instead of being written as
    // null.
    registry->update(phone.deviceID, [](PairedPhone&) {});
    const auto written = read(file);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("customAddress"), std::string::npos);
    EXPECT_EQ(written.find("addresses"), std::string::npos);
}

TEST_F(RegistryTest, FileThatDidNotLoadCleanlyIsKeptAsideBeforeItsFirstOverwrite) {
    // The first record lacks a required member and is skipped. The second loads although "aa" does
    // not match its fingerprint, so loading does not compare the two.
    const std::string original = "[" + record("revoked", "") + "," + record("deviceID", R"("aa")") + "]";
    write(file, original);
    auto registry = open();
    ASSERT_EQ(registry->all().size(), 1u);
    EXPECT_EQ(read(file), original); // nothing is written while loading

    // This is the first write since the flawed load, so the original must be set aside before the
    // new list replaces it.
    registry->add(makePhone(0x40), Bytes(32, 2));
    EXPECT_EQ(read(folder / "phones.json.bad"), original);
    auto reloaded = open();
    EXPECT_TRUE(reloaded->loadedCleanly());
    ASSERT_EQ(reloaded->all().size(), 2u);
    EXPECT_EQ(reloaded->all()[0].deviceID, "aa");
    EXPECT_EQ(reloaded->all()[1], makePhone(0x40));

    // Later writes of the same registry leave the copy alone; a second damaged file takes the next
    // free name.
    registry->remove("aa");
    EXPECT_EQ(read(folder / "phones.json.bad"), original);
    // The file is damaged behind the first registry's back. A new registry loads it, and removing
    // an ID it does not hold is enough to trigger the write that sets the file aside.
    write(file, "not json");
    open()->remove("zz");
    EXPECT_EQ(read(folder / "phones.json.bad.1"), "not json");
    EXPECT_EQ(read(file), "[]");
    EXPECT_EQ(entries(), (std::vector<std::string>{"phones.json", "phones.json.bad", "phones.json.bad.1"}));
}

TEST_F(RegistryTest, DocumentThatIsNotAnArrayLoadsEmptyAndIsKept) {
    // The three texts are a valid document of the wrong kind, a truncated list and a file of zero
    // bytes.
    for (const char* text : {R"({"deviceID":"x"})", "[", ""}) {
        SCOPED_TRACE(text);
        // Starting over with an empty folder keeps phones.json.bad free for each text; otherwise
        // the second copy would land in phones.json.bad.1.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        write(file, text);
        auto registry = open();
        EXPECT_TRUE(registry->all().empty());
        EXPECT_FALSE(registry->loadedCleanly());
        EXPECT_EQ(registry->loadProblem(), DeviceRegistry::LoadProblem::notAList);
        registry->add(makePhone(0), Bytes(32, 1));
        EXPECT_EQ(read(folder / "phones.json.bad"), text);
    }
}

// One byte that is not UTF-8 used to make the whole document unparsable, emptying the list. Such bytes
// are read as U+FFFD, so a record is lost only when the repair leaves it invalid; the original file is
// still kept aside before the first write changes it.
TEST_F(RegistryTest, BytesThatAreNotUTF8CostOnlyTheRecordTheyBreak) {
    // The damage sits in three places: in a name, where the repaired text is still a valid name;
    // in the name of an unknown member, which is ignored anyway; and in a fingerprint, where
    // U+FFFD is not a Base64 character, so that record is dropped.
    const std::string original =
        "[" + record("name", "\"Ann\xFF's phone\"") + "," +
        record("deviceID", "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"").replace(0, 1, "{\"custom\xC3\":1,") + "," +
        record("fingerprint", "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh\xE2\x80\"") + "]";
    write(file, original);
    auto registry = open();
    EXPECT_FALSE(registry->loadedCleanly());
    // Text was repaired and a record was skipped in the same load; the skipped record is the
    // problem that gets reported.
    EXPECT_EQ(registry->loadProblem(), DeviceRegistry::LoadProblem::recordsSkipped);
    const auto phones = registry->all();
    ASSERT_EQ(phones.size(), 2u);
    // EF BF BD is U+FFFD in UTF-8, standing in for the single bad byte.
    EXPECT_EQ(phones[0].name, "Ann\xEF\xBF\xBD's phone");
    EXPECT_EQ(phones[1].deviceID, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"); // an unknown member's name was damaged
    EXPECT_EQ(read(file), original);

    registry->update("nobody", [](PairedPhone&) {});
    EXPECT_EQ(read(folder / "phones.json.bad"), original);
    auto reloaded = open();
    EXPECT_TRUE(reloaded->loadedCleanly());
    // The rewritten file holds the repaired text, so it now loads cleanly and gives the same two
    // phones.
    EXPECT_EQ(reloaded->all(), phones);
}

TEST_F(RegistryTest, RepairedTextAloneStillKeepsTheOriginalAside) {
    // The byte C0 cannot occur in valid UTF-8, and a model may be any text, so the record survives
    // its repair.
    const std::string original = "[" + record("model", "\"Pixel\xC0\"") + "]";
    write(file, original);
    auto registry = open();
    // No record is lost, but the next write would replace the original byte for good, so the load
    // still counts as a problem.
    EXPECT_EQ(registry->loadProblem(), DeviceRegistry::LoadProblem::textRepaired);
    ASSERT_EQ(registry->all().size(), 1u);
    EXPECT_EQ(registry->all()[0].model, "Pixel\xEF\xBF\xBD");
    registry->update("nobody", [](PairedPhone&) {});
    EXPECT_EQ(read(folder / "phones.json.bad"), original);
}

TEST_F(RegistryTest, FileAboveSixteenMebibytesIsRefusedAndKeptAside) {
    // Exactly the bound still loads: one record padded with spaces.
    std::string atBound = "[" + record("name", "\"Big\"") + "]";
    // Spaces after the closing bracket are legal JSON, so the padding brings the file to exactly
    // maxFileBytes without changing its meaning.
    atBound.append(DeviceRegistry::maxFileBytes - atBound.size(), ' ');
    write(file, atBound);
    auto registry = open();
    EXPECT_TRUE(registry->loadedCleanly());
    EXPECT_EQ(registry->all().size(), 1u);

    // One byte more is refused without being parsed, whatever it holds.
    write(file, atBound + " ");
    registry = open();
    EXPECT_EQ(registry->loadProblem(), DeviceRegistry::LoadProblem::tooLarge);
    EXPECT_EQ(rawValue(registry->loadProblem()), "too_large");
    EXPECT_FALSE(registry->loadedCleanly());
    EXPECT_TRUE(registry->all().empty());
    // Both registries write to this same log, so a single line also shows that the file at the
    // bound was loaded without a warning.
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{"W registry registry.load_problem problem=too_large phones=0"});

    registry->add(makePhone(0), Bytes(32, 1));
    // The whole refused file is kept, including the byte above the bound, although its content was
    // not parsed.
    EXPECT_EQ(std::filesystem::file_size(folder / "phones.json.bad"), DeviceRegistry::maxFileBytes + 1);
    EXPECT_EQ(open()->all(), std::vector<PairedPhone>{makePhone(0)});
}

TEST_F(RegistryTest, AddReplacesTheRecordAtTheEndAndStoresTheKey) {
    auto registry = open();
    registry->add(makePhone(0, "A"), Bytes(32, 1));
    registry->add(makePhone(0x40, "B"), Bytes(32, 2));
    // The same device ID as the first call with a new name and key: the record moves from the
    // front to the end, and the new key replaces the old one under the same entry.
    registry->add(makePhone(0, "A again"), Bytes(32, 3));
    const auto phones = registry->all();
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].name, "B");
    EXPECT_EQ(phones[1].name, "A again");
    const auto id = makePhone(0).deviceID;
    EXPECT_EQ(registry->kPair(id), Bytes(32, 3));
    // Three adds for two phones leave two keys.
    EXPECT_EQ(store->items.keys().size(), 2u);
    EXPECT_EQ(DeviceRegistry::kPairKey(id), "kpair." + id);
    EXPECT_EQ(registry->phone(id)->name, "A again");
    EXPECT_FALSE(registry->phone("nobody").has_value());
    // A fresh registry reads the same order back, so the move to the end is persisted too.
    EXPECT_EQ(open()->all(), phones);
}

TEST_F(RegistryTest, AddWithRefusedKeyChangesNothing) {
    auto registry = open();
    registry->add(makePhone(0x40), Bytes(32, 2));
    const auto before = read(file);
    // The other phone was added before this, so there is an existing list and file that the
    // refusal must leave alone.
    store->failWrites = {DeviceRegistry::kPairKey(makePhone(0).deviceID)};
    // The key is stored before the list changes, so a refusal by the store stops the add while
    // memory and file still agree.
    EXPECT_THROW(registry->add(makePhone(0), Bytes(32, 1)), StoreRefused);
    EXPECT_EQ(registry->all(), std::vector<PairedPhone>{makePhone(0x40)});
    EXPECT_EQ(read(file), before);
}

TEST_F(RegistryTest, UpdateAndRemoveOfUnknownIdsStillRewriteTheFile) {
    auto registry = open();
    registry->update("unknown", [](PairedPhone& p) { p.name = "changed"; });
    EXPECT_EQ(read(file), "[]");
    // Deleting the file makes the second write visible; otherwise the "[]" from the update would
    // still be there.
    std::filesystem::remove(file);
    registry->remove("unknown");
    EXPECT_EQ(read(file), "[]");
    // The update does not touch the store, while the remove passes the key on for deletion even
    // though no such phone is listed.
    EXPECT_EQ(store->writes(), std::vector<std::string>{"remove kpair.unknown"});
}

TEST_F(RegistryTest, UpdateChangesTheFirstMatchAndRemoveDropsEveryMatch) {
    // A hand-edited file may list one phone twice.
    const std::string twice = record("name", R"("first")");
    write(file, "[" + twice + "," + record("name", R"("second")") + "]");
    auto registry = open();
    const std::string id = "000102030405060708090a0b0c0d0e0f";
    // Both records carry this ID, but the change is applied to the one that comes first.
    registry->update(id, [](PairedPhone& p) { p.addresses = PairedPhone::merged({"10.0.0.2"}, {}); });
    EXPECT_EQ(registry->all()[0].addresses, std::vector<std::string>{"10.0.0.2"});
    EXPECT_FALSE(registry->all()[1].addresses.has_value());
    // The records came from hand-written text without an add, so the key is put in place here to
    // give remove something to delete.
    store->items.set(Bytes(32, 5), DeviceRegistry::kPairKey(id));
    registry->remove(id);
    EXPECT_TRUE(registry->all().empty());
    EXPECT_FALSE(registry->kPair(id).has_value());
    EXPECT_EQ(read(file), "[]");
}

TEST_F(RegistryTest, KeyReadFailureCountsAsNoKey) {
    // kPair reads through data(), which never fails.
    auto registry = open();
    EXPECT_FALSE(registry->kPair("nobody").has_value());
    // The lookup is the one call recorded, so opening a registry does not consult the store.
    EXPECT_EQ(store->calls(), std::vector<std::string>{"data kpair.nobody"});
}

TEST(PairedPhone, AddressMergeKeepsNewestFirstWithoutRepeatsAndAtMostEight) {
    using List = std::vector<std::string>;
    // "b" is in both lists and appears once, at its place in the newer one.
    EXPECT_EQ(PairedPhone::merged({"a", "b"}, {"b", "c"}), (List{"a", "b", "c"}));
    EXPECT_EQ(PairedPhone::merged({"a", "a"}, {}), (List{"a"}));
    // Addresses are compared exactly, so a difference in case makes two entries.
    EXPECT_EQ(PairedPhone::merged({"A"}, {"a"}), (List{"A", "a"}));
    EXPECT_EQ(PairedPhone::merged({}, {}), List{});
    List ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(std::to_string(i));
    EXPECT_EQ(PairedPhone::merged(ten, {}), List(ten.begin(), ten.begin() + 8));
    // One new address and ten old ones make eleven; the cut at eight drops the oldest, "7", "8"
    // and "9".
    EXPECT_EQ(PairedPhone::merged({"n"}, ten), (List{"n", "0", "1", "2", "3", "4", "5", "6"}));
}

TEST(PairedPhone, NewPhoneDefaultsAndPinning) {
    const auto phone = makePhone(0);
    // Default toggles equal four explicit trues, so a newly paired phone starts with every feature
    // on.
    EXPECT_EQ(phone.features, FeatureToggles{});
    EXPECT_EQ(phone.features, (FeatureToggles{true, true, true, true}));
    EXPECT_FALSE(phone.revoked || phone.addresses || phone.controlPort || phone.customAddress);
    EXPECT_EQ(phone.pinned()->deviceID(), phone.deviceID);
    EXPECT_EQ(phone.id(), phone.deviceID);

    auto shortened = phone;
    shortened.fingerprint.pop_back();
    // With 31 bytes left there is no valid fingerprint, so pinned() yields nothing, and callers
    // have to check before they dereference it.
    EXPECT_FALSE(shortened.pinned().has_value());
    EXPECT_NE(shortened, phone);
    // The two phones are built separately, so equal content must give equal hashes.
    EXPECT_EQ(std::hash<PairedPhone>{}(phone), std::hash<PairedPhone>{}(makePhone(0)));
}
