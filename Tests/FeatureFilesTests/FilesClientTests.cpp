// The files client against a scripted transport (requests) and an in-memory bulk channel whose far
// end plays the phone (transfers), with time on a manual clock.

#include "FilesTesting.h"

#include "FeatureFiles/StreamUpload.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Uploads are cut into pieces of this size, so the 5 * MiB / 2 bytes used below become two full
// pieces and one of half a MiB.
constexpr std::uint64_t MiB = 1024 * 1024;

// Since 7 shares no factor with 256, the values run through all 256 bytes before they repeat: 3,
// 10, 17 and so on. Bytes lost or shifted by less than 256 places therefore show up in a
// comparison. Two whole 1 MiB pieces look alike, and only their offsets tell them apart.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    return bytes;
}

// Holds one client, its scripted transport and both ends of a bulk channel. The harness is
// declared first and so destroyed last: the client keeps a pointer to its clock, and the channel
// pair is built on its executor.
struct FilesClientTest : ::testing::Test {
    AsyncHarness h;
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
    // Both time limits run on the harness's clock, so 30 s pass only when a test advances it. Work
    // on the pool still takes real time, which is why some tests pump rather than just run.
    std::shared_ptr<FilesClient> client = FilesClient::make(
        transport, {.timeout = 30s, .transferIdle = 30s, .sleeper = &h.clock, .pool = pool});
    BulkPair bulk{h.executor};
    // The process id keeps test programs that run side by side apart. Tests within one process use
    // the same path one after the other, each removing it at its end.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora-files-" + std::to_string(::getpid()));

    // The client gets its channel through the transport, so a test that replaces the pair has to
    // set this field again.
    FilesClientTest() {
        transport->channel = bulk.computer;
        std::filesystem::create_directories(folder);
    }
    // Operations are stopped while the members they use still exist, and before their files go.
    // The overload with an error code is needed because an exception that leaves a destructor ends
    // the program.
    ~FilesClientTest() override {
        h.stopAll();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    /// Runs until the outcome is there, pumping in real time for work on the blocking pool.
    template <class T>
    void settle(const std::shared_ptr<Outcome<T>>& outcome) {
        h.pumpUntil([&] { return outcome->done; });
    }

    /// Starts an operation and runs until it waits (for the phone, or for time to pass).
    template <class Body>
    auto begin(Body body) {
        auto outcome = h.start(std::move(body));
        h.run();
        return outcome;
    }

    /// Runs an operation to its end.
    template <class Body>
    auto run(Body body) {
        auto outcome = begin(std::move(body));
        settle(outcome);
        return outcome;
    }

    // An empty optional equals no FilesError, so comparing the result with an expected error also
    // fails when the operation succeeded or ended with an exception of another type.
    template <class T>
    static std::optional<FilesError> filesErrorOf(const std::shared_ptr<Outcome<T>>& outcome) {
        return outcome->template errorAs<FilesError>();
    }

    // Everything is captured by value because the send may still be running when this call
    // returns. Its outcome is dropped, so a send that fails on the phone's side doesn't fail the
    // test by itself; the test has to see it in what the client does.
    void phoneSends(std::uint64_t transfer, std::uint64_t offset, Bytes bytes, bool final,
                    Bytes digest = {}) {
        h.start([phone = bulk.phone, transfer, offset, bytes, final, digest]() {
            return phone->sendChunk(transfer, offset, bytes, final, digest);
        });
        h.run();
    }

    /// Sends `bytes` as a whole transfer, cut where `cuts` says.
    void phoneSendsAll(std::uint64_t transfer, const Bytes& bytes, std::vector<std::size_t> cuts = {}) {
        // Each cut is the end offset of a chunk, in rising order and below the size, and the size
        // itself closes the list. Eight bytes with the cut 3 go out as bytes 0 to 2, then bytes 3
        // to 7 as the final chunk. Without cuts there is a single final chunk, even for no bytes
        // at all.
        cuts.push_back(bytes.size());
        std::size_t at = 0;
        for (const auto cut : cuts) {
            const bool final = cut == bytes.size();
            // Only the final chunk carries a digest, and it covers the whole transfer rather than
            // that chunk.
            phoneSends(transfer, at, Bytes(bytes.begin() + at, bytes.begin() + cut), final,
                       final ? StreamingSha256::digest(bytes) : Bytes{});
            at = cut;
        }
    }

    // Call this before the client sends, so that the sink is in place for the first chunk. The
    // sink is shared with the running operation, and the test reads it while and after the chunks
    // arrive.
    std::shared_ptr<RecordingSink> phoneExpects(std::uint64_t transfer) {
        auto sink = std::make_shared<RecordingSink>();
        h.start([phone = bulk.phone, transfer, sink]() { return phone->expect(transfer, sink); });
        h.run();
        return sink;
    }

    // Replaces a file of the same name. The stream closes on return, so the bytes are written out
    // before the client opens the path.
    std::filesystem::path localFile(const std::string& name, const Bytes& contents) {
        auto path = folder / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()),
                  static_cast<std::streamsize>(contents.size()));
        return path;
    }
};

// A file that is missing or empty gives an empty string, so a test that needs the file to exist
// has to compare its contents or size.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

// --- Errors ---------------------------------------------------------------------------------------

