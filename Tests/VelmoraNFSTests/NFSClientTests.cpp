// End to end with a real NFSv3 client: libnfs's command-line tools (nfs-ls, nfs-cat, nfs-cp) and
// NFSClientHelper against the server on 127.0.0.1, over an in-memory volume and over the simulated
// phone's files. Skipped, with the reason, where the tools are not installed.

#include "NFSRig.h"

#include "Support/MemoryFileSource.h"
#include "Support/SimulatedPhoneFolder.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper, and the caller would carry on. It stops at the first tool that is
// not there or not executable.
#define VELMORA_REQUIRE_NFS_TOOLS()                                                                          \
    do {                                                                                                     \
        for (const char* tool : {"/usr/bin/nfs-ls", "/usr/bin/nfs-cat", "/usr/bin/nfs-cp"})                  \
            if (::access(tool, X_OK) != 0)                                                                   \
                GTEST_SKIP() << tool                                                                         \
                             << " is not installed (Debian package libnfs-utils, scripts/install-deps)";     \
    } while (0)

#ifdef VELMORA_NFS_HELPER
// The build passes the helper's path in as a string. Without it the path is null, and helper()
// must not be called, since it builds a std::string from this pointer.
constexpr const char* helperPath = VELMORA_NFS_HELPER;
#else
constexpr const char* helperPath = nullptr;
#endif

// For tests that are nothing without the helper. Tests that use it for just a part check
// helperPath themselves, so the rest of them still runs.
#define VELMORA_REQUIRE_NFS_HELPER()                                                                         \
    do {                                                                                                     \
        if (!helperPath) GTEST_SKIP() << "NFSClientHelper was not built: libnfs-dev is not installed";       \
    } while (0)

// Fills the buffer from a xorshift generator, so the same size and seed give the same bytes on
// every run, and files made with different seeds can be told apart. The state must not be 0, from
// which xorshift never leaves; the start value plus a seed of at most 255 stays below 2^32 and so
// cannot wrap to it.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242u + seed;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// A file that cannot be opened reads as empty, so a copy that never arrived fails the comparison
// with the expected bytes instead of throwing.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is flushed and closed on return, so a tool started
// afterwards sees the whole file.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A new directory for each instance, removed with its contents at the end of the scope, so local
// copies from different tests cannot collide.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        // Held in a named string because mkdtemp writes the final name over the X's in place.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-nfs-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, which would end the
        // program from inside a destructor.
        std::filesystem::remove_all(path, ignored);
    }
};

// The helper unmounts when it is done, so one server takes any number of its runs.
CommandResult helper(NFSRig& rig, const std::string& op, const std::string& path,
                     const std::string& to = "") {
    // An empty second path is left out altogether, so only rename sends one. The operation goes in
    // unquoted, as the callers pass fixed words.
    return runCommand(std::string(helperPath) + " " + inQuotes(rig.url()) + " " + op + " " + inQuotes(path) +
                      (to.empty() ? "" : " " + inQuotes(to)));
}

// GoogleTest builds a new fixture for each test, so what one test changes in the source does not
// reach the next. The size of big is 3,145,728 + 123 bytes, so a transfer in power-of-two blocks
// has to end on a short one.
struct NFSClientTest : ::testing::Test {
    std::shared_ptr<MemoryFileSource> source = std::make_shared<MemoryFileSource>();
    Scratch scratch;
    std::string docs;
    Bytes big = pattern(3 * 1024 * 1024 + 123, 1);

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests on this fixture need not
        // check for the tools again.
        VELMORA_REQUIRE_NFS_TOOLS();
        docs = source->addDirectory("", "docs");
        // The text is 15 bytes long, the size that MakesRenamesAndRemoves expects from stat.
        source->addFile(docs, "hello.txt", toBytes("hello over nfs\n"), 1700000000);
        source->addFile(docs, "big.bin", big);
        const auto many = source->addDirectory("", "many");
        for (int i = 0; i < 300; ++i)
            source->addFile(many, "file-" + std::to_string(i) + ".txt", toBytes(std::to_string(i)));
    }
};

