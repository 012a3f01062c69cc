/*
 * Checks how the device's own key and certificate are created, loaded and repaired in a secure
 * store, then covers the in-memory store and the choice of the storage folder. The identity tests
 * call create() repeatedly on one store, as successive starts of the program would, and compare
 * the recorded store calls with the items left behind. The stored key decides the outcome: a
 * usable key is kept and at most gets a new certificate, an unusable one is replaced together with
 * its certificate, and a failed read changes nothing. The folder tests work on real directories
 * below a temporary root.
 */
#include "ScriptedSecureStore.h"

#include "VelmoraCore/ManualClock.h"
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCrypto/SPKI.h"
#include "VelmoraSession/IdentityStore.h"
#include "VelmoraSession/StorageLocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace velmora;
using velmora::test::ScriptedSecureStore;
using velmora::test::StoreRefused;

namespace {

struct IdentityStoreTest : ::testing::Test {
    ScriptedSecureStore store;
    ManualClock clock;
    SystemRandom random;
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    RedactingLogger logger{log, "identity"};

    DeviceIdentity create() { return IdentityStore::loadOrCreate(store, "Desk", clock, random, logger); }
    // A missing item reads as empty bytes here, so a test that cares about absence has to ask
    // store.items itself.
    Bytes stored(std::string_view key) { return store.items.data(key).value_or(Bytes{}); }
};

// Compares the public key inside the certificate with the one derived from the private key. A
// certificate from which no public key can be read counts as a mismatch.
bool certificateCarriesKey(const DeviceIdentity& identity) {
    auto spki = SPKI::of(identity.certificateDER());
    return spki && *spki == SPKI::p256(identity.privateKey().publicKeyX963());
}

} // namespace

TEST_F(IdentityStoreTest, EmptyStoreCreatesOnceThenLoadsWithoutWriting) {
    const auto first = create();
    // The key goes first. If the second write fails, the store holds a key that a later start can
    // complete, not a certificate without its key.
    EXPECT_EQ(store.writes(), (std::vector<std::string>{"set identity.p256", "set identity.cert"}));
    EXPECT_EQ(stored("identity.p256"), first.privateKey().rawScalar());
    EXPECT_EQ(stored("identity.cert"), first.certificateDER());
    EXPECT_TRUE(certificateCarriesKey(first));

    store.clearCalls();
    const auto second = create();
    EXPECT_TRUE(store.writes().empty());
    EXPECT_EQ(second.privateKey().rawScalar(), first.privateKey().rawScalar());
    EXPECT_EQ(second.certificateDER(), first.certificateDER());
    EXPECT_EQ(second.fingerprint(), first.fingerprint());
    // The log covers both calls, so a single line shows that plain loading logs nothing.
    EXPECT_EQ(log->lines(), std::vector<std::string>{"I identity identity.created"});
}

