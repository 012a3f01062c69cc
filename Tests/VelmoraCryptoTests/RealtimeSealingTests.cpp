/*
 * Tests the sealed realtime datagrams from key derivation to replay protection. Two 20-byte
 * outputs, one per direction, are split into an AES key and a nonce salt; a sealer turns a type,
 * stream, counter and payload into header, ciphertext and tag, and an opener reverses that. The
 * opener keeps a window of counters already accepted and counts rejections by cause, so the order
 * of open calls decides many results. Only a datagram whose tag verifies may move the window, and
 * many tests end by opening the genuine datagram to prove it.
 */
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraCrypto/ProtocolLabels.h"
#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"
#include "VelmoraCrypto/VLCrypto.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmora;

namespace {

Bytes hexBytes(std::string_view text) {
    return fromHex(text).value();
}

// Steps by 7 and wraps at 256, so neighbouring bytes differ and misplaced payload bytes are
// noticed.
Bytes pattern(std::size_t count, std::uint8_t start = 0) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(start + 7 * i);
    return out;
}

DirectionKey testKey() {
    return DirectionKey::make(pattern(16, 1), pattern(4, 200)).value();
}
// Has the same salt as the other key but different key bytes, so a failure to open comes from the
// AES key alone.
DirectionKey otherKey() {
    return DirectionKey::make(pattern(16, 2), pattern(4, 200)).value();
}

// One direction of a session: what the phone seals and the computer opens.
struct Direction : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so every test begins with an empty window and
    // zero statistics.
    RealtimeSealer sealer{testKey()};
    RealtimeOpener opener{testKey()};

    // The test picks the counter freely, even out of order or twice. The nonce is the salt plus
    // this counter, so under one key a counter must not be used again for different content; where
    // these tests repeat one, the payload is the same.
    Bytes seal(std::uint64_t counter, ByteView payload = asBytes("frame"),
               RtType type = RtType::videoFragment, RtStream stream = RtStream::mirror) {
        return sealer.seal(type, counter, payload, stream);
    }
    OpenStatus open(ByteView datagram) { return opener.open(datagram).status; }
};

} // namespace

namespace velmora {
// Readable failure messages for results.
void PrintTo(const OpenResult& r, std::ostream* os) {
    // The status is used as an index, so these names must stay in the order of the enumerators.
    // GoogleTest finds the function through the argument's namespace, which is why it lives beside
    // OpenResult and not in the unnamed namespace.
    static const char* const names[] = {"ok", "malformed", "replayed", "authFailed"};
    *os << names[static_cast<int>(r.status)];
    if (r.status == OpenStatus::ok)
        *os << " type " << static_cast<int>(r.type) << " counter " << r.counter << " stream "
            << static_cast<int>(r.stream) << " plaintext " << hex(r.plaintext);
}
} // namespace velmora

TEST(RealtimeKeys, Derivation) {
    const auto secret = pattern(32, 9);
    const auto nonceMac = pattern(32, 1);
    const auto noncePhone = pattern(32, 2);
    const auto keys = RealtimeKeys::derive(secret, nonceMac, noncePhone);
    EXPECT_EQ(keys, RealtimeKeys::derive(secret, nonceMac, noncePhone));
    EXPECT_NE(keys.macToPhone, keys.phoneToMac);
    // The salt is the computer's nonce followed by the phone's, so exchanging them must change the
    // keys of both directions.
    const auto swapped = RealtimeKeys::derive(secret, noncePhone, nonceMac);
    EXPECT_NE(swapped.macToPhone, keys.macToPhone);
    EXPECT_NE(swapped.phoneToMac, keys.phoneToMac);

    // Each direction: HKDF(rtSecret, nonceMac + noncePhone, label + word, 20) = 16-byte key + 4-byte salt.
    Bytes salt = nonceMac;
    salt.insert(salt.end(), noncePhone.begin(), noncePhone.end());
    // The direction word at the end of the info is all that differs between the two derivations.
    // Bytes 0 to 15 of the output are the key and 16 to 19 the salt.
    for (const auto& [word, key] : {std::pair{ProtocolLabels::macToPhoneWord, keys.macToPhone},
                                    std::pair{ProtocolLabels::phoneToMacWord, keys.phoneToMac}}) {
        Bytes info = toBytes(ProtocolLabels::realtimeLabel);
        info.insert(info.end(), word.begin(), word.end());
        const auto out = VLCrypto::hkdf(secret, salt, info, 20);
        EXPECT_EQ(Bytes(key.key().begin(), key.key().end()), Bytes(out.begin(), out.begin() + 16)) << word;
        EXPECT_EQ(Bytes(key.salt().begin(), key.salt().end()), Bytes(out.begin() + 16, out.end())) << word;
    }
    // An empty realtime secret still derives keys.
    EXPECT_NE(RealtimeKeys::derive({}, nonceMac, noncePhone), keys);
}