TEST_F(NFSClientTest, ListsReadsAndCopiesOutOfTheVolume) {
    NFSRig rig(source);
    const auto root = runCommand("nfs-ls " + inQuotes(rig.freshURL()));
    ASSERT_EQ(root.status, 0) << root.output;
    EXPECT_NE(root.output.find("docs"), std::string::npos) << root.output;
    EXPECT_NE(root.output.find("many"), std::string::npos) << root.output;

    // More entries than one directory reply holds: the client follows the cookies to the end.
    const auto many = runCommand("nfs-ls " + inQuotes(rig.freshURL("/many")));
    ASSERT_EQ(many.status, 0) << many.output;
    // The newline in the searched text requires the name to end its line, so a cut or extended
    // name does not pass.
    for (int i = 0; i < 300; ++i)
        EXPECT_NE(many.output.find("file-" + std::to_string(i) + ".txt\n"), std::string::npos) << i;

    const auto cat = runCommand("nfs-cat " + inQuotes(rig.freshURL("/docs/hello.txt")));
    ASSERT_EQ(cat.status, 0) << cat.output;
    EXPECT_EQ(cat.output, "hello over nfs\n");

    const auto local = scratch.path / "big.bin";
    const auto copy =
        runCommand("nfs-cp " + inQuotes(rig.freshURL("/docs/big.bin")) + " " + inQuotes(local.string()));
    ASSERT_EQ(copy.status, 0) << copy.output;
    // Comparing inside EXPECT_TRUE reports a mismatch as plain false, without printing bytes of
    // either buffer.
    EXPECT_TRUE(readFile(local) == big);
}

// libnfs's tools mount the export for every run and never unmount it: the mount ends with the
// connection that made it, so one server takes one run after another.
TEST_F(NFSClientTest, OneServerTakesOneToolRunAfterAnother) {
    NFSRig rig(source);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto root = runCommand("nfs-ls " + inQuotes(rig.url()));
        ASSERT_EQ(root.status, 0) << root.output;
        EXPECT_NE(root.output.find("docs"), std::string::npos) << root.output;
        // The tool has exited, but the server may not have seen its connection close yet. Without
        // this wait the next run could arrive while the previous mount still stands.
        ASSERT_TRUE(waitUntil([&] { return rig.listener->connections() == 0; }));
        const auto cat = runCommand("nfs-cat " + inQuotes(rig.url("/docs/hello.txt")));
        ASSERT_EQ(cat.status, 0) << cat.output;
        EXPECT_EQ(cat.output, "hello over nfs\n");
        ASSERT_TRUE(waitUntil([&] { return rig.listener->connections() == 0; }));
    }
}

TEST_F(NFSClientTest, CopiesIntoTheVolume) {
    NFSRig rig(source);
    const auto local = scratch.path / "up.bin";
    // Seed 2 makes the bytes differ from big.bin, which uses seed 1, so a mix-up of the two files
    // would show.
    const auto upload = pattern(2 * 1024 * 1024 + 7, 2);
    writeFile(local, upload);
    const auto copy =
        runCommand("nfs-cp " + inQuotes(local.string()) + " " + inQuotes(rig.freshURL("/docs/up.bin")));
    ASSERT_EQ(copy.status, 0) << copy.output;
    const auto node = source->find("docs/up.bin");
    // Has to be an ASSERT, since the node is dereferenced below.
    ASSERT_TRUE(node);
    EXPECT_TRUE(source->contents(*node) == upload);

    // nfs-cp creates exclusively: copying onto an existing file is refused and leaves it as it was.
    writeFile(local, toBytes("short"));
    const auto again =
        runCommand("nfs-cp " + inQuotes(local.string()) + " " + inQuotes(rig.freshURL("/docs/up.bin")));
    EXPECT_NE(again.status, 0);
    // A non-zero status alone would also come from a failed mount; the error name pins the refusal
    // to the existing file.
    EXPECT_NE(again.output.find("NFS3ERR_EXIST"), std::string::npos) << again.output;
    EXPECT_TRUE(source->contents(*node) == upload);
}