// The fingerprint every paired phone has pinned is the key's: a certificate that is missing, does not
// parse or belongs to another key is issued anew for the stored key, which stays.
TEST_F(IdentityStoreTest, GoodKeyKeepsItsFingerprintWhenItsCertificateIsReissued) {
    // Both identities are generated outside the store, so each case can place exactly the pieces
    // it needs.
    const auto kept = DeviceIdentity::generate("Desk", clock.wallMillis(), random);
    const auto another = DeviceIdentity::generate("Another", clock.wallMillis(), random);
    struct Case {
        const char* what;
        std::optional<Bytes> certificate;
        const char* logged;
    };
    const Case cases[] = {
        {"no certificate", std::nullopt,
         "W identity identity.certificate_reissued problem=certificate_missing"},
        {"certificate that does not parse", Bytes{0x30, 0x03, 0x02, 0x01},
         "W identity identity.certificate_reissued problem=certificate_damaged"},
        // A key stored beside the certificate of another key (a certificate write that failed after
        // the key write) would fail every handshake.
        {"certificate of another key", another.certificateDER(),
         "W identity identity.certificate_reissued problem=certificate_of_another_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.items.set(kept.privateKey().rawScalar(), "identity.p256");
        // The previous case left a reissued certificate behind, so the case without one has to
        // clear it first.
        store.items.remove("identity.cert");
        if (c.certificate) store.items.set(*c.certificate, "identity.cert");
        // load() does not repair: without a matching pair it returns nothing and leaves the repair
        // to loadOrCreate.
        EXPECT_FALSE(IdentityStore::load(store).has_value());
        store.clearCalls();
        const auto before = log->lines().size();

        const auto restored = create();
        // Rewriting the key is not part of the repair; a key write here would risk the identity
        // that phones have pinned.
        EXPECT_EQ(store.writes(), std::vector<std::string>{"set identity.cert"});
        EXPECT_EQ(restored.fingerprint(), kept.fingerprint());
        EXPECT_EQ(restored.privateKey().rawScalar(), kept.privateKey().rawScalar());
        EXPECT_TRUE(certificateCarriesKey(restored));
        EXPECT_EQ(stored("identity.p256"), kept.privateKey().rawScalar());
        EXPECT_EQ(stored("identity.cert"), restored.certificateDER());
        ASSERT_EQ(log->lines().size(), before + 1);
        EXPECT_EQ(log->lines().back(), c.logged);

        // From now on the repaired pair loads as it is.
        store.clearCalls();
        // A certificate equal to the restored one shows that the second start loaded it and did
        // not issue another.
        EXPECT_EQ(create().certificateDER(), restored.certificateDER());
        EXPECT_TRUE(store.writes().empty());
    }
}

TEST_F(IdentityStoreTest, UnusableKeyIsReplacedWithAWholeNewIdentity) {
    const auto other = DeviceIdentity::generate("Other", clock.wallMillis(), random);
    struct Case {
        const char* what;
        Bytes key;
    };
    // A P-256 private scalar has 32 bytes and lies between 1 and the group order minus 1. The
    // cases are one byte too short, just below that range and above it.
    const Case cases[] = {
        {"31-byte key", Bytes(31, 7)},
        {"scalar of zero", Bytes(32, 0)},
        {"scalar of all ones (not below the group order)", Bytes(32, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.items.set(c.key, "identity.p256");
        // The certificate itself is valid, so the rejection can come only from the key, and the
        // certificate must not survive beside a new one.
        store.items.set(other.certificateDER(), "identity.cert");
        EXPECT_FALSE(IdentityStore::load(store).has_value());
        store.clearCalls();

        const auto created = create();
        EXPECT_EQ(store.writes(), (std::vector<std::string>{"set identity.p256", "set identity.cert"}));
        // Paired phones will not recognise this device any more, since the fingerprint follows the
        // key. That is why replacement is limited to keys that cannot be used.
        EXPECT_NE(created.fingerprint(), other.fingerprint());
        EXPECT_TRUE(certificateCarriesKey(created));
        EXPECT_EQ(stored("identity.p256"), created.privateKey().rawScalar());
        EXPECT_EQ(stored("identity.cert"), created.certificateDER());
        ASSERT_FALSE(log->lines().empty());
        EXPECT_EQ(log->lines().back(), "W identity identity.key_replaced problem=key_invalid");
    }
}

TEST_F(IdentityStoreTest, UnreadableStoreFailsWithoutCreating) {
    // A read that fails is not the same as a missing item. Creating an identity here would
    // overwrite a key that may still be intact.
    store.failReads = {"identity.p256"};
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_TRUE(store.writes().empty());

    // A stored key whose certificate cannot be read is not replaced either.
    store.failReads = {"identity.cert"};
    // Thirty-two bytes of 1 form a valid scalar, so loading gets past the key and reaches the
    // certificate read that fails.
    store.items.set(Bytes(32, 1), "identity.p256");
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_TRUE(store.writes().empty());
}

TEST_F(IdentityStoreTest, RefusedCertificateWriteFailsAfterStoringTheKey) {
    store.failWrites = {"identity.cert"};
    EXPECT_THROW(create(), StoreRefused);
    // The record of calls includes the refused certificate write, so what was really stored is
    // checked separately below.
    EXPECT_EQ(store.writes(), (std::vector<std::string>{"set identity.p256", "set identity.cert"}));
    EXPECT_EQ(stored("identity.p256").size(), 32u);
    EXPECT_FALSE(store.items.data("identity.cert").has_value());

    // Once the store works again the stored key gets its certificate.
    const auto storedKey = stored("identity.p256");
    // With the refusal lifted, the next start follows the reissue path: it keeps the stored key
    // and adds the certificate that was missing.
    store.failWrites.clear();
    const auto created = create();
    EXPECT_EQ(created.privateKey().rawScalar(), storedKey);
    EXPECT_TRUE(certificateCarriesKey(created));
    EXPECT_EQ(IdentityStore::load(store)->fingerprint(), created.fingerprint());
}

TEST_F(IdentityStoreTest, RefusedReissueFailsAndKeepsTheKey) {
    const auto kept = DeviceIdentity::generate("Desk", clock.wallMillis(), random);
    store.items.set(kept.privateKey().rawScalar(), "identity.p256");
    store.failWrites = {"identity.cert"};
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_EQ(store.writes(), std::vector<std::string>{"set identity.cert"});
    EXPECT_EQ(stored("identity.p256"), kept.privateKey().rawScalar());
    // The warning about a reissue belongs after the successful write; logged earlier, it would
    // announce a certificate that was not stored.
    EXPECT_TRUE(log->lines().empty()) << "nothing was reissued";
}

TEST_F(IdentityStoreTest, LoadReadsWithoutWriting) {
    EXPECT_FALSE(IdentityStore::load(store).has_value());
    const auto created = create();
    store.clearCalls();
    const auto loaded = IdentityStore::load(store);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->fingerprint(), created.fingerprint());
    EXPECT_EQ(loaded->certificateDER(), created.certificateDER());
    // One read for each item, key before certificate, and no write among the calls.
    EXPECT_EQ(store.calls(), (std::vector<std::string>{"data identity.p256", "data identity.cert"}));
}

TEST(InMemorySecureStore, SetReadRemoveAndKeys) {
    InMemorySecureStore store;
    EXPECT_FALSE(store.data("a").has_value());
    EXPECT_FALSE(store.existing("a").has_value());
    store.set(Bytes{1, 2}, "a");
    store.set(Bytes{3}, "b");
    // Setting an existing name replaces its whole value, here two bytes by three, and adds no
    // second entry to keys().
    store.set(Bytes{4, 5, 6}, "a");
    EXPECT_EQ(store.data("a"), (Bytes{4, 5, 6}));
    EXPECT_EQ(store.existing("b"), (Bytes{3}));
    auto keys = store.keys();
    // The test sorts the names so that it does not depend on the order in which keys() returns
    // them.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    store.remove("a");
    // Removing a name that was not stored is accepted silently and leaves the other items alone.
    store.remove("never-there");
    EXPECT_FALSE(store.existing("a").has_value());
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b"}));
}

namespace {

namespace fs = std::filesystem;

// Gives each test its own root folder, deleted afterwards with everything the test created below
// it.
struct StorageLocationTest : ::testing::Test {
    fs::path root;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-storage-XXXXXX").string();
        // The X characters are replaced in pattern itself, which then names the new folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& path, std::string_view content) { std::ofstream(path) << content; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

} // namespace

TEST_F(StorageLocationTest, WithoutSharedDirectoryUsesAndCreatesTheFallback) {
    // Neither level exists yet, so the missing parent has to be created as well.
    const auto fallback = root / "a" / "b";
    EXPECT_EQ(StorageLocation::directory(std::nullopt, fallback), fallback);
    EXPECT_TRUE(fs::is_directory(fallback));
}

TEST_F(StorageLocationTest, WritableSharedDirectoryAdoptsMissingRegularFiles) {
    const auto fallback = root / "fallback";
    const auto shared = root / "shared";
    fs::create_directories(fallback / "sub");
    fs::create_directories(shared);
    write(fallback / "phones.json", "old phones");
    write(fallback / "clipboard.json", "clip");
    write(fallback / "sub" / "inner.json", "inner");
    // The link points to a regular file, so code that followed links would adopt it too.
    fs::create_symlink(fallback / "clipboard.json", fallback / "link.json");
    // This file exists on both sides with different content, which shows that adoption does not
    // overwrite what the shared folder already has.
    write(shared / "phones.json", "newer phones");

    EXPECT_EQ(StorageLocation::directory(shared, fallback), shared);
    EXPECT_EQ(read(shared / "phones.json"), "newer phones");
    EXPECT_EQ(read(shared / "clipboard.json"), "clip");
    EXPECT_FALSE(fs::exists(shared / "sub"));
    // symlink_status examines the link itself, so even a copied link with a missing target would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "link.json")));
    // The file used to test whether the folder is writable must be gone again.
    EXPECT_FALSE(fs::exists(shared / StorageLocation::probeName));
    // Adoption leaves the files in the fallback folder in place.
    EXPECT_EQ(read(fallback / "phones.json"), "old phones");
}

TEST_F(StorageLocationTest, UnwritableSharedDirectoryFallsBack) {
    // A path below a regular file can be neither created nor written, whoever runs the test.
    write(root / "file", "x");
    const auto shared = root / "file" / "shared";
    EXPECT_FALSE(StorageLocation::writable(shared));
    // A folder that does not exist yet counts as writable when it can be created.
    EXPECT_TRUE(StorageLocation::writable(root / "new"));
    EXPECT_FALSE(fs::exists(root / "new" / StorageLocation::probeName));
    EXPECT_EQ(StorageLocation::directory(shared, root / "fallback"), root / "fallback");
}
