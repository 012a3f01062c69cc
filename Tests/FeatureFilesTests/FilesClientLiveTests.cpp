// The files client and the chunked reader against the simulated phone over real TLS connections:
// requests on the control session, file contents and uploads on the files bulk channel.

#include "LiveRig.h"

#include "FeatureFiles/ChunkedReader.h"
#include "FeatureFiles/StreamUpload.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Byte i is (i * 13 + seed) mod 256, so seed 1 gives 1, 14, 27 and so on. The same size and seed
// rebuild the same bytes, and another seed shifts every value.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 13 + seed) % 256);
    return bytes;
}

// The end is clamped to the data, so a range running past it comes back short instead of failing:
// from 3 MiB for 1 MiB in 3 MiB + 17 bytes gives 17 bytes. The start is not clamped and must not
// lie beyond the end.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + length)));
}

// The folder is named after the process id, so test processes running side by side keep apart. Two
// instances alive in one process would share the folder, and the first to go would delete it for
// both; keep to one at a time.
struct TemporaryFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velmora-live-" + std::to_string(::getpid()));
    TemporaryFolder() { std::filesystem::create_directories(path); }
    ~TemporaryFolder() {
        // With an error code, remove_all reports a failure here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A file that cannot be opened reads as empty text rather than raising an error, so a missing
// download shows up as a content mismatch.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return toBytes(text.str());
}

} // namespace

TEST(FilesLive, ListsStatsReadsAndDownloadsOverTheTLSSessionAndBulkChannel) {
    LiveRig rig;
    const auto root = rig.files->addRoot("Internal storage", 64ull << 30, 10ull << 30);
    const auto docs = rig.files->addFolder(root, "Documents");
    // The 17 bytes past the third MiB make the last read below a short one.
    const auto contents = pattern(3 * MiB + 17);
    const auto file = rig.files->addFile(docs, "big.bin", contents);

    auto roots = rig.await([&] { return rig.client->roots(); });
    ASSERT_TRUE(roots.value);
    ASSERT_EQ(roots.value->roots.size(), 1u);
    EXPECT_EQ(roots.value->roots[0].display_name(), "Internal storage");
    auto page = rig.await([&] { return rig.client->list(root, "", 500); });
    ASSERT_TRUE(page.value);
    ASSERT_EQ(page.value->items.size(), 1u);
    EXPECT_EQ(page.value->items[0].name(), "Documents");
    auto found = rig.await([&] { return rig.client->lookupItem(docs, "big.bin"); });
    EXPECT_EQ(found.value->kind, PhoneLookup::Kind::found);
    EXPECT_EQ(found.value->item.size(), contents.size());

    // The first two offsets give full reads. At 3 MiB a whole MiB is asked for but only 17 bytes
    // remain, and the client must return just those.
    for (const auto offset : {std::uint64_t{0}, MiB, 3 * MiB}) {
        auto bytes = rig.await([&] { return rig.client->read(file, offset, MiB); });
        ASSERT_TRUE(bytes.value);
        EXPECT_EQ(*bytes.value, slice(contents, offset, MiB));
    }
    // Three reads leave a single attach, so the channel is opened once and reused. The check comes
    // before the download and says nothing about the channel that one uses.
    EXPECT_EQ(rig.files->bulkPurposes(), (std::vector<int>{VLBulkAttach::FILES}));

    TemporaryFolder folder;
    const auto destination = folder.path / "copy.bin";
    auto total =
        rig.await([&] { return rig.client->download(file, destination, 0, contents.size(), false); });
    ASSERT_TRUE(total.value);
    EXPECT_EQ(*total.value, contents.size());
    EXPECT_EQ(readFile(destination), contents);
}