TEST_F(NFSClientTest, MakesRenamesAndRemoves) {
    VELMORA_REQUIRE_NFS_HELPER();
    NFSRig rig(source);
    struct Step {
        std::string op, path, to, expected;
    };
    // The steps run in order on one volume and build on each other. The second mkdir meets the
    // directory made by the first, the rename puts a file into it so that rmdir is refused, and
    // only after the unlink can rmdir succeed. A step moved or dropped changes the results
    // expected after it.
    const std::vector<Step> steps = {
        {"mkdir", "/docs/sub", "", "ok\n"},
        {"mkdir", "/docs/sub", "", "error " + std::to_string(EEXIST) + "\n"},
        {"rename", "/docs/hello.txt", "/docs/sub/hi.txt", "ok\n"},
        {"stat", "/docs/sub/hi.txt", "", "file size=15 ok\n"},
        {"rmdir", "/docs/sub", "", "error " + std::to_string(ENOTEMPTY) + "\n"},
        {"unlink", "/docs/sub/hi.txt", "", "ok\n"},
        {"unlink", "/docs/sub/hi.txt", "", "error " + std::to_string(ENOENT) + "\n"},
        {"rmdir", "/docs/sub", "", "ok\n"},
        {"stat", "/docs/sub", "", "error " + std::to_string(ENOENT) + "\n"},
    };
    for (const auto& step : steps) {
        const auto result = helper(rig, step.op, step.path, step.to);
        // The helper exits with 0 even when the server refuses the operation, so a non-zero status
        // here means a failed mount or bad arguments. The refusal itself is in the output.
        EXPECT_EQ(result.status, 0) << step.op << " " << step.path << ": " << result.output;
        EXPECT_EQ(result.output, step.expected) << step.op << " " << step.path;
    }
    EXPECT_FALSE(source->find("docs/hello.txt"));
    EXPECT_FALSE(source->find("docs/sub"));
}

TEST_F(NFSClientTest, ShowsTheClientTheErrorsItShouldSee) {
    NFSRig rig(source);
    // A missing file.
    const auto missing = runCommand("nfs-cat " + inQuotes(rig.freshURL("/docs/nope.txt")));
    EXPECT_NE(missing.status, 0) << missing.output;
    // Another uid than the export's.
    const auto stranger = runCommand("nfs-ls " + inQuotes(rig.freshURL("", NFSRig::uid + 1)));
    EXPECT_NE(stranger.status, 0) << stranger.output;
    // Another export path.
    auto wrongPath = rig.freshURL();
    // "/velmora" is 8 characters long, the length replaced here. Should the URL no longer contain
    // it, find returns npos and replace throws, so the test cannot pass on an unchanged path.
    wrongPath.replace(wrongPath.find("/velmora"), 8, "/other");
    const auto other = runCommand("nfs-ls " + inQuotes(wrongPath));
    EXPECT_NE(other.status, 0) << other.output;
    // A read-only export refuses a copy into it and keeps what it holds.
    source->setWritable(false);
    const auto local = scratch.path / "x.bin";
    writeFile(local, toBytes("x"));
    const auto refused =
        runCommand("nfs-cp " + inQuotes(local.string()) + " " + inQuotes(rig.freshURL("/docs/x.bin")));
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_FALSE(source->find("docs/x.bin"));
    if (helperPath) {
        (void)rig.freshURL();
        // nfs-cp is only held to a failure above; the helper prints the errno, so here the refusal
        // must be exactly EROFS.
        const auto readOnly = helper(rig, "mkdir", "/docs/ro");
        EXPECT_EQ(readOnly.output, "error " + std::to_string(EROFS) + "\n");
    }
    // The server is still there for a well-behaved client.
    const auto fine = runCommand("nfs-cat " + inQuotes(rig.freshURL("/docs/hello.txt")));
    EXPECT_EQ(fine.output, "hello over nfs\n");
}

