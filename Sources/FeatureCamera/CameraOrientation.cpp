#include "FeatureCamera/CameraOrientation.h"

#include "FeatureCamera/CameraJSON.h"

#include <limits>

namespace velmora {

namespace {

// Into 0 to 359, then down to a multiple of 90.
int normalizedRotation(std::int64_t rotation) {
    std::int64_t r = rotation % 360;
    if (r < 0) r += 360;
    return static_cast<int>(r - r % 90);
}

} // namespace

CameraOrientation::CameraOrientation(std::int64_t degrees, bool isMirrored)
    : rotation(normalizedRotation(degrees)), mirrored(isMirrored) {}

CameraOrientation CameraOrientation::next() const {
    return CameraOrientation(std::int64_t{rotation} + 90, mirrored);
}

CameraOrientation CameraOrientation::forLens(std::int64_t sensor, std::int64_t reference) const {
    // Only the sum modulo 360 matters, so each term is reduced first and the sum cannot overflow.
    return CameraOrientation(std::int64_t{rotation} % 360 + sensor % 360 - reference % 360, mirrored);
}

std::pair<int, int> CameraOrientation::rotatedSize(int width, int height) const {
    if (rotation % 180 == 0) return {width, height};
    return {height, width};
}

std::pair<double, double> CameraOrientation::sourcePoint(double x, double y) const {
    const double flippedX = mirrored ? 1 - x : x;
    switch (rotation) {
    case 90:
        return {y, 1 - flippedX};
    case 180:
        return {1 - flippedX, 1 - y};
    case 270:
        return {1 - y, flippedX};
    default:
        return {flippedX, y};
    }
}

nlohmann::json CameraOrientation::toJSON() const {
    return {{"rotation", rotation}, {"mirrored", mirrored}};
}

std::string CameraOrientation::encodeJSON() const {
    return toJSON().dump(2);
}

std::expected<CameraOrientation, CameraDocumentError>
CameraOrientation::fromJSON(const nlohmann::json& document) {
    if (!document.is_object())
        return std::unexpected(CameraDocumentError{"the orientation must be a JSON object"});
    auto rotation = camerajson::member(document, "rotation", "");
    if (!rotation) return std::unexpected(rotation.error());
    const auto& value = **rotation;
    const auto outOfRange = [] {
        return std::unexpected(camerajson::fault("", "rotation", "must be an integer number of degrees"));
    };
    CameraOrientation orientation;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return outOfRange();
        orientation.rotation = static_cast<int>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return outOfRange();
        orientation.rotation = static_cast<int>(n);
    } else {
        return outOfRange();
    }
    auto mirrored = camerajson::boolean(document, "mirrored", "");
    if (!mirrored) return std::unexpected(mirrored.error());
    orientation.mirrored = *mirrored;
    return orientation;
}

std::expected<CameraOrientation, CameraDocumentError> CameraOrientation::decodeJSON(std::string_view text) {
    auto document = camerajson::parse(text);
    if (!document) return std::unexpected(document.error());
    return fromJSON(*document);
}

} // namespace velmora