TEST(DirectionKey, Lengths) {
    struct Case {
        std::size_t key, salt;
        bool accepted;
    };
    // Most rows miss in one length only, so each check has to work by itself. A 32-byte key is
    // refused too, although AES itself allows that size.
    for (const auto& c : {Case{16, 4, true}, Case{15, 4, false}, Case{17, 4, false}, Case{32, 4, false},
                          Case{16, 3, false}, Case{16, 5, false}, Case{0, 0, false}})
        EXPECT_EQ(DirectionKey::make(Bytes(c.key, 1), Bytes(c.salt, 2)).has_value(), c.accepted)
            << c.key << "/" << c.salt;
    EXPECT_EQ(testKey(), testKey());
    EXPECT_NE(testKey(), otherKey());
    EXPECT_NE(testKey(), DirectionKey::make(pattern(16, 1), pattern(4, 201)).value());
}

// Known answers computed independently with Python's cryptography package (AESGCM):
// key 00..0f, salt a0a1a2a3, nonce = salt + counter (big-endian), associated data = the header.
TEST(RealtimeSealer, KnownAnswers) {
    const auto key =
        DirectionKey::make(hexBytes("000102030405060708090a0b0c0d0e0f"), hexBytes("a0a1a2a3")).value();
    RealtimeSealer sealer(key);
    // The 12-byte header reads D1, type 01, flags 00 01 with the camera bit set, then the eight
    // counter bytes. After it come 14 bytes of ciphertext and a 16-byte tag: 42 in all.
    const auto video =
        sealer.seal(RtType::videoFragment, 0x0102030405060708, asBytes("hello realtime"), RtStream::camera);
    EXPECT_EQ(hex(video),
              "d101000101020304050607087458f7a654e8eea1e7cb83697561dc0df36302d11ad11b79235e89e1ded8");
    // With no payload the datagram is just header and tag, 28 bytes, and the tag still
    // authenticates the header.
    const auto hello = sealer.seal(RtType::rtHello, 1, {}, RtStream::mirror);
    EXPECT_EQ(hex(hello), "d140000000000000000000013d120d735fb6dd9e99246e7dc5d5ff32");

    RealtimeOpener opener(key);
    // Counter 1 has to be opened first. Once the much larger counter of the other datagram is
    // accepted, 1 would lie far below the window and be refused as a replay.
    EXPECT_EQ(opener.open(hello), OpenResult::ok(RtType::rtHello, 1, {}, RtStream::mirror));
    EXPECT_EQ(opener.open(video), OpenResult::ok(RtType::videoFragment, 0x0102030405060708,
                                                 toBytes("hello realtime"), RtStream::camera));
}

TEST_F(Direction, RoundTripsAcrossTypesStreamsAndSizes) {
    struct Case {
        RtType type;
        RtStream stream;
        std::size_t size;
    };
    const Case cases[] = {
        {RtType::videoFragment, RtStream::mirror, 1'204}, {RtType::videoFEC, RtStream::camera, 1'000},
        {RtType::audioFrame, RtStream::mirror, 160},      {RtType::inputBatch, RtStream::mirror, 1},
        {RtType::rtFeedback, RtStream::camera, 40},       {RtType::nack, RtStream::camera, 12},
        {RtType::refreshRequest, RtStream::camera, 5},    {RtType::clockSyncPong, RtStream::mirror, 24},
        {RtType::rtHelloAck, RtStream::mirror, 16},       {RtType::rtKeepalive, RtStream::mirror, 0},
    };
    RealtimeOpener wrongDirection(otherKey());
    std::uint64_t counter = 0;
    for (const auto& c : cases) {
        const auto payload = pattern(c.size, static_cast<std::uint8_t>(c.size));
        const auto datagram = seal(++counter, payload, c.type, c.stream);
        // The overhead is a 12-byte header and a 16-byte tag, so the largest payload here, 1,204
        // bytes, makes a datagram of 1,232.
        ASSERT_EQ(datagram.size(), c.size + 28);
        EXPECT_EQ(opener.open(datagram), OpenResult::ok(c.type, counter, payload, c.stream));
        EXPECT_EQ(wrongDirection.open(datagram).status, OpenStatus::authFailed);
    }
    EXPECT_EQ(opener.stats(), OpenStats{});
    // The fields are malformed, replays and authentication failures. With the wrong key the header
    // still parses and the counter is new, so every case must land in the third.
    EXPECT_EQ(wrongDirection.stats(), (OpenStats{0, 0, static_cast<std::int64_t>(std::size(cases))}));
}

