#pragma once

// Open enumerations of the wire messages. A field holds any signed 32-bit number: the named values
// are the recognised ones, any other number is kept as it is and written back unchanged. The
// generated enum types already hold every number; this adds the list of named values, the test for
// a named value and the schema's value names, for every enum that declares its traits below or in
// the header of its messages.

#include <concepts>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {

/// Specialised for each wire enum (see VELMORA_WIRE_ENUM): `isValid(int)`, `min`, `max` and
/// `name(E)` as the generated code spells them.
template <class E>
struct WireEnumTraits;

template <class E>
concept WireEnum = requires(int n) {
    { WireEnumTraits<E>::isValid(n) } -> std::same_as<bool>;
};

/// The number an enum value carries, named or not.
template <class E>
constexpr std::int32_t rawValue(E value) {
    return static_cast<std::int32_t>(value);
}

/// The enum value carrying `number`: a named value, or an unrecognised one keeping the number.
template <class E>
constexpr E fromRawValue(std::int32_t number) {
    return static_cast<E>(number);
}

/// Whether `value` is one of the values the schema names.
template <WireEnum E>
bool isRecognized(E value) {
    return WireEnumTraits<E>::isValid(rawValue(value));
}

/// The named values in ascending order of their numbers.
template <WireEnum E>
std::vector<E> allCases() {
    std::vector<E> cases;
    for (int n = WireEnumTraits<E>::min; n <= WireEnumTraits<E>::max; ++n)
        if (WireEnumTraits<E>::isValid(n)) cases.push_back(static_cast<E>(n));
    return cases;
}

/// The schema's name of a named value ("BUSY"); empty for an unrecognised number.
template <WireEnum E>
std::string_view protoValueName(E value) {
    if (!isRecognized(value)) return {};
    return WireEnumTraits<E>::name(value);
}

} // namespace velmora

/// Declares the traits of a generated enum, named by its fully qualified C++ type, which is also the
/// prefix of its generated helpers: `::velmora::v1::ErrorCode` has `ErrorCode_IsValid` and
/// `ErrorCode_MIN`, the nested `::velmora::v1::Bye::Reason` has `Bye::Reason_IsValid` and
/// `Bye::Reason_MIN`. Use at global scope.
#define VELMORA_WIRE_ENUM(Enum)                                                                              \
    template <>                                                                                              \
    struct velmora::WireEnumTraits<Enum> {                                                                   \
        static bool isValid(int n) { return Enum##_IsValid(n); }                                             \
        static constexpr int min = Enum##_MIN;                                                               \
        static constexpr int max = Enum##_MAX;                                                               \
        static std::string_view name(Enum value) { return Enum##_Name(value); }                              \
    }