TEST(FilesErrorConversion, EveryFailureBecomesOneFilesError) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        FilesError expected;
    };
    // Packs a phone's error reply as an exception. Of its two texts only the detail turns up in
    // the expected results below.
    auto reply = [](VLErrorCode code) {
        return std::make_exception_ptr(RPCError(code, "the detail", "Desk"));
    };
    // The detail survives for a conflict, an invalid name and the codes without a meaning of their
    // own, such as rate limited or 42; the other replies lose it. Exceptions of an unknown type
    // count as unreachable, while a FilesError passes through untouched, so converting twice does
    // no harm.
    const Case cases[] = {
        {"conflict", reply(v1::CONFLICT), FilesError::conflict("the detail")},
        {"invalid argument", reply(v1::INVALID_ARGUMENT), FilesError::invalidName("the detail")},
        {"gone", reply(v1::GONE), FilesError::notFound()},
        {"not found", reply(v1::NOT_FOUND), FilesError::notFound()},
        {"busy", reply(v1::BUSY), FilesError::unreachable()},
        {"unavailable", reply(v1::UNAVAILABLE), FilesError::unreachable()},
        {"unauthorized", reply(v1::UNAUTHORIZED), FilesError::permission()},
        {"permission required", reply(v1::PERMISSION_REQUIRED), FilesError::permission()},
        {"anchor expired", reply(v1::ANCHOR_EXPIRED), FilesError::anchorExpired()},
        {"rate limited", reply(v1::RATE_LIMITED), FilesError::other("the detail")},
        {"unknown code 42", reply(static_cast<VLErrorCode>(42)), FilesError::other("the detail")},
        {"bulk integrity", std::make_exception_ptr(BulkIntegrityError("whatever")), FilesError::integrity()},
        {"time-out", std::make_exception_ptr(TransportError::timedOut()), FilesError::unreachable()},
        {"closed", std::make_exception_ptr(TransportError::closed()), FilesError::unreachable()},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), FilesError::unreachable()},
        {"a files error", std::make_exception_ptr(FilesError::conflict("kept")),
         FilesError::conflict("kept")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filesError(c.error), c.expected) << c.name;
}

// --- Requests -------------------------------------------------------------------------------------

TEST_F(FilesClientTest, RequestsCarryTheirFieldsAndTheClientsTimeout) {
    // Answers each request with the reply case its method expects. Mkdir, rename and move all fall
    // to the default, a file operation reply whose item has the id "made"; the thumbnail comes
    // back in a file operation reply too, as bytes instead of an item.
    transport->answer = [](const VLEnvelope& request) {
        VLEnvelope reply;
        switch (request.body_case()) {
        case VLEnvelope::kListRoots: {
            auto* roots = reply.mutable_list_roots_reply();
            roots->add_roots()->set_item_id("r1");
            roots->add_roots()->set_item_id("r2");
            break;
        }
        case VLEnvelope::kListDir: {
            auto* page = reply.mutable_list_dir_reply();
            page->add_items()->set_item_id("a");
            page->set_next_page_token("next");
            break;
        }
        case VLEnvelope::kStat:
            reply.mutable_stat_reply()->mutable_item()->set_item_id("x");
            break;
        case VLEnvelope::kChanges:
            reply.mutable_changes_reply()->set_more(true);
            break;
        case VLEnvelope::kThumbnailRequest:
            reply.mutable_file_op_reply()->set_thumbnail_jpeg("jpeg");
            break;
        default:
            reply = fileOpReply("made");
        }
        return reply;
    };
    auto roots = run([&] { return client->roots(); });
    ASSERT_TRUE(roots->succeeded());
    EXPECT_EQ(roots->value->roots.size(), 2u);
    EXPECT_FALSE(transport->requests.back().list_roots_reply().has_anchor());

    auto page = run([&] { return client->list("x", "", 500); });
    ASSERT_TRUE(page->succeeded());
    EXPECT_EQ(page->value->nextPageToken, "next");
    // The reference points into the list of recorded requests, so it is read before the next
    // request is added.
    const auto& listDir = transport->requests.back().list_dir();
    EXPECT_EQ(listDir.item_id(), "x");
    EXPECT_EQ(listDir.page_token(), "");
    EXPECT_EQ(listDir.page_size(), 500u);

    EXPECT_EQ(run([&] { return client->stat("x"); })->value->item_id(), "x");
    EXPECT_TRUE(run([&] { return client->changes({}, 10); })->value->more);
    // A default starting point is still sent as a present field: the phone sees a since value that
    // is empty, not one that is left out.
    EXPECT_TRUE(transport->requests.back().changes().has_since());
    EXPECT_EQ(run([&] { return client->mkdir("p", "new"); })->value->item_id(), "made");
    EXPECT_EQ(transport->requests.back().mkdir().name(), "new");
    // The version the caller last saw travels with the change, byte for byte.
    run([&] { return client->rename("i", "n", toBytes("base")); });
    EXPECT_EQ(transport->requests.back().rename().base_metadata_version(), "base");
    run([&] { return client->move("i", "p2", "n", toBytes("b")); });
    EXPECT_EQ(transport->requests.back().move().new_parent_id(), "p2");
    EXPECT_EQ(run([&] { return client->thumbnail("i", 256); })->value, toBytes("jpeg"));
    EXPECT_EQ(transport->requests.back().thumbnail_request().max_edge(), 256u);
    // Every request made above was recorded with its time limit, and each has to be the 30 s the
    // fixture gave the client.
    for (const auto timeout : transport->timeouts)
        EXPECT_EQ(timeout, Nanoseconds(30s));
}