TEST_F(Direction, MalformedDatagrams) {
    const auto good = seal(1, pattern(100));
    // Changes one byte of a copy. Byte 0 is the magic, 1 the type, and 2 and 3 the flags.
    auto with = [&](std::size_t index, std::uint8_t value) {
        Bytes d = good;
        d[index] = value;
        return d;
    };
    // A full-size datagram of 1,232 bytes plus one. The 27-byte case below sits just under the
    // other limit, the 28 bytes of an empty payload.
    Bytes tooLong = seal(2, pattern(1'204));
    tooLong.push_back(0);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"27 bytes", Bytes(good.begin(), good.begin() + 27)},
        {"1,233 bytes", tooLong},
        {"bad magic", with(0, 0xD2)},
        {"unknown type", with(1, 0x04)},
        {"reserved flags", with(3, 0x02)},
        {"high flag bits", with(2, 0x80)},
        {"stream flag on a shared type", seal(3, pattern(10), RtType::audioFrame, RtStream::camera)},
    };
    std::int64_t count = 0;
    // One opener handles all the cases, so the malformed count must rise by exactly one each time
    // while the other two stay at zero.
    for (const auto& [name, datagram] : cases) {
        EXPECT_EQ(opener.open(datagram), OpenResult::rejected(OpenStatus::malformed)) << name;
        EXPECT_EQ(opener.stats(), (OpenStats{++count, 0, 0})) << name;
    }
    EXPECT_EQ(opener.window().highest(), 0u);
    EXPECT_EQ(open(good), OpenStatus::ok);
}

TEST_F(Direction, ReplaysAndCounterZero) {
    const auto d = seal(7);
    EXPECT_EQ(open(d), OpenStatus::ok);
    EXPECT_EQ(open(d), OpenStatus::replayed);
    EXPECT_EQ(opener.stats(), (OpenStats{0, 1, 0}));
    // Counter 0 has never been received and is only 7 behind the highest, yet it is refused: valid
    // counters start at 1.
    EXPECT_EQ(open(seal(0)), OpenStatus::replayed);
    EXPECT_EQ(opener.stats(), (OpenStats{0, 2, 0}));
}

