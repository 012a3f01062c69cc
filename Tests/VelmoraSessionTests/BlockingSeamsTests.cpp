#include "SessionManagerTesting.h"

#include "ScriptedSecureStore.h"
#include "VelmoraSession/AsyncSecureStore.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::manager;
using namespace std::chrono_literals;

namespace {

// A secure store whose reads wait until the test opens the gate, as a keyring showing a prompt does.
class GatedSecureStore final : public SecureStore {
public:
    explicit GatedSecureStore(std::shared_ptr<SecureStore> inner) : inner_(std::move(inner)) {}

    std::optional<Bytes> data(std::string_view key) override {
        std::unique_lock lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        // Bounded, so that a failing test cannot hang the suite.
        changed_.wait_for(lock, 10s, [this] { return open_; });
        --blocked_;
        return inner_->data(key);
    }
    void set(ByteView value, std::string_view key) override { inner_->set(value, key); }
    void remove(std::string_view key) override { inner_->remove(key); }

    bool waitUntilBlocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return blocked_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<SecureStore> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int blocked_ = 0;
    bool open_ = false;
};

// A folder holding a file where the phones file's folder should be, so that every write fails.
struct UnwritableFolder {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() /
        ("velmora-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    UnwritableFolder() {
        std::filesystem::create_directories(root);
        std::ofstream(root / "blocked") << "not a folder";
    }
    ~UnwritableFolder() { std::filesystem::remove_all(root); }
    std::filesystem::path phonesFile() const { return root / "blocked" / "phones.json"; }
};

} // namespace

TEST(BlockingSeams, TheManagersStrandKeepsServingWhileTheKeyringBlocks) {
    ManagerHarness m;
    auto gated = std::make_shared<GatedSecureStore>(m.store);
    // Its own pool: the harness waits for its pool's calls, and this one is meant to hang.
    auto keyringPool = std::make_shared<BlockingPool>(2);
    auto registry = std::make_shared<DeviceRegistry>(std::nullopt, gated);
    m.make([&](SessionManager::Dependencies& d) {
        d.registry = std::make_shared<AsyncDeviceRegistry>(registry, keyringPool);
    });
    m.start(); // the first attempt reads the pairing key, which blocks
    ASSERT_TRUE(gated->waitUntilBlocked());

    auto manual = m.h.start([&]() { return m.manager->connectManually({"10.0.0.9", 47390}); });
    m.h.run();
    EXPECT_TRUE(manual->succeeded()) << "the manager's strand is free while the keyring blocks";
    EXPECT_EQ(m.state(), ConnectionState::connecting());
    EXPECT_TRUE(m.dialer->dials().empty()) << "the attempt waits for its key";

    gated->open();
    EXPECT_TRUE(m.h.pumpUntil([&] { return !m.dialer->dials().empty(); }));
    EXPECT_EQ(m.dialer->dialled().front(), "10.0.0.9:47390");
}

TEST(BlockingSeams, APhonesFileThatCannotBeWrittenIsReportedToTheCallerOrLoggedOnce) {
    UnwritableFolder folder;
    ManagerHarness m;
    auto registry = std::make_shared<DeviceRegistry>(folder.phonesFile(), m.store);
    m.make([&](SessionManager::Dependencies& d) {
        d.registry = std::make_shared<AsyncDeviceRegistry>(registry, m.h.pool);
    });
    m.dialer->script(DialTarget::hostPort({"10.0.0.8", 47390}),
                     answers(helloAck("Pixel 8", {"10.0.0.8"}, 47390)));

    // A caller that asked for the change hears that it could not be saved; it is in use all the same.
    auto set = m.h.start([&]() { return m.manager->setAddress("10.0.0.8"); });
    m.h.run();
    const RegistryError notWritten(RegistryError::Code::notWritten, ENOTDIR);
    EXPECT_EQ(set->errorAs<RegistryError>(), notWritten);
    m.start();
    EXPECT_TRUE(m.state().is<ConnectionState::Connected>());

    // What the manager learns by itself (the address it reached) is logged where it is absorbed.
    const auto logged = m.logLines("registry.write_failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("error=notWritten errno=20"), std::string::npos) << logged[0];
}

TEST(BlockingSeams, TheAsyncSecureStoreRunsEachCallOnThePoolAndPassesTheStoresErrorsOn) {
    AsyncHarness h;
    auto scripted = std::make_shared<ScriptedSecureStore>();
    scripted->failReads.insert("locked");
    scripted->failWrites.insert("locked");
    AsyncSecureStore store(scripted, h.pool);

    auto set = h.start([&]() { return store.set(Bytes{1, 2, 3}, "key"); });
    h.run();
    EXPECT_TRUE(set->succeeded());
    auto data = h.start([&]() { return store.data("key"); });
    auto existing = h.start([&]() { return store.existing("key"); });
    auto refusedRead = h.start([&]() { return store.existing("locked"); });
    auto refusedWrite = h.start([&]() { return store.set(Bytes{4}, "locked"); });
    h.run();
    EXPECT_EQ(*data->value, (Bytes{1, 2, 3}));
    EXPECT_EQ(*existing->value, (Bytes{1, 2, 3}));
    EXPECT_TRUE(refusedRead->errorAs<StoreRefused>());
    EXPECT_TRUE(refusedWrite->errorAs<StoreRefused>());
    auto removed = h.start([&]() { return store.remove("key"); });
    h.run();
    EXPECT_TRUE(removed->succeeded());
    EXPECT_FALSE(scripted->items.data("key"));
}
