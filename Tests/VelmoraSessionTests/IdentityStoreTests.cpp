#include "ScriptedSecureStore.h"

#include "VelmoraCore/ManualClock.h"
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

    DeviceIdentity create() { return IdentityStore::loadOrCreate(store, "Desk", clock, random); }
    Bytes stored(std::string_view key) { return store.items.data(key).value_or(Bytes{}); }
};

bool certificateCarriesKey(const DeviceIdentity& identity) {
    auto spki = SPKI::of(identity.certificateDER());
    return spki && *spki == SPKI::p256(identity.privateKey().publicKeyX963());
}

} // namespace

TEST_F(IdentityStoreTest, EmptyStoreCreatesOnceThenLoadsWithoutWriting) {
    const auto first = create();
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
}

TEST_F(IdentityStoreTest, UnusableStoredIdentityIsReplaced) {
    const auto other = DeviceIdentity::generate("Other", clock.wallMillis(), random);
    const auto another = DeviceIdentity::generate("Another", clock.wallMillis(), random);
    struct Case {
        const char* what;
        std::optional<Bytes> key;
        std::optional<Bytes> certificate;
    };
    const Case cases[] = {
        {"key without certificate", other.privateKey().rawScalar(), std::nullopt},
        {"31-byte key", Bytes(31, 7), other.certificateDER()},
        {"scalar of zero", Bytes(32, 0), other.certificateDER()},
        // A key stored beside the certificate of another key (a certificate write that failed after
        // the key write) would fail every handshake: it is regenerated.
        {"certificate of another key", other.privateKey().rawScalar(), another.certificateDER()},
        {"certificate that does not parse", other.privateKey().rawScalar(), Bytes{0x30, 0x03, 0x02, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.items.remove("identity.p256");
        store.items.remove("identity.cert");
        if (c.key) store.items.set(*c.key, "identity.p256");
        if (c.certificate) store.items.set(*c.certificate, "identity.cert");
        EXPECT_FALSE(IdentityStore::load(store).has_value());
        store.clearCalls();

        const auto created = create();
        EXPECT_EQ(store.writes(), (std::vector<std::string>{"set identity.p256", "set identity.cert"}));
        EXPECT_NE(created.fingerprint(), other.fingerprint());
        EXPECT_TRUE(certificateCarriesKey(created));
        EXPECT_EQ(stored("identity.p256"), created.privateKey().rawScalar());
        EXPECT_EQ(stored("identity.cert"), created.certificateDER());
    }
}

TEST_F(IdentityStoreTest, UnreadableStoreFailsWithoutCreating) {
    store.failReads = {"identity.p256"};
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_TRUE(store.writes().empty());

    // A stored key whose certificate cannot be read is not replaced either.
    store.failReads = {"identity.cert"};
    store.items.set(Bytes(32, 1), "identity.p256");
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_TRUE(store.writes().empty());
}

TEST_F(IdentityStoreTest, RefusedCertificateWriteFailsAfterStoringTheKey) {
    store.failWrites = {"identity.cert"};
    EXPECT_THROW(create(), StoreRefused);
    EXPECT_EQ(store.writes(), (std::vector<std::string>{"set identity.p256", "set identity.cert"}));
    EXPECT_EQ(stored("identity.p256").size(), 32u);
    EXPECT_FALSE(store.items.data("identity.cert").has_value());

    // Once the store works again the half-written identity is replaced by a whole one.
    store.failWrites.clear();
    const auto created = create();
    EXPECT_TRUE(certificateCarriesKey(created));
    EXPECT_EQ(IdentityStore::load(store)->fingerprint(), created.fingerprint());
}

TEST_F(IdentityStoreTest, LoadReadsWithoutWriting) {
    EXPECT_FALSE(IdentityStore::load(store).has_value());
    const auto created = create();
    store.clearCalls();
    const auto loaded = IdentityStore::load(store);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->fingerprint(), created.fingerprint());
    EXPECT_EQ(loaded->certificateDER(), created.certificateDER());
    EXPECT_EQ(store.calls(), (std::vector<std::string>{"data identity.p256", "data identity.cert"}));
}

TEST(InMemorySecureStore, SetReadRemoveAndKeys) {
    InMemorySecureStore store;
    EXPECT_FALSE(store.data("a").has_value());
    EXPECT_FALSE(store.existing("a").has_value());
    store.set(Bytes{1, 2}, "a");
    store.set(Bytes{3}, "b");
    store.set(Bytes{4, 5, 6}, "a");
    EXPECT_EQ(store.data("a"), (Bytes{4, 5, 6}));
    EXPECT_EQ(store.existing("b"), (Bytes{3}));
    auto keys = store.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    store.remove("a");
    store.remove("never-there");
    EXPECT_FALSE(store.existing("a").has_value());
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b"}));
}

namespace {

namespace fs = std::filesystem;

struct StorageLocationTest : ::testing::Test {
    fs::path root;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-storage-XXXXXX").string();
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
    fs::create_symlink(fallback / "clipboard.json", fallback / "link.json");
    write(shared / "phones.json", "newer phones");

    EXPECT_EQ(StorageLocation::directory(shared, fallback), shared);
    EXPECT_EQ(read(shared / "phones.json"), "newer phones");
    EXPECT_EQ(read(shared / "clipboard.json"), "clip");
    EXPECT_FALSE(fs::exists(shared / "sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "link.json")));
    EXPECT_FALSE(fs::exists(shared / StorageLocation::probeName));
    EXPECT_EQ(read(fallback / "phones.json"), "old phones");
}

TEST_F(StorageLocationTest, UnwritableSharedDirectoryFallsBack) {
    // A path below a regular file can be neither created nor written, whoever runs the test.
    write(root / "file", "x");
    const auto shared = root / "file" / "shared";
    EXPECT_FALSE(StorageLocation::writable(shared));
    EXPECT_TRUE(StorageLocation::writable(root / "new"));
    EXPECT_FALSE(fs::exists(root / "new" / StorageLocation::probeName));
    EXPECT_EQ(StorageLocation::directory(shared, root / "fallback"), root / "fallback");
}