// The window holds 4,096 counters including the highest. With 10,000 on top the lowest still
// accepted is 10,000 - 4,095 = 5,905, and 5,904 is too old even though it was never received.
TEST_F(Direction, WindowEdges) {
    ASSERT_EQ(open(seal(10'000)), OpenStatus::ok);
    EXPECT_EQ(open(seal(5'905)), OpenStatus::ok);
    EXPECT_EQ(open(seal(5'904)), OpenStatus::replayed);
    EXPECT_EQ(open(seal(5'905)), OpenStatus::replayed);
    EXPECT_EQ(open(seal(9'999)), OpenStatus::ok);
    EXPECT_EQ(open(seal(10'001)), OpenStatus::ok);

    // A jump as large as the window forgets everything below it.
    ASSERT_EQ(open(seal(20'000)), OpenStatus::ok);
    // After the jump the range is 15,905 to 20,000. Each of these counters must count as new; a
    // mark left from before the jump, in a slot that is used again, would refuse one of them.
    for (std::uint64_t c = 15'905; c < 20'000; ++c)
        ASSERT_EQ(open(seal(c)), OpenStatus::ok) << c;
    for (std::uint64_t c : {15'905u, 17'000u, 19'999u, 20'000u})
        EXPECT_EQ(open(seal(c)), OpenStatus::replayed) << c;
    EXPECT_EQ(open(seal(15'904)), OpenStatus::replayed);
}

// Arriving late is not a replay: inside the window each counter is accepted once, in whatever
// order it comes.
TEST_F(Direction, OutOfOrderInsideTheWindow) {
    for (std::uint64_t c : {5u, 3u, 4u, 1u, 2u})
        EXPECT_EQ(open(seal(c)), OpenStatus::ok) << c;
    for (std::uint64_t c : {1u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(open(seal(c)), OpenStatus::replayed) << c;
    EXPECT_EQ(opener.stats(), (OpenStats{0, 5, 0}));
}

// Every single-bit change of a sealed datagram is refused, counted once, and leaves the window as it
// was; the genuine datagram is accepted afterwards.
TEST_F(Direction, EveryBitFlipIsRefused) {
    // Counter 42 has three bits set, so no single flip can turn it into 0, which would be refused
    // as a replay. That is why the replay count can be expected to stay zero below.
    const auto genuine = seal(42, pattern(48), RtType::videoFragment, RtStream::mirror);
    std::int64_t rejected = 0;
    for (std::size_t i = 0; i < genuine.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes d = genuine;
            d[i] ^= static_cast<std::uint8_t>(1 << bit);
            const auto result = opener.open(d);
            ASSERT_NE(result.status, OpenStatus::ok) << i << ":" << bit;
            ++rejected;
            // Flips in the first four bytes may fail either way. Setting bit 0 of byte 3 gives a
            // valid camera header that only the tag refuses, while bit 1 is a reserved flag and is
            // malformed.
            if (i >= 4) {
                // The counter, ciphertext and tag are not checked by the header, only by the tag.
                ASSERT_EQ(result.status, OpenStatus::authFailed) << i << ":" << bit;
            }
        }
    }
    const auto& s = opener.stats();
    EXPECT_EQ(s.malformed + s.replays + s.authFailures, rejected);
    EXPECT_EQ(s.replays, 0);
    EXPECT_EQ(opener.window().highest(), 0u);
    EXPECT_EQ(open(genuine), OpenStatus::ok);
}

// The counter is readable before the tag is checked, but it may enter the window only afterwards.
// If the raised value counted, 5 and 4 would fall far below the window and later genuine datagrams
// would be lost.
TEST_F(Direction, ForgedHighCounterDoesNotMoveTheWindow) {
    const auto genuine = seal(5);
    Bytes raised = genuine;
    raised[4] = 0x01; // counter 2^56 + 5
    EXPECT_EQ(open(raised), OpenStatus::authFailed);
    EXPECT_EQ(opener.window().highest(), 0u);
    EXPECT_EQ(open(genuine), OpenStatus::ok);
    EXPECT_EQ(open(seal(4)), OpenStatus::ok) << "the window still starts at the genuine counters";
}

TEST_F(Direction, StreamFlagIsAuthenticated) {
    const auto video = seal(9, pattern(30), RtType::videoFragment, RtStream::mirror);
    // Both edited headers that parse, the camera flag and the other video type, are stopped only
    // by the tag, which covers the header as associated data. The reserved flag is refused earlier
    // as malformed, hence one malformed and two authentication failures.
    Bytes toCamera = video;
    toCamera[3] = 0x01;
    EXPECT_EQ(open(toCamera), OpenStatus::authFailed);
    Bytes reserved = video;
    reserved[3] = 0x02;
    EXPECT_EQ(open(reserved), OpenStatus::malformed);
    Bytes otherType = video;
    otherType[1] = static_cast<std::uint8_t>(RtType::videoFEC);
    EXPECT_EQ(open(otherType), OpenStatus::authFailed);
    EXPECT_EQ(opener.stats(), (OpenStats{1, 0, 2}));
    EXPECT_EQ(open(video), OpenStatus::ok);
}

TEST_F(Direction, OpenIntoTheCallersBuffer) {
    const auto payload = pattern(300, 3);
    const auto datagram = seal(11, payload);

    // A separate buffer of the largest payload size.
    std::array<std::uint8_t, RtOuterHeader::maxPayload> buffer{};
    auto opened = opener.openInto(datagram, buffer);
    ASSERT_EQ(opened.status, OpenStatus::ok);
    // The returned plaintext is a view into the caller's buffer, not a copy, so it is valid only
    // while that buffer lives and is not overwritten.
    EXPECT_EQ(opened.plaintext.data(), buffer.data());
    EXPECT_EQ(Bytes(opened.plaintext.begin(), opened.plaintext.end()), payload);
    EXPECT_EQ(opened.counter, 11u);
    EXPECT_EQ(opened.type, RtType::videoFragment);

    // In place: the plaintext replaces the ciphertext inside the received buffer.
    Bytes received = seal(12, payload);
    // The output starts after the 12-byte header and stops before the tag, exactly over the
    // ciphertext. Opening destroys that ciphertext, so the received buffer can't be opened a
    // second time.
    opened = opener.openInto(received, std::span(received).subspan(12, payload.size()));
    ASSERT_EQ(opened.status, OpenStatus::ok);
    EXPECT_EQ(Bytes(opened.plaintext.begin(), opened.plaintext.end()), payload);

    // Rejections hand back no plaintext; a buffer too small for the payload is the caller's error.
    opened = opener.openInto(datagram, buffer);
    EXPECT_EQ(opened.status, OpenStatus::replayed);
    EXPECT_TRUE(opened.plaintext.empty());
    std::array<std::uint8_t, 10> small{};
    // A short buffer throws instead of returning a status, which keeps the three rejection results
    // for faults in the datagram itself. Here 10 bytes are offered for a payload of 300.
    EXPECT_THROW(opener.openInto(seal(13, payload), small), std::invalid_argument);
}

// Starting at 1 matches the opener, which refuses counter 0.
TEST(RealtimeCounter, CountsFromOne) {
    RealtimeCounter counter;
    EXPECT_EQ(counter.next(), 1u);
    EXPECT_EQ(counter.next(), 2u);
    EXPECT_EQ(counter.next(), 3u);
}