TEST_F(FilesClientTest, ErrorRepliesBecomeFilesErrorsAndLookupTakesNotFoundAsAbsent) {
    // The flag marks the codes that lookup turns into a success without an item; the error is what
    // other methods report for the same code.
    struct Case {
        const char* name;
        VLErrorCode code;
        bool lookupAbsent;
        FilesError error;
    };
    const Case cases[] = {
        {"not found", v1::NOT_FOUND, true, FilesError::notFound()},
        {"gone", v1::GONE, true, FilesError::notFound()},
        {"permission", v1::PERMISSION_REQUIRED, false, FilesError::permission()},
        {"conflict", v1::CONFLICT, false, FilesError::conflict("d")},
        {"invalid", v1::INVALID_ARGUMENT, false, FilesError::invalidName("d")},
        {"anchor", v1::ANCHOR_EXPIRED, false, FilesError::anchorExpired()},
    };
    for (const auto& c : cases) {
        // The return type has to be written out, since a lambda that only throws would be taken to
        // return void.
        transport->answer = [code = c.code](const VLEnvelope&) -> VLEnvelope { throw RPCError(code, "d"); };
        auto found = run([&] { return client->lookup("p", "a"); });
        if (c.lookupAbsent) {
            // Absent means a success whose value is itself an empty optional, which is why both
            // levels are checked.
            EXPECT_TRUE(found->succeeded()) << c.name;
            EXPECT_FALSE(found->value->has_value()) << c.name;
        } else {
            EXPECT_EQ(filesErrorOf(found), c.error) << c.name;
        }
        // Mkdir gets the same reply and has to fail with it even for not found and gone, so the
        // leniency belongs to lookup alone.
        EXPECT_EQ(filesErrorOf(run([&] { return client->mkdir("p", "a"); })), c.error) << c.name;
    }
    // Here no reply arrives at all: the transport itself throws, and that becomes unreachable.
    transport->answer = [](const VLEnvelope&) -> VLEnvelope { throw TransportError::timedOut(); };
    EXPECT_EQ(filesErrorOf(run([&] { return client->stat("x"); })), FilesError::unreachable());
}

TEST_F(FilesClientTest, ARepliesInAnotherCaseOrWithoutItsItemIsAFailureNeverTheRoot) {
    // A success with every field at its default would hand back an item with the root's id "".
    transport->answer = [](const VLEnvelope&) {
        // One reply serves two failures. For mkdir and roots it is the wrong case, hence
        // "unexpected reply"; for stat and lookup it is the right case with its item unset, hence
        // "reply without item".
        VLEnvelope wrong;
        wrong.mutable_stat_reply();
        return wrong;
    };
    EXPECT_EQ(filesErrorOf(run([&] { return client->mkdir("p", "a"); })),
              FilesError::other("unexpected reply"));
    EXPECT_EQ(filesErrorOf(run([&] { return client->stat("x"); })), FilesError::other("reply without item"));
    EXPECT_EQ(filesErrorOf(run([&] { return client->roots(); })), FilesError::other("unexpected reply"));
    EXPECT_EQ(filesErrorOf(run([&] { return client->lookup("p", "a"); })),
              FilesError::other("reply without item"));
    // A delete needs nothing from its reply.
    EXPECT_TRUE(run([&] { return client->deleteItem("x", false); })->succeeded());
    // The flag passed as false arrives as false, so a folder's contents are not asked to go with
    // it.
    EXPECT_FALSE(transport->requests.back().delete_().recursive());
}

TEST_F(FilesClientTest, CapabilitiesDecideLookupsWithoutARequest) {
    // Nothing has been announced by the phone yet, so both optional abilities are off.
    EXPECT_FALSE(*run([&] { return client->canLookup(); })->value);
    EXPECT_FALSE(*run([&] { return client->canStreamUpload(); })->value);
    const auto before = transport->requests.size();
    // Unsupported is an answer of its own, kept apart from missing: the client can't say whether
    // the item exists. The request count shows that it didn't ask.
    EXPECT_EQ(run([&] { return client->lookupItem("p", "a"); })->value->kind, PhoneLookup::Kind::unsupported);
    EXPECT_EQ(transport->requests.size(), before);
    // Each ability has its own name in this set, so announcing lookups leaves stream uploads off.
    transport->capabilities = {"files.lookup"};
    EXPECT_TRUE(*run([&] { return client->canLookup(); })->value);
    EXPECT_FALSE(*run([&] { return client->canStreamUpload(); })->value);
    transport->answer = [](const VLEnvelope&) -> VLEnvelope { throw RPCError(v1::GONE, ""); };
    // Once lookups are announced the request does go out, and a gone reply means missing rather
    // than an error.
    EXPECT_EQ(run([&] { return client->lookupItem("p", "a"); })->value->kind, PhoneLookup::Kind::missing);
}

// --- Reads ----------------------------------------------------------------------------------------

