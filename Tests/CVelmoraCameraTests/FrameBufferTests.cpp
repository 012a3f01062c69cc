// The shared camera frame buffer in one process and across processes: attaching, the slot and
// sequence rules, the reader's checks of a header that another process may have scribbled on, the
// reader table and the picture fit.
#include "CVelmoraCamera/CVelmoraCamera.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 4096;
constexpr size_t kFrameBytes = 1920 * 1080 * 2;

// A fresh, zeroed mapping shared with any child forked while it lives.
struct Mapping {
    Mapping() {
        base = mmap(nullptr, vc_mapping_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            base = nullptr;
        }
    }
    ~Mapping() {
        if (base != nullptr) {
            munmap(base, vc_mapping_bytes());
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    vc_header* header() const { return static_cast<vc_header*>(base); }
    uint8_t* slot(int i) const {
        return static_cast<uint8_t*>(base) + kHeaderBytes + size_t(i) * kFrameBytes;
    }

    void* base = nullptr;
};

class FrameBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(map.base, nullptr);
        ASSERT_EQ(vc_attach(map.base, vc_mapping_bytes()), 0);
    }
    Mapping map;
    std::vector<uint8_t> out = std::vector<uint8_t>(kFrameBytes); // exactly a slot: ASan sees any overrun
};

// A picture whose every byte tells its sequence number, with a geometry that changes with it.
uint8_t fillOf(int64_t seq) {
    return uint8_t(seq * 37 + 11);
}
int widthOf(int64_t seq) {
    return seq % 2 == 1 ? 1920 : 640;
}
int heightOf(int64_t seq) {
    return seq % 2 == 1 ? 1080 : 360;
}

void writeNumbered(void* base, int64_t seq, std::vector<uint8_t>& scratch) {
    const size_t n = size_t(widthOf(seq)) * size_t(heightOf(seq)) * 2;
    std::memset(scratch.data(), fillOf(seq), n);
    vc_write(base, scratch.data(), widthOf(seq), heightOf(seq), uint64_t(seq) * 1000);
}

// Whether a picture vc_read accepted is whole: one sequence's bytes, geometry and time throughout.
std::string wholeness(const std::vector<uint8_t>& out, int64_t seq, int w, int h, uint64_t t) {
    if (w != widthOf(seq) || h != heightOf(seq) || t != uint64_t(seq) * 1000) {
        return "geometry or time of another picture at sequence " + std::to_string(seq);
    }
    const size_t n = size_t(w) * size_t(h) * 2;
    for (size_t k = 0; k < n; ++k) {
        if (out[k] != fillOf(seq)) {
            return "torn picture at sequence " + std::to_string(seq) + ", byte " + std::to_string(k);
        }
    }
    return {};
}

