#pragma once

// Fixed identities shared by a virtual camera published as a camera extension and the programs that
// work with it. On Linux the virtual camera is a V4L2 loopback device and nothing reads these; they
// fix one set of identities for both sides of such an extension.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::VelmoraCameraIDs {

/// A UUID as its 16 bytes, written in its text form.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    /// The canonical text form, upper-case hexadecimal ("6A1C7E10-3D2B-…").
    std::string text() const;

    /// Parses the canonical 36-character text form (either case); anything else fails to compile when
    /// used in a constant.
    static consteval UUID parse(std::string_view text) {
        UUID uuid;
        if (text.size() != 36) throw "a UUID has 36 characters";
        std::size_t byte = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') throw "a UUID has hyphens at 8, 13, 18 and 23";
                ++i;
                continue;
            }
            uuid.bytes[byte++] = static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1]));
            i += 2;
        }
        return uuid;
    }

    friend constexpr bool operator==(const UUID&, const UUID&) = default;

private:
    static consteval int digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw "not a hexadecimal digit";
    }
};

/// The camera extension's bundle identifier.
inline constexpr std::string_view extensionBundleID = "app.velmora.CameraExtension";
/// The virtual camera device and its source and sink streams; they differ only in the last byte.
inline constexpr UUID device = UUID::parse("6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA01");
inline constexpr UUID source = UUID::parse("6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA02");
inline constexpr UUID sink = UUID::parse("6A1C7E10-3D2B-4C5E-9E0A-44D2A2C0CA03");
/// The one video format the device offers.
inline constexpr std::int32_t width = 1920;
inline constexpr std::int32_t height = 1080;
inline constexpr std::int32_t fps = 30;
/// Four-character codes of the custom properties: the number of attached consumers, and the
/// placeholder shown.
inline constexpr std::string_view consumersProperty = "vlcn";
inline constexpr std::string_view placeholderProperty = "vlph";

/// The full name of a custom property: "4cc_", the code, then "_glob_0000" (global scope, element 0).
/// The code is not checked.
std::string extensionProperty(std::string_view code);
/// A code as a number: each byte of its UTF-8 form in order shifted in from the right, so that the
/// last four bytes remain (the first of them most significant); an empty text gives 0.
std::uint32_t selector(std::string_view code);

} // namespace velmora::VelmoraCameraIDs