TEST_F(FilesClientTest, AReadCollectsTheTransferAndChecksIt) {
    // The reply names transfer 7 and announces 3 bytes; the bytes themselves come over the bulk
    // channel.
    transport->answer = [](const VLEnvelope&) { return transferStarted(7, 3); };
    // The read is only begun, not run to its end, because it can't finish before the phone has
    // sent the chunks below.
    auto read = begin([&] { return client->read("f", 0, 3); });
    phoneSends(7, 0, toBytes("ab"), false);
    // The second chunk holds just "c", at offset 2, but its digest is that of all three bytes.
    phoneSends(7, 2, toBytes("c"), true, StreamingSha256::digest(toBytes("abc")));
    settle(read);
    ASSERT_TRUE(read->succeeded()) << describe(read->error);
    EXPECT_EQ(read->value, toBytes("abc"));
    const auto& request = transport->requests.back().read_request();
    EXPECT_EQ(request.item_id(), "f");
    EXPECT_EQ(request.length(), 3u);
}

TEST_F(FilesClientTest, BrokenTransfersFailTheReadAsIntegrity) {
    // The total is what the reply announces. The read below asks for 4 bytes each time, so no
    // total is too large by itself and each failure comes from what the phone then does.
    struct Case {
        const char* name;
        std::uint64_t total;
        std::function<void(FilesClientTest&)> phone;
    };
    const Case cases[] = {
        {"first chunk at offset 5", 3, [](FilesClientTest& c) { c.phoneSends(7, 5, toBytes("abc"), false); }},
        {"more bytes than announced", 4,
         [](FilesClientTest& c) {
             c.phoneSends(7, 0, toBytes("abcd"), false);
             c.phoneSends(7, 4, toBytes("e"), true, StreamingSha256::digest(toBytes("abcde")));
         }},
        {"a digest off by one byte", 3,
         [](FilesClientTest& c) {
             auto digest = StreamingSha256::digest(toBytes("abc"));
             // A SHA-256 digest has 32 bytes; this flips one bit in the last of them, so a
             // comparison that stopped early would miss it.
             digest[31] ^= 1;
             c.phoneSends(7, 0, toBytes("abc"), true, digest);
         }},
        {"fewer bytes than announced", 3,
         [](FilesClientTest& c) {
             c.phoneSends(7, 0, toBytes("ab"), true, StreamingSha256::digest(toBytes("ab")));
         }},
        {"the bulk connection closes", 3, [](FilesClientTest& c) { c.bulk.phone->close(); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own pair, since a case may leave its channel closed or its transfer 7
        // half done. After the swap the old ends go away with this variable at the end of the
        // round.
        BulkPair fresh(h.executor);
        std::swap(bulk.computer, fresh.computer);
        std::swap(bulk.phone, fresh.phone);
        transport->channel = bulk.computer;
        transport->answer = [total = c.total](const VLEnvelope&) { return transferStarted(7, total); };
        auto read = begin([&] { return client->read("f", 0, 4); });
        c.phone(*this);
        settle(read);
        // A bulk connection that closes in the middle of a read counts as integrity too, not as
        // unreachable: the bytes are incomplete.
        EXPECT_EQ(filesErrorOf(read), FilesError::integrity()) << c.name << ": " << describe(read->error);
    }
}

TEST_F(FilesClientTest, AnEmptyTransferAndBytesThatCameEarlyAreRead) {
    // A transfer of 0 bytes still ends with a final chunk, empty and with the digest of no bytes.
    // The read asked for 10, and getting fewer is fine as long as the reply announced it.
    transport->answer = [](const VLEnvelope&) { return transferStarted(8, 0); };
    auto empty = begin([&] { return client->read("f", 0, 10); });
    phoneSends(8, 0, {}, true, StreamingSha256::digest({}));
    settle(empty);
    EXPECT_TRUE(empty->succeeded());
    EXPECT_TRUE(empty->value->empty());

    // Every byte arrives before the reply that names the transfer.
    phoneSendsAll(9, toBytes("early bird"), {5});
    // The chunks "early" at offset 0 and " bird" at offset 5 are already waiting in the channel.
    // Once the reply names transfer 9 the read picks them up, so it can run to its end without
    // further help from the phone.
    transport->answer = [](const VLEnvelope&) { return transferStarted(9, 10); };
    auto early = run([&] { return client->read("f", 0, 10); });
    EXPECT_EQ(early->value, toBytes("early bird"));
}

TEST_F(FilesClientTest, ThePhoneMayNotSendMoreThanWasAskedFor) {
    // The reply announces 100 MiB for a read of 1 MiB. The client refuses on that number alone,
    // before a single chunk has come.
    transport->answer = [](const VLEnvelope&) { return transferStarted(7, 100 * MiB); };
    auto read = run([&] { return client->read("f", 0, MiB); });
    EXPECT_EQ(filesErrorOf(read), FilesError::integrity());
    // Giving up also tells the phone, which would otherwise go on sending the transfer.
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 7u);
    // What the phone still sends is dropped, not buffered.
    phoneSends(7, 0, pattern(1000), false);
    // Bytes of a transfer nobody has claimed yet are held as early bytes, as in the test above. A
    // count of 0 shows that the cancelled transfer 7 is remembered as unwanted; otherwise its 1000
    // bytes would be held here.
    auto early = run([&] { return bulk.computer->earlyBytes(); });
    EXPECT_EQ(*early->value, 0u);
}

TEST_F(FilesClientTest, AReplyThatNamesNoTransferFailsInsteadOfWaitingForever) {
    // The reply is a success but names no transfer, so there is no id to wait for. The client has
    // to notice this at once, because no chunk could ever end such a wait.
    transport->answer = [](const VLEnvelope&) {
        VLEnvelope wrong;
        wrong.mutable_stat_reply();
        return wrong;
    };
    EXPECT_EQ(filesErrorOf(run([&] { return client->read("f", 0, 10); })),
              FilesError::other("unexpected reply"));
}

TEST_F(FilesClientTest, ATransferThatStopsIsGivenUpAfterTheIdleTime) {
    // Idle time is judged in periods of 30 s, not from the last byte. Chunks come at 0 s and 20 s,
    // so the period that ends at 30 s saw progress and a new one starts. That one ends at 60 s
    // without a byte, and the read is given up there, 40 s after the last chunk.
    transport->answer = [](const VLEnvelope&) { return transferStarted(7, 10); };
    auto read = begin([&] { return client->read("f", 0, 10); });
    phoneSends(7, 0, toBytes("abcd"), false);
    h.advance(20s);
    phoneSends(7, 4, toBytes("ef"), false); // progress: the wait starts again
    h.advance(20s);
    EXPECT_FALSE(read->done);
    h.advance(15s); // the period from 30 s saw nothing, but is not over yet
    EXPECT_FALSE(read->done);
    // The clock is now at 65 s, past the end of the silent period at 60 s.
    h.advance(10s);
    settle(read);
    EXPECT_EQ(filesErrorOf(read), FilesError::unreachable());
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 7u);
}