TEST(FrameBufferAttach, RefusesWhatIsNotAUsableMapping) {
    const uint32_t vlcm = [] {
        uint32_t m;
        std::memcpy(&m, "VLCM", 4);
        return m;
    }();
    struct Case {
        const char* name;
        size_t bytes;
        size_t offset;                       // from the mapping's start
        uint32_t magic, version, frameBytes; // magic 0 leaves the memory fresh
        int expected;
    };
    const Case cases[] = {
        {"fresh memory", vc_mapping_bytes(), 0, 0, 0, 0, 0},
        {"one byte short", vc_mapping_bytes() - 1, 0, 0, 0, 0, -1},
        {"not 8-byte aligned", vc_mapping_bytes(), 4, 0, 0, 0, -1},
        {"attached before", vc_mapping_bytes(), 0, vlcm, 2, kFrameBytes, 0},
        {"version 1", vc_mapping_bytes(), 0, vlcm, 1, kFrameBytes, -1},
        {"another slot size", vc_mapping_bytes(), 0, vlcm, 2, kFrameBytes / 2, -1},
        {"another magic", vc_mapping_bytes(), 0, 0x4d434c57, 2, kFrameBytes, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mapping map;
        ASSERT_NE(map.base, nullptr);
        auto* h = map.header();
        h->magic = c.magic;
        h->version = c.version;
        h->frame_bytes = c.frameBytes;
        EXPECT_EQ(vc_attach(static_cast<uint8_t*>(map.base) + c.offset, c.bytes), c.expected);
    }
    EXPECT_EQ(vc_attach(nullptr, vc_mapping_bytes()), -1);
}

TEST_F(FrameBuffer, AttachWritesTheHeaderOfFreshMemory) {
    EXPECT_EQ(vc_mapping_bytes(), 12445696u);
    const vc_header* h = map.header();
    EXPECT_EQ(std::memcmp(&h->magic, "VLCM", 4), 0);
    EXPECT_EQ(h->version, 2u);
    EXPECT_EQ(h->width, 1920u);
    EXPECT_EQ(h->height, 1080u);
    EXPECT_EQ(h->frame_bytes, kFrameBytes);
    EXPECT_EQ(h->latest, 0);
}

TEST_F(FrameBuffer, SequenceNGoesToSlotNMod3AndIsReadOnce) {
    std::vector<uint8_t> frame(kFrameBytes);
    int64_t last = 0;
    EXPECT_EQ(vc_read(map.base, out.data(), &last, nullptr, nullptr, nullptr), 0) << "nothing written yet";
    for (int64_t seq = 1; seq <= 4; ++seq) {
        SCOPED_TRACE(seq);
        writeNumbered(map.base, seq, frame);
        const int i = int(seq % 3);
        EXPECT_EQ(map.header()->latest, seq);
        EXPECT_EQ(map.header()->slot_seq[i], seq);
        EXPECT_EQ(map.slot(i)[0], fillOf(seq));

        int w = 0, h = 0;
        uint64_t t = 0;
        ASSERT_EQ(vc_read(map.base, out.data(), &last, &t, &w, &h), 1);
        EXPECT_EQ(last, seq);
        EXPECT_EQ(wholeness(out, seq, w, h, t), "");
        EXPECT_EQ(vc_read(map.base, out.data(), &last, &t, &w, &h), 0) << "the same picture twice";
    }
}

TEST_F(FrameBuffer, WriteDropsEmptyAndOversizedPicturesWithoutOverflow) {
    std::vector<uint8_t> frame(kFrameBytes, 0x55);
    struct Case {
        int width, height;
        bool accepted;
    };
    const Case cases[] = {
        {1920, 1080, true},    {1080, 1920, true}, // the same area in portrait
        {2, 1, true},          {1920, 1081, false}, {0, 10, false},
        {10, 0, false},        {-2, -10, false},    {65536, 65536, false}, // the area wraps to 0 in 32 bits
        {46342, 46342, false}, // the area wraps to a negative number in 32 bits
        {INT_MAX, 2, false},
    };
    int64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        vc_write(map.base, frame.data(), c.width, c.height, 7);
        expected += c.accepted ? 1 : 0;
        EXPECT_EQ(map.header()->latest, expected);
    }
}