// The same volume the FUSE mount serves: the simulated phone's storage through the phone volume
// source, over TLS and the files bulk channel.
TEST(NFSPhoneFilesTest, ServesThePhonesFiles) {
    // This test does not use the fixture, so it makes the check for the tools itself.
    VELMORA_REQUIRE_NFS_TOOLS();
    // Declared before the phone, which runs on its executor, and so destroyed after it.
    ThreadPool pool;
    Scratch scratch;
    const auto photo = pattern(1536 * 1024 + 5, 3);
    {
        SimulatedPhoneFolder::Options options;
        options.volume.quiet = [] { return SystemSleeper::shared().sleep(300ms); };
        SimulatedPhoneFolder phone(pool.executor(), std::move(options));
        // The ull suffix keeps the shifts in 64 bits: 64 * 2^30 does not fit in a 32-bit int.
        const auto card = phone.files->addRoot("Card", 64ull << 30, 10ull << 30);
        const auto dcim = phone.files->addFolder(card, "DCIM");
        phone.files->addFile(dcim, "photo.jpg", photo);
        phone.files->addFile(card, "notes.txt", toBytes("phone notes\n"));
        ASSERT_TRUE(phone.connect());
        {
            // The inner scope ends the rig, and with it the server reading from phone.source,
            // before phone.finish() is called.
            NFSRig rig(phone.source);
            const auto roots = runCommand("nfs-ls " + inQuotes(rig.freshURL()));
            ASSERT_EQ(roots.status, 0) << roots.output;
            EXPECT_NE(roots.output.find("Card"), std::string::npos) << roots.output;
            const auto listing = runCommand("nfs-ls " + inQuotes(rig.freshURL("/Card")));
            EXPECT_NE(listing.output.find("DCIM"), std::string::npos) << listing.output;
            EXPECT_NE(listing.output.find("notes.txt"), std::string::npos) << listing.output;

            const auto cat = runCommand("nfs-cat " + inQuotes(rig.freshURL("/Card/notes.txt")));
            EXPECT_EQ(cat.output, "phone notes\n");
            const auto local = scratch.path / "photo.jpg";
            const auto copy = runCommand("nfs-cp " + inQuotes(rig.freshURL("/Card/DCIM/photo.jpg")) + " " +
                                         inQuotes(local.string()));
            ASSERT_EQ(copy.status, 0) << copy.output;
            EXPECT_TRUE(readFile(local) == photo);

            const auto upload = pattern(700 * 1024, 4);
            writeFile(scratch.path / "up.bin", upload);
            const auto put = runCommand("nfs-cp " + inQuotes((scratch.path / "up.bin").string()) + " " +
                                        inQuotes(rig.freshURL("/Card/up.bin")));
            ASSERT_EQ(put.status, 0) << put.output;
            // The end of nfs-cp is not taken as proof that the phone holds the file, so the check
            // is repeated for up to 10 seconds. In the in-memory test above the contents are
            // compared at once.
            EXPECT_TRUE(phone.files->waitUntil(
                [&] {
                    // The file may not be there yet or may hold only part of the upload. Both
                    // count as not finished, and the wait goes on until all 716,800 bytes match.
                    const auto id = phone.files->childNamed(card, "up.bin");
                    const auto contents = id ? phone.files->contents(*id) : std::nullopt;
                    return contents && *contents == upload;
                },
                10s));

            if (helperPath) {
                (void)rig.freshURL();
                // Each call needs the one before it: the folder must exist for the rename into it
                // and be empty again for rmdir. This uses up notes.txt, so it has to come after
                // the listing and nfs-cat checks on that file.
                EXPECT_EQ(helper(rig, "mkdir", "/Card/Trip").output, "ok\n");
                EXPECT_EQ(helper(rig, "rename", "/Card/notes.txt", "/Card/Trip/notes.txt").output, "ok\n");
                EXPECT_EQ(helper(rig, "unlink", "/Card/Trip/notes.txt").output, "ok\n");
                EXPECT_EQ(helper(rig, "rmdir", "/Card/Trip").output, "ok\n");
                EXPECT_EQ(helper(rig, "stat", "/Card/Trip").output, "error " + std::to_string(ENOENT) + "\n");
                // Checked without waiting: the removals must have reached the phone's own files by
                // the time the helper has returned.
                EXPECT_FALSE(phone.files->childNamed(card, "Trip"));
                EXPECT_FALSE(phone.files->childNamed(card, "notes.txt"));
            }
        }
        phone.finish();
    }
}

} // namespace