TEST_F(FilesClientTest, ACancelledReadCancelsItsTransfer) {
    transport->answer = [](const VLEnvelope&) { return transferStarted(7, 10); };
    auto read = begin([&] { return client->read("f", 0, 10); });
    // At this point the reply has named the transfer but no chunk has come, so the read is
    // cancelled while it waits for the phone.
    h.cancel(read);
    EXPECT_TRUE(read->wasCancelled())
        << describe(read->error) << " done=" << read->done << " requests=" << transport->requests.size();
    // The notice goes out although the operation that owes it has been cancelled. Without it the
    // phone would keep sending to nobody.
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 7u);
}

TEST_F(FilesClientTest, NoRequestGoesOutWhenTheBulkChannelCannotBeOpened) {
    // The channel is opened before the request is made. In the other order the phone would start a
    // transfer with no way to deliver it.
    transport->bulkError = std::make_exception_ptr(TransportError::connectFailed("no"));
    EXPECT_EQ(filesErrorOf(run([&] { return client->read("f", 0, 10); })), FilesError::unreachable());
    EXPECT_TRUE(transport->requests.empty());
}

// --- Downloads -------------------------------------------------------------------------------------

TEST_F(FilesClientTest, DownloadsLandInPlaceOrFromTheStartAndReportProgress) {
    for (const bool inPlace : {true, false}) {
        // The old contents are longer than the 8 new bytes, so a file that was not emptied first
        // would show its old tail or, in place, its old beginning.
        const auto destination = localFile("out.bin", toBytes("an older file that is replaced"));
        transport->answer = [](const VLEnvelope&) { return transferStarted(11, 8); };
        std::vector<std::uint64_t> progress;
        // Both rounds ask for the 8 bytes from offset 4096; the flag decides only where they land
        // in the local file.
        auto download = begin([&] {
            return client->download("f", destination, 4096, 8, inPlace,
                                    [&](std::uint64_t n) { progress.push_back(n); });
        });
        // Opening the destination needs the pool, so the request appears after some real time.
        // Requests from the first round stay in the list, hence more than 0 in the first round and
        // more than 1 in the second.
        h.pumpUntil([&] { return transport->requests.size() > (inPlace ? 0u : 1u); });
        phoneSendsAll(11, toBytes("abcdefgh"), {3});
        settle(download);
        ASSERT_TRUE(download->succeeded()) << describe(download->error);
        EXPECT_EQ(*download->value, 8u);
        // Progress counts all bytes so far: chunks of 3 and 5 bytes report 3 and 8.
        EXPECT_EQ(progress, (std::vector<std::uint64_t>{3, 8}));
        const auto contents = readAll(destination);
        // In place, the bytes go to the same offset as in the phone's file and the 4096 before
        // them read as zeros. Otherwise the range starts at 0 and the file is just 8 bytes long.
        if (inPlace) {
            ASSERT_EQ(contents.size(), 4096u + 8);
            EXPECT_EQ(contents.substr(0, 4096), std::string(4096, '\0'));
            EXPECT_EQ(contents.substr(4096), "abcdefgh");
        } else {
            EXPECT_EQ(contents, "abcdefgh");
        }
    }
}