TEST(FilesLive, AnUploadResumesOnANewBulkChannelAfterTheConnectionDrops) {
    LiveRig rig;
    const auto root = rig.files->addRoot("Internal storage");
    TemporaryFolder folder;
    const auto contents = pattern(3 * MiB + 5, 9);
    const auto local = folder.path / "up.bin";
    {
        // The inner block closes the stream, which flushes the file to disk before the upload
        // reads it.
        std::ofstream out(local, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
    }
    // The break must be armed before the upload starts. At 1.5 MiB of 3 MiB + 5 bytes it falls in
    // mid-transfer, with data both sent and still to send.
    rig.files->dropBulkAfterUploadBytes(MiB + MiB / 2);
    // Keeps only the latest progress report. After the resume it must end at the full 3145733
    // bytes, not at the count for the second attempt alone.
    std::uint64_t reached = 0;
    auto result = rig.await([&] {
        return rig.client->upload(local, root, "up.bin", std::nullopt,
                                  [&](std::uint64_t at) { reached = at; });
    });
    ASSERT_TRUE(result.value) << "upload failed: " << describe(result.error);
    EXPECT_EQ(result.value->item.name(), "up.bin");
    EXPECT_EQ(reached, contents.size());
    const auto stored = rig.files->childNamed(root, "up.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(rig.files->contents(*stored), contents);
    // The first channel broke: the second attempt came on a new one, resuming the phone's upload.
    EXPECT_EQ(rig.files->bulkPurposes().size(), 2u);
    const auto begins = rig.files->received(VLEnvelope::kUploadBegin);
    // Stops the test here if there was no second begin, since the next line indexes it.
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_FALSE(begins[1].upload_begin().resume_upload_id().empty());
}

TEST(FilesLive, AStreamUploadArrivesWhole) {
    LiveRig rig;
    const auto root = rig.files->addRoot("Internal storage");
    auto opened = rig.await([&] { return rig.client->beginStreamUpload(root, "stream.bin", std::nullopt); });
    ASSERT_TRUE(opened.value);
    auto upload = *opened.value;
    const auto contents = pattern(5 * MiB / 2, 4);
    // 2560 KiB in steps of 700 KiB makes four writes, the last cut by slice to 460 KiB. Piece
    // borders therefore don't fall on MiB borders.
    for (std::size_t at = 0; at < contents.size(); at += 700 * 1024) {
        auto piece = slice(contents, at, 700 * 1024);
        ASSERT_TRUE(rig.await([&] { return upload->write(piece); }).value);
    }
    auto item = rig.await([&] { return upload->commit(); });
    ASSERT_TRUE(item.value);
    EXPECT_EQ(item.value->size(), contents.size());
    EXPECT_EQ(rig.files->contents(item.value->item_id()), contents);
}

TEST(FilesLive, TheChunkedReaderJoinsReadsAndReadsAheadThroughTheClient) {
    LiveRig rig;
    const auto root = rig.files->addRoot("Internal storage");
    const auto contents = pattern(12 * MiB, 5);
    const auto file = rig.files->addFile(root, "movie.bin", contents);
    // The cache holds 32 chunks and the file has 12, so nothing is evicted and fetched again. The
    // exact request count at the end depends on this.
    auto reader = ChunkedReader::make(
        rig.context.get_executor(), MiB, 32, 8,
        [client = rig.client](std::string node, std::uint64_t offset, std::uint64_t length) {
            return client->read(std::move(node), offset, length);
        });
    // Two readers of the same chunk at once: one request.
    auto first = rig.start([&] { return reader->read(file, contents.size(), 10, 100); });
    auto second = rig.start([&] { return reader->read(file, contents.size(), 5000, 100); });
    // The bounded wait turns a read that hangs into a failure; get() alone would block forever.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get().value, slice(contents, 10, 100));
    EXPECT_EQ(second.get().value, slice(contents, 5000, 100));
    EXPECT_EQ(rig.files->requests(VLEnvelope::kReadRequest), 1u);

    // A sequential reader in 128 KiB steps gets every byte, each chunk fetched once, and the
    // chunks ahead of it are asked for before it needs them.
    Bytes all;
    std::size_t aheadSeen = 0;
    for (std::uint64_t at = 0; at < contents.size(); at += 128 * 1024) {
        auto bytes = rig.await([&] { return reader->read(file, contents.size(), at, 128 * 1024); });
        ASSERT_TRUE(bytes.value);
        all.insert(all.end(), bytes.value->begin(), bytes.value->end());
        const auto asked = rig.files->requests(VLEnvelope::kReadRequest);
        // Without read-ahead, a read in chunk k has caused k + 1 requests, which never exceeds the
        // end of the read plus 1 MiB. At offset 1 MiB the bound is 2.125 MiB, so a third request
        // means chunk 2 was asked for early. Hits are counted rather than required at each step,
        // because the moment a request reaches the phone varies.
        if (asked * MiB > at + 128 * 1024 + MiB) ++aheadSeen;
    }
    EXPECT_EQ(all, contents);
    // Includes the one request from the two concurrent reads: chunk 0 was still cached when the
    // sequential run began.
    EXPECT_EQ(rig.files->requests(VLEnvelope::kReadRequest), 12u);
    EXPECT_GT(aheadSeen, 0u);
    rig.await([&] { return reader->close(); });
}

TEST(FilesLive, FaultsOfThePhoneFailReadsWithoutHangingAndLaterReadsWork) {
    // A short idle limit ends the stalled transfers quickly; the request time-out stays long enough
    // for the reads after each fault to open a new bulk channel on a loaded machine.
    LiveRig rig({.timeout = 5s, .transferIdle = 400ms});
    const auto root = rig.files->addRoot("Internal storage");
    const auto contents = pattern(2 * MiB, 3);
    const auto file = rig.files->addFile(root, "f.bin", contents);
    // Splits each 1 MiB read into four pieces, so a transfer can break half-way or arrive out of
    // order.
    rig.files->setReadChunking(256 * 1024);
    using Fault = SimulatedPhoneFiles::ReadFault;
    // The cancelled flag marks faults after which the client must also tell the phone to stop the
    // transfer.
    struct Case {
        const char* name;
        Fault fault;
        FilesError expected;
        bool cancelled;
    };
    const Case cases[] = {
        {"wrong digest", Fault::wrongDigest, FilesError::integrity(), false},
        {"stops half-way", Fault::stopHalfway, FilesError::unreachable(), true},
        {"connection closed half-way", Fault::closeHalfway, FilesError::integrity(), false},
        {"announces more than asked", Fault::announceMore, FilesError::integrity(), true},
        {"answers in another case", Fault::wrongReplyCase, FilesError::other("unexpected reply"), false},
        {"first chunk out of order", Fault::outOfOrder, FilesError::integrity(), false},
    };
    for (const auto& c : cases) {
        // The phone's list of cancels grows over the whole loop, so each case compares with the
        // count before its own read.
        const auto cancelsBefore = rig.files->cancelled().size();
        rig.files->faultNextReads(c.fault);
        auto failed = rig.await([&] { return rig.client->read(file, 0, MiB); });
        EXPECT_EQ(failed.errorAs<FilesError>(), c.expected) << c.name;
        if (c.cancelled) {
            // The cancel may reach the phone after the read has already failed, hence the wait.
            EXPECT_TRUE(rig.files->waitUntil([&] { return rig.files->cancelled().size() > cancelsBefore; }))
                << c.name;
        }
        auto fine = rig.await([&] { return rig.client->read(file, MiB, MiB); });
        ASSERT_TRUE(fine.value) << c.name << ": the next read failed: " << describe(fine.error);
        EXPECT_EQ(*fine.value, slice(contents, MiB, MiB)) << c.name;
    }
    rig.files->failNext(VLEnvelope::kReadRequest, v1::NOT_FOUND);
    EXPECT_EQ(rig.await([&] { return rig.client->read(file, 0, 10); }).errorAs<FilesError>(),
              FilesError::notFound());
    // No reply ever comes, so the request time-out ends the call, with the same error as a stalled
    // transfer.
    rig.files->silenceNext(VLEnvelope::kStat);
    EXPECT_EQ(rig.await([&] { return rig.client->stat(file); }).errorAs<FilesError>(),
              FilesError::unreachable());
}

TEST(FilesLive, ACancelledReadTellsThePhoneToStopSending) {
    LiveRig rig;
    const auto root = rig.files->addRoot("Internal storage");
    const auto file = rig.files->addFile(root, "slow.bin", pattern(MiB));
    // That is 256 pieces, 20 ms apart, so the transfer is still running when the cancel comes.
    rig.files->setReadChunking(4096, 20ms); // about five seconds for the whole chunk
    auto reading = std::make_shared<Task>(Task::spawn(
        rig.context.get_executor(), [&]() -> Awaitable<void> { co_await rig.client->read(file, 0, MiB); }));
    // Cancelling before the phone has begun to send could end the read with nothing to stop, and
    // the checks below would wait in vain.
    ASSERT_TRUE(rig.files->waitUntil([&] { return rig.files->transfersInFlight() == 1; }));
    std::this_thread::sleep_for(100ms);
    reading->cancel();
    EXPECT_TRUE(rig.files->waitUntil([&] { return rig.files->cancelled().size() == 1; }));
    EXPECT_TRUE(rig.files->waitUntil([&] { return rig.files->transfersInFlight() == 0; }));
    // The task's coroutine uses the rig and the file id by reference, so it must finish before
    // they go out of scope.
    rig.await([reading]() { return reading->join(); });
}