// The reader's rules, with the header set by hand as a writer (or a hostile process) could leave
// it. out is exactly one slot long, so an index or size taken from the header unchecked shows under
// ASan; an accepted picture's geometry always fits the slot.
TEST_F(FrameBuffer, ReaderChecksEveryIndexAndSizeFromTheHeader) {
    struct Case {
        const char* name;
        int64_t latest;
        int64_t last; // the reader's *last before the call
        int64_t seq;  // stored as the sequence of slot latest mod 3 (when that is an index)
        uint32_t width, height;
        int expected;
    };
    const Case cases[] = {
        {"a whole picture", 7, 0, 7, 640, 480, 1},
        {"the picture already read", 7, 7, 7, 640, 480, 0},
        {"nothing written", 0, 0, 0, 640, 480, 0},
        {"slot being written", 7, 0, -1, 640, 480, -1},
        {"writer moved on", 7, 0, 10, 640, 480, -1},
        {"portrait of full area", 5, 0, 5, 1080, 1920, 1},
        {"latest -1", -1, 0, -1, 640, 480, 0},
        {"latest -2", -2, 0, -2, 640, 480, 0},
        {"latest most negative", INT64_MIN, 0, INT64_MIN, 640, 480, 0},
        {"latest largest", INT64_MAX, 0, INT64_MAX, 640, 480, 1},
        {"zero width", 7, 0, 7, 0, 480, -1},
        {"zero height", 7, 0, 7, 640, 0, -1},
        {"one row too many", 7, 0, 7, 1920, 1081, -1},
        {"area wraps to 0 in 32 bits", 7, 0, 7, 65536, 65536, -1},
        {"largest width", 7, 0, 7, UINT32_MAX, 1, -1},
        {"largest both", 7, 0, 7, UINT32_MAX, UINT32_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vc_header* h = map.header();
        h->latest = c.latest;
        const int64_t r = c.latest % 3;
        const int i = int(r < 0 ? -r : r); // the hostile cases' slot is of no account: any in range
        h->slot_seq[i] = c.seq;
        h->slot_width[i] = c.width;
        h->slot_height[i] = c.height;
        h->slot_time_us[i] = 99;
        int64_t last = c.last;
        int w = -1, hh = -1;
        uint64_t t = 0;
        const int got = vc_read(map.base, out.data(), &last, &t, &w, &hh);
        EXPECT_EQ(got, c.expected);
        if (got == 1) {
            EXPECT_EQ(last, c.latest);
            EXPECT_EQ(t, 99u);
            EXPECT_EQ(w, int(c.width));
            EXPECT_EQ(hh, int(c.height));
        } else {
            EXPECT_EQ(last, c.last) << "*last moves only with an accepted picture";
            EXPECT_EQ(w, -1);
        }
        h->slot_seq[i] = 0;
    }
}

// The writer starts rewriting the slot while the reader is in the middle of its copy: a page of the
// slot is made inaccessible, and its fault (taken inside the copy) plays the writer.
struct MidCopy {
    vc_header* header = nullptr;
    int slot = 0;
    void* page = nullptr;
    int faults = 0;
};
MidCopy midCopy;

void writerStartsDuringCopy(int, siginfo_t* info, void*) {
    if (info->si_addr < midCopy.page || info->si_addr >= static_cast<uint8_t*>(midCopy.page) + 4096) {
        std::signal(SIGSEGV, SIG_DFL); // a real crash: let it happen
        return;
    }
    ++midCopy.faults;
    std::atomic_ref<int64_t>(midCopy.header->slot_seq[midCopy.slot]).store(-1);
    mprotect(midCopy.page, 4096, PROT_READ | PROT_WRITE);
}

TEST_F(FrameBuffer, ReaderDiscardsAPictureRewrittenDuringItsCopy) {
    std::vector<uint8_t> frame(kFrameBytes);
    writeNumbered(map.base, 1, frame);
    // A whole page inside slot 1, after the picture's first bytes.
    const auto pageStart = (reinterpret_cast<uintptr_t>(map.slot(1)) + 8192) & ~uintptr_t(4095);
    midCopy = MidCopy{map.header(), 1, reinterpret_cast<void*>(pageStart), 0};

    struct sigaction handler = {}, previous = {};
    handler.sa_sigaction = writerStartsDuringCopy;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &handler, &previous), 0);
    ASSERT_EQ(mprotect(midCopy.page, 4096, PROT_NONE), 0);
    int64_t last = 0;
    const int got = vc_read(map.base, out.data(), &last, nullptr, nullptr, nullptr);
    mprotect(midCopy.page, 4096, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &previous, nullptr);

    EXPECT_EQ(midCopy.faults, 1);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(last, 0);
}

