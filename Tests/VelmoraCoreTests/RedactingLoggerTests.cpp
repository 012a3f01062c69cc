/*
 * Pins the exact text a logger hands to its sink and the C++ types that may become field values.
 * The type rules are checked at compile time through concepts; the other tests mostly log through
 * a recording sink and compare lines made of level letter, tag, event and fields. Event names are
 * sanitised on the way, while tags, keys and rendered values are expected unchanged.
 */
#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraCore/RedactingLogger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace velmora;

namespace sample {

enum class Phase { idle, running };

// Must stay in the same namespace as the enum: LogField::state finds it through argument-dependent
// lookup, as this function is declared after the logger's header.
std::string_view rawValue(Phase phase) {
    return phase == Phase::idle ? "idle" : "running";
}

// A friend defined inside the class is visible to argument-dependent lookup only, so this type
// proves that state needs no wider declaration of rawValue.
struct Holder {
    enum class Mode { quiet };
    friend std::string_view rawValue(Mode) { return "quiet"; }
};

// The negative case: an enum with no rawValue, which state must refuse at compile time.
enum class WithoutRawValue { a };

} // namespace sample

namespace {

// The requires expression turns an ill-formed call into false instead of a compile error, which is
// what lets the assertions below state that a type is refused.
template <typename T>
concept FlagAccepts = requires(T value) {
    LogField::flag("k", value);
};
template <typename T>
concept IdAccepts = requires(T value) {
    LogField::id("k", value);
};
template <typename T>
concept StateAccepts = requires(T value) {
    LogField::state("k", value);
};

// Free text must have no way into a field.
static_assert(!std::is_constructible_v<LogField, std::string>);
static_assert(!std::is_constructible_v<LogField, std::string, std::string>);
// char and char8_t are integral types, so a plain integral constraint on id would let them in and
// text could leak out one character at a time.
static_assert(!IdAccepts<const char*> && !IdAccepts<std::string> && !IdAccepts<char> && !IdAccepts<char8_t>);
// bool is integral too and has flag for its own use; double is refused because id takes whole
// numbers.
static_assert(!IdAccepts<bool> && !IdAccepts<double>);
static_assert(IdAccepts<std::int8_t> && IdAccepts<std::uint64_t> && IdAccepts<const long>);
// Pointers and int convert to bool implicitly. An ordinary bool parameter would therefore accept a
// string and log it as true, so flag has to match the exact type.
static_assert(FlagAccepts<bool> && !FlagAccepts<const char*> && !FlagAccepts<int>);
static_assert(StateAccepts<sample::Phase> && StateAccepts<sample::Holder::Mode> && StateAccepts<LogLevel>);
static_assert(!StateAccepts<sample::WithoutRawValue> && !StateAccepts<int>);

// Each call to logger builds a new logger over the one shared sink, so lines from several loggers
// of a Recording land in the same list in the order written.
struct Recording {
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    RedactingLogger logger(std::string tag) const { return RedactingLogger(sink, std::move(tag)); }
};

} // namespace

TEST(RedactingLogger, WritesKnownLines) {
    struct Case {
        const char* tag;
        std::function<void(const RedactingLogger&)> call;
        std::string recorded; // level letter, space, line
    };
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600
    // The separators stay even when a part is empty: an empty event leaves a trailing space after
    // the tag, and an empty tag leaves two spaces after the level letter. The emoji is four bytes
    // but one character, so it gives a single underscore.
    const Case cases[] = {
        {"core",
         [](const RedactingLogger& log) {
             log.info("session.ended", LogField::flag("dropped", true), LogField::durationMs("after", 1500));
         },
         "I core session.ended dropped=true after=1500ms"},
        {"core", [](const RedactingLogger& log) { log.warn("dial start/retry"); }, "W core dial_start_retry"},
        {"core", [](const RedactingLogger& log) { log.debug("päck-1.2", LogField::count("n", 0)); },
         "D core päck-1.2 n=0"},
        {"core", [&](const RedactingLogger& log) { log.error(emoji, LogField::id("n", -7)); },
         "E core _ n=-7"},
        {"core", [](const RedactingLogger& log) { log.info(""); }, "I core "},
        {"", [](const RedactingLogger& log) { log.info("x"); }, "I  x"},
    };
    for (const auto& c : cases) {
        // A new sink for each case, so the list compared below holds just the one line of this
        // case.
        Recording recording;
        c.call(recording.logger(c.tag));
        EXPECT_EQ(recording.sink->lines(), std::vector<std::string>{c.recorded}) << c.recorded;
    }
}

