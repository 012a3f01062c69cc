#include "VelmoraCore/RedactingLogger.h"

#include "VelmoraCore/CharacterBreaks.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora {

namespace {

class NullSink final : public LogSink {
public:
    void write(LogLevel, std::string_view) override {}
};

const std::shared_ptr<LogSink>& nullSink() {
    static const std::shared_ptr<LogSink> sink = std::make_shared<NullSink>();
    return sink;
}

bool keptAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// In ASCII the only letters are A-Z and a-z, the only characters with a numeric type are 0-9, and
// every character is a grapheme cluster of its own except CR LF, which is one. So pure ASCII needs
// no Unicode tables and gives exactly what the general path gives.
void appendSanitizedAscii(std::string& out, std::string_view event) {
    for (std::size_t i = 0; i < event.size(); ++i) {
        const auto c = static_cast<unsigned char>(event[i]);
        if (keptAscii(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        if (c == '\r' && i + 1 < event.size() && event[i + 1] == '\n') ++i;
    }
}

bool keptScalar(UChar32 c) {
    return c == '.' || c == '_' || c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void appendSanitizedUnicode(std::string& out, std::string_view event) {
    // Decode to UTF-16 for ICU. Each ill-formed sequence (a maximal ill-formed subpart, as U+FFFD
    // substitution counts them) becomes U+FFFD and is remembered, so that it is written as "_" even in
    // the rare case where it ends up inside a kept cluster.
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(event.size(), std::numeric_limits<std::int32_t>::max() / 2));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(event.data());
    std::u16string units;
    units.reserve(static_cast<std::size_t>(length));
    std::vector<bool> illFormed;
    illFormed.reserve(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const bool bad = c < 0;
        if (bad) c = 0xFFFD;
        const std::size_t before = units.size();
        if (U_IS_BMP(c)) {
            units += static_cast<char16_t>(c);
        } else {
            units += static_cast<char16_t>(U16_LEAD(c));
            units += static_cast<char16_t>(U16_TRAIL(c));
        }
        illFormed.resize(units.size(), false);
        illFormed[before] = bad;
    }

    const auto unitCount = static_cast<std::int32_t>(units.size());
    auto appendCluster = [&](std::int32_t start, std::int32_t end) {
        UChar32 first;
        U16_GET(units.data(), 0, start, unitCount, first);
        if (illFormed[static_cast<std::size_t>(start)] || !keptScalar(first)) {
            out += '_';
            return;
        }
        for (std::int32_t i = start; i < end;) {
            const bool bad = illFormed[static_cast<std::size_t>(i)];
            UChar32 c;
            U16_NEXT(units.data(), i, end, c);
            if (bad) {
                out += '_';
                continue;
            }
            char encoded[U8_MAX_LENGTH];
            std::int32_t n = 0;
            U8_APPEND_UNSAFE(encoded, n, c);
            out.append(encoded, static_cast<std::size_t>(n));
        }
    };

    icu::BreakIterator* iterator = characterBreaks::threadIterator();
    if (iterator == nullptr) {
        // Without segmentation data, fall back to one character per scalar.
        for (std::int32_t i = 0; i < unitCount;) {
            const std::int32_t start = i;
            U16_FWD_1(units.data(), i, unitCount);
            appendCluster(start, i);
        }
        return;
    }
    const icu::UnicodeString text(false, units.data(), unitCount);
    iterator->setText(text);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        appendCluster(start, end);
        start = end;
    }
    // Drop the iterator's reference to the local text.
    static const icu::UnicodeString empty;
    iterator->setText(empty);
}

void appendSanitized(std::string& out, std::string_view event) {
    if (characterBreaks::isAscii(event)) {
        appendSanitizedAscii(out, event);
    } else {
        appendSanitizedUnicode(out, event);
    }
}

} // namespace

RedactingLogger::RedactingLogger(std::shared_ptr<LogSink> sink, std::string tag)
    : sink_(sink ? std::move(sink) : nullSink()), tag_(std::move(tag)) {}

const RedactingLogger& RedactingLogger::none() {
    static const RedactingLogger logger(nullSink(), "none");
    return logger;
}

RedactingLogger RedactingLogger::child(std::string_view subTag) const {
    std::string tag;
    tag.reserve(tag_.size() + 1 + subTag.size());
    tag += tag_;
    tag += '.';
    tag += subTag;
    return RedactingLogger(sink_, std::move(tag));
}

std::string RedactingLogger::sanitizedEventName(std::string_view event) {
    std::string out;
    out.reserve(event.size());
    appendSanitized(out, event);
    return out;
}

void RedactingLogger::write(LogLevel level, std::string_view event,
                            std::span<const LogField* const> fields) const {
    std::size_t length = tag_.size() + 1 + event.size();
    for (const LogField* field : fields)
        length += 2 + field->key().size() + field->rendered().size();
    std::string line;
    line.reserve(length);
    line += tag_;
    line += ' ';
    appendSanitized(line, event);
    for (const LogField* field : fields) {
        line += ' ';
        line += field->key();
        line += '=';
        line += field->rendered();
    }
    sink_->write(level, line);
}

} // namespace velmora