TEST_F(FilesClientTest, ADestinationThatCannotBeMadeFailsLocallyBeforeAnyRequest) {
    // The folder "missing" doesn't exist, so opening the file fails. This happens before the
    // request, so no transfer has to be cancelled, and the error stays a system error instead of
    // becoming a FilesError.
    auto download = run([&] { return client->download("f", folder / "missing" / "out.bin", 0, 8, false); });
    EXPECT_TRUE(download->errorAs<std::system_error>()) << describe(download->error);
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(FilesClientTest, AFullDiskIsTheComputersErrorAndCancelsTheTransfer) {
    // On Linux this device can be opened, but each write to it fails for lack of space. Where it
    // isn't there, the test is skipped.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
    transport->answer = [](const VLEnvelope&) { return transferStarted(12, 8); };
    auto download = begin([&] { return client->download("f", "/dev/full", 0, 8, false); });
    h.pumpUntil([&] { return !transport->requests.empty(); });
    // Only half the bytes come and the chunk is not final, so the failure can only stem from
    // writing it.
    phoneSends(12, 0, toBytes("abcd"), false);
    settle(download);
    const auto local = download->errorAs<std::system_error>();
    ASSERT_TRUE(local) << describe(download->error);
    EXPECT_EQ(local->code().value(), ENOSPC);
    // The phone knows nothing of the full disk and has 4 bytes left to send, so the transfer is
    // cancelled as well.
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 12u);
}

// --- Uploads --------------------------------------------------------------------------------------

TEST_F(FilesClientTest, AWholeFileUploadSendsFromTheOffsetThePhoneAsksForAndCommitsTheWholeDigest) {
    const auto contents = pattern(5 * MiB / 2);
    const auto file = localFile("up.bin", contents);
    // The phone decides where an upload starts: at 0 for a new one, or at 1 MiB when it already
    // holds the first piece.
    for (const std::uint64_t resumeAt : {std::uint64_t{0}, MiB}) {
        auto sink = phoneExpects(21);
        transport->requests.clear();
        transport->answer = [resumeAt](const VLEnvelope& request) {
            // The begin reply carries no item yet, but the upload id for the commit, the transfer
            // id for the bulk channel and the offset to start from. The item comes with the commit
            // reply.
            if (request.has_upload_begin()) return fileOpReply("", "u1", 21, resumeAt);
            auto done = fileOpReply("stored");
            done.mutable_file_op_reply()->set_conflict_copy_created(true);
            return done;
        };
        auto upload = run([&] { return client->upload(file, "p", "up.bin", std::nullopt); });
        // The phone's side reads the bulk stream on its own: the upload may end (its last bytes taken
        // by the stream) before the phone has read them all.
        const auto sent = contents.size() - resumeAt;
        h.pumpUntil([&] { return upload->done && sink->data.size() >= sent; });
        ASSERT_TRUE(upload->succeeded()) << describe(upload->error);
        EXPECT_EQ(upload->value->item.item_id(), "stored");
        EXPECT_TRUE(upload->value->conflictCopyCreated);
        const auto begin = transport->requestsOf(VLEnvelope::kUploadBegin).at(0).upload_begin();
        EXPECT_EQ(begin.size(), contents.size());
        EXPECT_TRUE(begin.resume_upload_id().empty());
        const auto commit = transport->requestsOf(VLEnvelope::kUploadCommit).at(0).upload_commit();
        EXPECT_EQ(commit.upload_id(), "u1");
        // The digest covers all 2.5 MiB even when the upload starts at 1 MiB, so the client also
        // has to hash the part it doesn't send.
        EXPECT_EQ(commit.sha256(), asText(StreamingSha256::digest(contents)));
        // The size was given at the beginning and is left at 0 here. Stream uploads do it the
        // other way round.
        EXPECT_EQ(commit.size(), 0u);
        ASSERT_FALSE(sink->chunks.empty());
        EXPECT_EQ(sink->chunks.front().offset, resumeAt);
        EXPECT_EQ(sink->data,
                  Bytes(contents.begin() + static_cast<std::ptrdiff_t>(resumeAt), contents.end()));
        // From 0 the pieces are 1 MiB, 1 MiB and half a MiB. The last one with data is also the
        // final chunk, so no empty chunk follows as it does for a stream.
        if (resumeAt == 0) {
            ASSERT_EQ(sink->chunks.size(), 3u);
            EXPECT_EQ(sink->chunks[2].size, MiB / 2);
        }
    }
}

TEST_F(FilesClientTest, AnUploadResumesOnceAfterTheLinkFailsAndNotAfterItsBeginFails) {
    const auto file = localFile("up.bin", pattern(1000));
    int commits = 0;
    transport->answer = [&](const VLEnvelope& request) -> VLEnvelope {
        // The transfer id grows with the number of requests, so the second attempt gets a new one
        // while the upload id stays "u1".
        if (request.has_upload_begin()) return fileOpReply("", "u1", 30 + transport->requests.size(), 0);
        ++commits;
        throw TransportError::closed();
    };
    auto upload = run([&] { return client->upload(file, "p", "up.bin", std::nullopt); });
    h.pumpUntil([&] { return upload->done; });
    EXPECT_EQ(filesErrorOf(upload), FilesError::unreachable());
    // The first commit fails with the link, the upload is resumed once, and the second failure is
    // reported. There is no third attempt.
    EXPECT_EQ(commits, 2);
    const auto begins = transport->requestsOf(VLEnvelope::kUploadBegin);
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_EQ(begins[1].upload_begin().resume_upload_id(), "u1");
    EXPECT_EQ(transport->bulkCalls, 2);
    // The resumed attempt asked for a channel other than the one the first attempt failed on.
    EXPECT_EQ(transport->retired, std::vector<std::shared_ptr<BulkChannel>>{transport->channel});

    transport->requests.clear();
    // Now the begin itself fails. The client has no upload id to resume with, so it reports the
    // failure after one request.
    transport->answer = [](const VLEnvelope&) -> VLEnvelope { throw TransportError::closed(); };
    auto refused = run([&] { return client->upload(file, "p", "up.bin", std::nullopt); });
    h.pumpUntil([&] { return refused->done; });
    EXPECT_EQ(filesErrorOf(refused), FilesError::unreachable());
    EXPECT_EQ(transport->requestsOf(VLEnvelope::kUploadBegin).size(), 1u);
}