TEST(RedactingLogger, SanitisesEventNamesPerUserPerceivedCharacter) {
    struct Case {
        std::string event;
        std::string expected;
    };
    // A hex escape takes in every hex digit that follows it, so the letter after an escape has to
    // lie outside a to f; hence the z and x in these strings. The NUL case passes its length,
    // since a string built from a plain literal would end at the NUL. In the truncated case E2 82
    // is a valid start of a sequence and counts as one error, while in the surrogate case A0 may
    // not follow ED, so each of the three bytes is an error of its own.
    const Case cases[] = {
        {"session.ended", "session.ended"},
        {"a b/c:d=e,f", "a_b_c_d_e_f"},
        {"Under_score-dash.dot", "Under_score-dash.dot"},
        {"a\r\nb", "a_b"},                                        // CR LF is one character
        {"a\n\rb", "a__b"},                                       // LF CR is two
        {std::string("a\0b", 3), "a_b"},                          // NUL
        {"x\r\n\xC3\xA9", "x_\xC3\xA9"},                          // CR LF on the Unicode path too
        {"e\xCC\x81x", "e\xCC\x81x"},                             // e + combining acute stays whole
        {"\xCC\x81x", "_x"},                                      // a lone combining mark is not a letter
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"}, // CJK letters
        {"\xD9\xA3", "\xD9\xA3"},                                 // ARABIC-INDIC DIGIT THREE: decimal
        {"\xC2\xBD", "\xC2\xBD"},                                 // VULGAR FRACTION ONE HALF: numeric
        {"\xE2\x85\xAB", "\xE2\x85\xAB"},                         // ROMAN NUMERAL TWELVE
        {"\xE2\x80\xA6", "_"},                                    // HORIZONTAL ELLIPSIS: punctuation
        {"a\xC2\xA0z", "a_z"},                                    // NO-BREAK SPACE
        // Man, ZWJ, woman, ZWJ, girl: one cluster, one "_".
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "_"},
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", "_x"}, // a flag (two regional indicators)
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "_"},   // thumbs up with a skin tone
        // Ill-formed UTF-8: each maximal ill-formed sequence becomes one "_".
        {"\xFF", "_"},
        {"a\xFFz", "a_z"},
        {"a\xE2\x82z", "a_z"},   // truncated three-byte sequence
        {"\xC0\xAF", "__"},      // overlong "/": C0 never starts a sequence
        {"\xED\xA0\x80", "___"}, // an encoded surrogate
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9_\xC3\xA9"},
        {"\xFF\xCC\x81", "_"}, // a bad byte reads as U+FFFD, which a combining mark extends
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactingLogger::sanitizedEventName(c.event), c.expected) << c.event;
        // The same name also goes through a real logger, so the test fails if info stops applying
        // the sanitiser or applies a different one.
        Recording recording;
        recording.logger("t").info(c.event);
        EXPECT_EQ(recording.sink->lines(), std::vector<std::string>{"I t " + c.expected}) << c.event;
    }
}

TEST(RedactingLogger, AsciiFastPathAgreesWithUnicodePath) {
    // Every ordered pair of ASCII characters, then the same text followed by a letter outside ASCII,
    // which sends it through grapheme segmentation; "é" starts a cluster of its own after any of them.
    std::string ascii;
    // Gives 16,384 pairs, or 32,768 characters, CR LF among them. That pair shrinks to one
    // underscore, so the result is shorter than the input and the two results are measured against
    // each other, not against the input.
    for (int a = 0; a < 128; ++a) {
        for (int b = 0; b < 128; ++b) {
            ascii += static_cast<char>(a);
            ascii += static_cast<char>(b);
        }
    }
    const std::string fast = RedactingLogger::sanitizedEventName(ascii);
    const std::string slow = RedactingLogger::sanitizedEventName(ascii + "\xC3\xA9");
    // The two extra bytes are the UTF-8 form of the added letter. This has to be an ASSERT: substr
    // throws when its start lies past the end, which a shorter slow result would cause.
    ASSERT_EQ(slow.size(), fast.size() + 2);
    EXPECT_EQ(slow.substr(0, fast.size()), fast);
    EXPECT_EQ(slow.substr(fast.size()), "\xC3\xA9");
}

TEST(RedactingLogger, ChildTags) {
    Recording recording;
    const auto core = recording.logger("core");
    EXPECT_EQ(core.child("a").child("b").tag(), "core.a.b");
    // The dot is added even when the parent's tag is empty.
    EXPECT_EQ(recording.logger("").child("x").tag(), ".x");

    const auto clip = core.child("clip");
    EXPECT_EQ(clip.sink(), core.sink());
    clip.warn("pushed", LogField::size("bytes", 12));
    // A copy keeps both the tag and the sink, so its line lands in the same recording under
    // core.clip.
    const RedactingLogger copy = clip;
    copy.debug("again");
    EXPECT_EQ(recording.sink->lines(),
              (std::vector<std::string>{"W core.clip pushed bytes=12", "D core.clip again"}));
}