TEST_F(FrameBuffer, ReaderTableCountsOnlyLiveReaders) {
    const uint64_t now = 50'000;
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(vc_reader_join(map.base, uint32_t(1000 + k), now), k);
    }
    EXPECT_EQ(vc_reader_join(map.base, 2000, now), -1) << "the table is full";
    EXPECT_EQ(vc_readers(map.base, now), 16);
    EXPECT_EQ(vc_reader_join(map.base, 0, now + 10'000), -1) << "pid 0 is the mark of a free entry";

    // Out-of-range indexes change nothing.
    std::vector<uint8_t> before(sizeof(vc_header));
    std::memcpy(before.data(), map.header(), before.size());
    for (int index : {-1, 16, INT_MIN, INT_MAX}) {
        vc_reader_beat(map.base, index, now + 1);
        vc_reader_leave(map.base, index);
    }
    EXPECT_EQ(std::memcmp(before.data(), map.header(), before.size()), 0);

    // Entry 3 stops beating; the others beat on.
    for (int k = 0; k < 16; ++k) {
        if (k != 3) {
            vc_reader_beat(map.base, k, now + 2001);
        }
    }
    EXPECT_EQ(vc_readers(map.base, now + 2000), 16) << "a beat 2000 ms old still counts";
    EXPECT_EQ(vc_readers(map.base, now + 2001), 15);
    EXPECT_EQ(vc_reader_join(map.base, 3000, now + 2001), 3) << "the stale entry is taken";
    EXPECT_EQ(map.header()->readers[3].pid, 3000u);
    EXPECT_EQ(vc_readers(map.base, now + 2001), 16);

    vc_reader_leave(map.base, 5);
    EXPECT_EQ(map.header()->readers[5].pid, 0u);
    EXPECT_EQ(vc_readers(map.base, now + 2001), 15);
    EXPECT_EQ(vc_reader_join(map.base, 4000, now + 2001), 5);
}

// Heartbeats are read from the mapping: the staleness check may not overflow on any value.
TEST_F(FrameBuffer, StalenessHoldsForAnyHeartbeatValue) {
    struct Case {
        uint64_t beat, now;
        bool live;
    };
    const Case cases[] = {
        {1000, 3000, true},
        {1000, 3001, false},
        {0, 2000, true},
        {0, 2001, false},
        {UINT64_MAX, 5, true}, // beat + 2000 wraps past zero
        {UINT64_MAX - 1000, UINT64_MAX, true},
        {5000, 100, true}, // a beat ahead of the clock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.beat) + " at " + std::to_string(c.now));
        map.header()->readers[0] = vc_reader{77, 0, c.beat};
        EXPECT_EQ(vc_readers(map.base, c.now), c.live ? 1 : 0);
        const int joined = vc_reader_join(map.base, 88, c.now);
        EXPECT_EQ(joined, c.live ? 1 : 0) << "a live entry is never taken";
        map.header()->readers[0] = vc_reader{};
        map.header()->readers[1] = vc_reader{};
    }
}

// YUYV test picture: Y carries the column, chroma the row, so a sample shows where it came from.
std::vector<uint8_t> pattern(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            p[(size_t(y) * w + x) * 2] = uint8_t(x % 200 + 20);
            p[(size_t(y) * w + x) * 2 + 1] = uint8_t((y * 2 + (x % 2)) % 250);
        }
    }
    return p;
}

bool rowIsBlack(const std::vector<uint8_t>& dst, int dw, int r) {
    const uint8_t* row = dst.data() + size_t(r) * dw * 2;
    for (int x = 0; x < dw; ++x) {
        if (row[2 * x] != 16 || row[2 * x + 1] != 128) {
            return false;
        }
    }
    return true;
}

TEST(FrameBufferFit, LandscapeIntoPortraitIsLetterboxed) {
    const auto src = pattern(1920, 1080);
    std::vector<uint8_t> dst(1080 * 1920 * 2, 0xEE);
    vc_fit_yuyv(src.data(), 1920, 1080, dst.data(), 1080, 1920);
    // fw 1080, fh 607, y0 656.
    for (int r : {0, 655, 1263, 1919}) {
        EXPECT_TRUE(rowIsBlack(dst, 1080, r)) << r;
    }
    for (int r : {656, 1262}) {
        EXPECT_FALSE(rowIsBlack(dst, 1080, r)) << r;
    }
    // Output row 1262 samples source row 606 * 1080 / 607 = 1078; output pixel 1079 source pixel
    // 1079 * 1920 / 1080 = 1918.
    const uint8_t* row = dst.data() + size_t(1262) * 1080 * 2;
    const uint8_t* srow = src.data() + size_t(1078) * 1920 * 2;
    EXPECT_EQ(row[2 * 1079], srow[2 * 1918]);
    EXPECT_EQ(row[2 * 1079 + 1], srow[4 * (1918 / 2) + 3]) << "V of the odd pixel";
    EXPECT_EQ(row[1], srow[1]) << "U of the first pixel";
}

TEST(FrameBufferFit, SameSizeIsACopyAndBadSizesAreIgnored) {
    const auto src = pattern(64, 32);
    std::vector<uint8_t> dst(src.size(), 0xEE);
    vc_fit_yuyv(src.data(), 64, 32, dst.data(), 64, 32);
    EXPECT_EQ(dst, src);

    struct Case {
        int sw, sh, dw, dh;
    };
    const Case refused[] = {{0, 32, 64, 32},   {64, -1, 64, 32}, {64, 32, 0, 32},
                            {64, 32, 64, -32}, {63, 32, 64, 32}, {64, 32, 63, 32}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " into " + std::to_string(c.dw) +
                     "x" + std::to_string(c.dh));
        std::vector<uint8_t> untouched(src.size(), 0xEE);
        vc_fit_yuyv(src.data(), c.sw, c.sh, untouched.data(), c.dw, c.dh);
        EXPECT_EQ(untouched, std::vector<uint8_t>(src.size(), 0xEE));
    }
}