TEST_F(FilesClientTest, AConflictAtCommitIsNotRetriedAndAnImpossibleResumeOffsetIsRefused) {
    const auto file = localFile("up.bin", pattern(100));
    phoneExpects(40);
    transport->answer = [](const VLEnvelope& request) -> VLEnvelope {
        if (request.has_upload_begin()) return fileOpReply("", "u1", 40, 0);
        throw RPCError(v1::CONFLICT, "changed meanwhile");
    };
    // The replaced item's id and the version the caller knew go into the begin request, and with
    // them the phone can tell that the item has changed.
    auto upload = run([&] {
        return client->upload(file, "p", "up.bin", ReplacedItem{"old", toBytes("v1")});
    });
    h.pumpUntil([&] { return upload->done; });
    EXPECT_EQ(filesErrorOf(upload), FilesError::conflict("changed meanwhile"));
    const auto begins = transport->requestsOf(VLEnvelope::kUploadBegin);
    // A conflict is the phone's answer, not a failed link. Trying again would meet the same
    // conflict, so there is a single begin.
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].upload_begin().replace_item_id(), "old");
    EXPECT_EQ(begins[0].upload_begin().base_content_version(), "v1");

    // The file has 100 bytes and the phone asks to go on from 101, where there is nothing to send.
    // The client refuses instead of reading past the end.
    transport->answer = [](const VLEnvelope&) { return fileOpReply("", "u2", 41, 101); };
    auto beyond = run([&] { return client->upload(file, "p", "up.bin", std::nullopt); });
    h.pumpUntil([&] { return beyond->done; });
    EXPECT_EQ(filesErrorOf(beyond), FilesError::other("resume offset beyond the file"));
}

TEST_F(FilesClientTest, ALocalFileThatCannotBeReadFailsUnchanged) {
    // The file is opened before the upload is announced, so the phone hears nothing of it and the
    // caller gets the system's own error.
    auto upload = run([&] { return client->upload(folder / "nothing", "p", "x", std::nullopt); });
    EXPECT_TRUE(upload->errorAs<std::system_error>());
    EXPECT_TRUE(transport->requests.empty());
}

// --- Stream uploads --------------------------------------------------------------------------------

TEST_F(FilesClientTest, AStreamUploadSendsPiecesThenAnEmptyFinalChunkAndCommitsTheSize) {
    transport->answer = [](const VLEnvelope& request) {
        // The offset 999 is there to be ignored: a stream can't be read again from the middle, so
        // its first chunk goes out at 0 whatever the phone says.
        if (request.has_upload_begin()) return fileOpReply("", "s1", 50, 999);
        return fileOpReply("streamed");
    };
    auto sink = phoneExpects(50);
    auto opened = run([&] { return client->beginStreamUpload("p", "s.bin", std::nullopt); });
    ASSERT_TRUE(opened->succeeded()) << describe(opened->error);
    auto upload = *opened->value;
    // The length of a stream isn't known at the start, so the begin request says 0 and the commit
    // brings the real size.
    EXPECT_EQ(transport->requests.back().upload_begin().size(), 0u);
    const auto contents = pattern(5 * MiB / 2);
    EXPECT_TRUE(run([&] { return upload->write(contents); })->succeeded());
    EXPECT_EQ(upload->size(), contents.size());
    auto item = run([&] { return upload->commit(); });
    ASSERT_TRUE(item->succeeded()) << describe(item->error);
    EXPECT_EQ(item->value->item_id(), "streamed");
    // One write of 2.5 MiB becomes pieces at 0, 1 MiB and 2 MiB. The commit adds the fourth chunk,
    // which is empty, sits at the end offset and carries the digest, because no write knows
    // whether it is the last.
    ASSERT_EQ(sink->chunks.size(), 4u);
    EXPECT_EQ(sink->chunks[0].offset, 0u);
    EXPECT_EQ(sink->chunks[1].offset, MiB);
    EXPECT_EQ(sink->chunks[2].offset, 2 * MiB);
    EXPECT_EQ(sink->chunks[3].offset, contents.size());
    EXPECT_EQ(sink->chunks[3].size, 0u);
    EXPECT_EQ(sink->finalDigest, StreamingSha256::digest(contents));
    const auto commit = transport->requests.back().upload_commit();
    EXPECT_EQ(commit.upload_id(), "s1");
    EXPECT_EQ(commit.size(), contents.size());
    EXPECT_EQ(commit.sha256(), asText(StreamingSha256::digest(contents)));

    // After a commit that succeeded, writes and commits are refused. Abort still succeeds but
    // sends no notice, so a caller may call it in any case when cleaning up.
    EXPECT_EQ(filesErrorOf(run([&] { return upload->write(toBytes("x")); })),
              FilesError::other("upload finished"));
    EXPECT_EQ(filesErrorOf(run([&] { return upload->commit(); })), FilesError::other("upload finished"));
    EXPECT_TRUE(run([&] { return upload->abort(); })->succeeded());
    EXPECT_TRUE(transport->notices.empty());
}

