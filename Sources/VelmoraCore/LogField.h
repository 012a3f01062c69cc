#pragma once

#include "VelmoraCore/Bytes.h"

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora {

namespace logfield_detail {

// Only argument-dependent lookup may find a raw value: this deleted overload stops ordinary lookup
// here, so an enumeration opts in by declaring `std::string_view rawValue(E)` in its own namespace
// (or as a friend of the class it is nested in).
void rawValue() = delete;

template <typename E>
concept HasTextRawValue = std::is_enum_v<E> && requires(E e) {
    { rawValue(e) } -> std::convertible_to<std::string_view>;
};

template <typename E>
std::string_view textRawValue(E e) {
    return rawValue(e);
}

template <typename T>
concept CharacterType = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

} // namespace logfield_detail

/// An integer type a log field accepts: any built-in integer except bool and the character types
/// (a character is text, and text has no way into a log line). signed char and unsigned char are
/// std::int8_t and std::uint8_t and count as integers.
template <typename T>
concept LogInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
                     !logfield_detail::CharacterType<std::remove_cv_t<T>>;

/// An enumeration whose cases have a fixed text raw value, found by argument-dependent lookup of
/// `rawValue(e)` returning something convertible to std::string_view.
template <typename E>
concept LogStateEnum = logfield_detail::HasTextRawValue<E>;

/// One key=value pair of a log line. The only ways to make one are the typed constructors below; there
/// is deliberately none for free text, so user content cannot reach a log.
class LogField {
public:
    /// An identifier in decimal.
    template <LogInteger T>
    static LogField id(std::string_view key, T value) {
        return LogField(key, decimal(value));
    }
    /// A size in decimal.
    template <LogInteger T>
    static LogField size(std::string_view key, T value) {
        return LogField(key, decimal(value));
    }
    /// A count in decimal.
    template <LogInteger T>
    static LogField count(std::string_view key, T value) {
        return LogField(key, decimal(value));
    }
    /// Milliseconds in decimal followed by "ms".
    template <LogInteger T>
    static LogField durationMs(std::string_view key, T value) {
        return LogField(key, decimal(value) + "ms");
    }
    /// "true" or "false". Only a real bool is accepted, not a pointer or a number that converts to one.
    template <std::same_as<bool> B>
    static LogField flag(std::string_view key, B value) {
        return LogField(key, value ? "true" : "false");
    }
    /// The enumeration case's raw value, unchanged.
    template <LogStateEnum E>
    static LogField state(std::string_view key, E value) {
        return LogField(key, std::string(logfield_detail::textRawValue(value)));
    }
    /// Lowercase hex of the first four bytes (all of them when fewer) followed by "…".
    static LogField fingerprint(std::string_view key, ByteView bytes);

    const std::string& key() const { return key_; }
    const std::string& rendered() const { return rendered_; }

    bool operator==(const LogField&) const = default;

private:
    LogField(std::string_view key, std::string rendered) : key_(key), rendered_(std::move(rendered)) {}

    template <LogInteger T>
    static std::string decimal(T value) {
        char buffer[48];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    }

    std::string key_;
    std::string rendered_;
};

} // namespace velmora