// Sizes whose products pass INT_MAX while the pictures stay small: 65536 x 256 into 256 x 32768.
// fw = min(65536 * 32768 / 256, 256) = 256, fh = min(256 * 256 / 65536, 32768) = 1, y0 = 16383.
TEST(FrameBufferFit, LargeSizesDoNotOverflow) {
    const auto src = pattern(65536, 256);
    std::vector<uint8_t> dst(size_t(256) * 32768 * 2, 0xEE);
    vc_fit_yuyv(src.data(), 65536, 256, dst.data(), 256, 32768);
    EXPECT_TRUE(rowIsBlack(dst, 256, 16382));
    EXPECT_TRUE(rowIsBlack(dst, 256, 16384));
    const uint8_t* row = dst.data() + size_t(16383) * 256 * 2;
    for (int q : {0, 1, 255}) {
        EXPECT_EQ(row[2 * q], src[size_t(q) * 256 * 2])
            << "pixel " << q << " samples source pixel " << q * 256;
    }
}

// Writer and readers in separate processes over one shared mapping: two forked readers check every
// picture they accept while the parent writes as fast as it can, so that the writer laps them.
TEST_F(FrameBuffer, ReadersInOtherProcessesNeverAcceptATornPicture) {
    constexpr int64_t kPictures = 120;
    std::vector<pid_t> readers;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(100); // hang guard: a reader that never sees the last picture dies
            int64_t last = 0;
            int w = 0, h = 0;
            uint64_t t = 0;
            while (last != kPictures) {
                if (vc_read(map.base, out.data(), &last, &t, &w, &h) == 1 &&
                    !wholeness(out, last, w, h, t).empty()) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        readers.push_back(pid);
    }
    std::vector<uint8_t> frame(kFrameBytes);
    for (int64_t seq = 1; seq <= kPictures; ++seq) {
        writeNumbered(map.base, seq, frame);
    }
    for (pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    }
}

// A hostile process scribbles values over the header while this one reads: the reader never reads
// or writes out of bounds (ASan) and never hands on a geometry that does not fit the slot.
TEST_F(FrameBuffer, ReaderSurvivesAHostileWriterProcess) {
    vc_header* h = map.header();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::mt19937_64 random(12345);
        const int64_t sequences[] = {INT64_MIN, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, INT64_MAX - 1, INT64_MAX};
        const uint32_t sizes[] = {0, 1, 2, 480, 1080, 1081, 1920, 1921, 65536, 0x80000000u, UINT32_MAX};
        auto pick = [&](const auto& from) { return from[random() % std::size(from)]; };
        // One field at a time, so that consistent-looking states last long enough to be read.
        for (int k = 0; k < 2'000'000; ++k) {
            const int i = int(random() % 3);
            switch (random() % 4) {
            case 0:
                std::atomic_ref<int64_t>(h->latest).store(pick(sequences));
                break;
            case 1:
                std::atomic_ref<int64_t>(h->slot_seq[i]).store(random() % 2 ? h->latest : pick(sequences));
                break;
            case 2:
                std::atomic_ref<uint32_t>(h->slot_width[i]).store(pick(sizes));
                break;
            default:
                std::atomic_ref<uint32_t>(h->slot_height[i]).store(pick(sizes));
            }
        }
        _exit(0);
    }
    // Reads for as long as the scribbler runs (its work is finite: it is the hang guard).
    int accepted = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        int64_t last = 0;
        int w = 0, hh = 0;
        if (vc_read(map.base, out.data(), &last, nullptr, &w, &hh) == 1) {
            ++accepted;
            ASSERT_GT(w, 0);
            ASSERT_GT(hh, 0);
            ASSERT_LE(int64_t(w) * hh * 2, int64_t(kFrameBytes));
            ASSERT_GT(last, 0);
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::printf("accepted %d pictures from a scribbled header\n", accepted);
}

} // namespace