TEST_F(FilesClientTest, AnEmptyStreamUploadAndAbort) {
    transport->answer = [](const VLEnvelope& request) {
        if (request.has_upload_begin()) return fileOpReply("", "s2", 60);
        return fileOpReply("empty");
    };
    auto sink = phoneExpects(60);
    auto upload = *run([&] { return client->beginStreamUpload("p", "e", std::nullopt); })->value;
    EXPECT_TRUE(run([&] { return upload->commit(); })->succeeded());
    // Without any write, the commit alone sends the final chunk at offset 0 with the digest of no
    // bytes.
    ASSERT_EQ(sink->chunks.size(), 1u);
    EXPECT_EQ(sink->chunks[0].offset, 0u);
    EXPECT_EQ(sink->finalDigest, StreamingSha256::digest({}));
    EXPECT_EQ(transport->requests.back().upload_commit().size(), 0u);

    // The scripted phone names transfer 60 again for this second upload, so that is the id in the
    // notice below.
    auto aborted = *run([&] { return client->beginStreamUpload("p", "a", std::nullopt); })->value;
    run([&] { return aborted->abort(); });
    run([&] { return aborted->abort(); });
    // The second abort finds the upload finished and sends nothing.
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 60u);
    EXPECT_EQ(filesErrorOf(run([&] { return aborted->write(toBytes("x")); })),
              FilesError::other("upload finished"));
}

TEST_F(FilesClientTest, AStreamUploadWhoseCommitIsRefusedCanStillBeCancelledOnce) {
    transport->answer = [](const VLEnvelope& request) -> VLEnvelope {
        if (request.has_upload_begin()) return fileOpReply("", "s4", 80);
        // The bytes have arrived, but the phone refuses to store them. Its code has no FilesError
        // of its own, so the detail is kept.
        throw RPCError(v1::INTERNAL, "disk full", "");
    };
    auto sink = phoneExpects(80);
    auto upload = *run([&] { return client->beginStreamUpload("p", "r", std::nullopt); })->value;
    EXPECT_EQ(filesErrorOf(run([&] { return upload->commit(); })), FilesError::other("disk full"));
    run([&] { return upload->abort(); });
    run([&] { return upload->abort(); });
    // A refused commit doesn't finish the upload, so the first abort still cancels the transfer;
    // the second adds no notice. From then on the upload is finished, as the commit below reports.
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 80u);
    EXPECT_EQ(filesErrorOf(run([&] { return upload->commit(); })), FilesError::other("upload finished"));
}

TEST_F(FilesClientTest, AStreamUploadWhoseSendFailedGoesNoFurther) {
    transport->answer = [](const VLEnvelope&) { return fileOpReply("", "s5", 90); };
    auto upload = *run([&] { return client->beginStreamUpload("p", "b", std::nullopt); })->value;
    // Closing the client's own end makes the next send fail after the upload has already been
    // opened.
    bulk.computer->close();
    EXPECT_EQ(filesErrorOf(run([&] { return upload->write(toBytes("lost")); })), FilesError::unreachable());
    // Whatever its digest would say, it no longer matches what the phone has.
    EXPECT_EQ(filesErrorOf(run([&] { return upload->write(toBytes("more")); })),
              FilesError::other("upload broken"));
    EXPECT_EQ(filesErrorOf(run([&] { return upload->commit(); })), FilesError::other("upload broken"));
    // The notice travels over the transport rather than the bulk channel, so a broken upload can
    // still be cancelled.
    run([&] { return upload->abort(); });
    ASSERT_EQ(transport->notices.size(), 1u);
    EXPECT_EQ(transport->notices[0].cancel_transfer().transfer_id(), 90u);
}

TEST_F(FilesClientTest, WritesIssuedTogetherGoOutOneAfterTheOther) {
    transport->answer = [](const VLEnvelope&) { return fileOpReply("", "s3", 70); };
    auto sink = phoneExpects(70);
    auto upload = *run([&] { return client->beginStreamUpload("p", "c", std::nullopt); })->value;
    const auto first = pattern(3 * MiB / 2);
    const auto second = toBytes("second");
    // Both writes are started before either gets to run. The first needs two pieces, and the
    // second must not slip in between them or take the same offset.
    auto a = h.start([&] { return upload->write(first); });
    auto b = h.start([&] { return upload->write(second); });
    h.run();
    ASSERT_TRUE(a->succeeded());
    ASSERT_TRUE(b->succeeded());
    std::vector<std::uint64_t> offsets;
    for (const auto& chunk : sink->chunks)
        offsets.push_back(chunk.offset);
    // The first write fills 0 to 1.5 MiB in two pieces, and the second starts exactly where it
    // ends. No commit is made, so there is no empty final chunk in the list.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, MiB, first.size()}));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(sink->data, expected);
}

TEST_F(FilesClientTest, ACancelNoticeThatCannotBeSentIsNoFailure) {
    // A cancel is a courtesy to the phone: when the notice can't be sent, the operation still
    // succeeds, so a cleanup doesn't hide the error that led to it.
    transport->sendError = std::make_exception_ptr(TransportError::closed());
    EXPECT_TRUE(run([&] { return client->cancel(5); })->succeeded());
}