TEST(RedactingLogger, NoneDiscardsEverything) {
    const RedactingLogger& none = RedactingLogger::none();
    // Compares addresses: each call must give the same object, so holding a reference to it is
    // fine.
    EXPECT_EQ(&none, &RedactingLogger::none());
    EXPECT_EQ(none.tag(), "none");
    ASSERT_NE(none.sink(), nullptr);
    EXPECT_EQ(none.child("x").tag(), "none.x");
    none.error("anything", LogField::id("n", 1));

    // A logger made without a sink behaves like none.
    const RedactingLogger sinkless(nullptr, "t");
    ASSERT_NE(sinkless.sink(), nullptr);
    sinkless.info("x");
}

TEST(LogField, RendersValues) {
    // The filler byte 0x55 must not show up in the rendered text: only the first four bytes are
    // printed, as lower-case hex, followed by an ellipsis. A shorter fingerprint prints the bytes
    // it has, and an empty one gives the ellipsis alone.
    const Bytes longFingerprint = [] {
        Bytes b(32, 0x55);
        b[0] = 0xAB, b[1] = 0xCD, b[2] = 0x01, b[3] = 0x02;
        return b;
    }();
    const Bytes shortFingerprint = {0x0A, 0x0B};
    struct Case {
        LogField field;
        const char* key;
        const char* rendered;
    };
    // The 8-bit values guard against printing as characters, which is what an output stream does
    // with int8_t and uint8_t. The smallest int64 and largest uint64 have no common 64-bit type,
    // so signed and unsigned values must each keep their own range.
    const Case cases[] = {
        {LogField::id("id", 42), "id", "42"},
        {LogField::id("id", std::numeric_limits<std::int64_t>::min()), "id", "-9223372036854775808"},
        {LogField::id("id", std::numeric_limits<std::uint64_t>::max()), "id", "18446744073709551615"},
        {LogField::size("bytes", std::int8_t{-128}), "bytes", "-128"},
        {LogField::size("bytes", std::uint8_t{255}), "bytes", "255"},
        {LogField::count("n", 1000000), "n", "1000000"},
        {LogField::durationMs("after", 0), "after", "0ms"},
        {LogField::durationMs("after", -5L), "after", "-5ms"},
        {LogField::durationMs("rtt", std::uint16_t{65535}), "rtt", "65535ms"},
        {LogField::flag("ok", true), "ok", "true"},
        {LogField::flag("ok", false), "ok", "false"},
        {LogField::state("phase", sample::Phase::running), "phase", "running"},
        {LogField::state("mode", sample::Holder::Mode::quiet), "mode", "quiet"},
        {LogField::state("level", LogLevel::warn), "level", "W"},
        {LogField::fingerprint("fp", longFingerprint), "fp", "abcd0102\xE2\x80\xA6"},
        {LogField::fingerprint("fp", shortFingerprint), "fp", "0a0b\xE2\x80\xA6"},
        {LogField::fingerprint("fp", Bytes{}), "fp", "\xE2\x80\xA6"},
        // Keys are the caller's fixed words and pass unchanged, like rendered values.
        {LogField::count("odd key", 1), "odd key", "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.field.key(), c.key);
        EXPECT_EQ(c.field.rendered(), c.rendered) << c.key;
    }
}

TEST(LogLevel, RawValues) {
    struct Case {
        char raw;
        std::optional<LogLevel> level;
    };
    const Case cases[] = {
        {'D', LogLevel::debug}, {'I', LogLevel::info}, {'W', LogLevel::warn}, {'E', LogLevel::error},
        {'i', std::nullopt},    {'X', std::nullopt},   {'\0', std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logLevelFromRawValue(c.raw), c.level) << c.raw;
        // Known letters are also checked in the other direction. An unknown letter has no level to
        // turn back, and reading the empty optional would be undefined.
        if (c.level) {
            EXPECT_EQ(rawValue(*c.level), std::string(1, c.raw));
        }
    }
}

TEST(RecordingLogSink, RecordsLevelLetterSpaceLine) {
    RecordingLogSink sink;
    EXPECT_TRUE(sink.lines().empty());
    sink.write(LogLevel::warn, "x y");
    // An empty line still gets the level letter and the space, so the record is "D " with its
    // trailing space.
    sink.write(LogLevel::debug, "");
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"W x y", "D "}));
}
