/*
 * Turns camera controls into JSON and back. Decoding goes from text through the parser to a reader
 * that fills the controls member by member and passes a nested focus object to its own reader. The
 * first failure ends the decoding and is returned as a CameraDocumentError, so a caller gets
 * complete controls or none.
 */
#include "FeatureCamera/CameraControlsDocument.h"

#include "FeatureCamera/CameraJSON.h"

namespace velmora {

nlohmann::json toJSON(const CameraFocusPoint& focus) {
    return {{"x", focus.x}, {"y", focus.y}};
}

std::expected<CameraFocusPoint, CameraDocumentError>
cameraFocusPointFromJSON(const nlohmann::json& document) {
    // Refuses an array such as [0.5, 0.5] before any member is looked up: the coordinates are
    // named, not positional.
    if (!document.is_object())
        return std::unexpected(CameraDocumentError{"the focus point must be a JSON object"});
    auto x = camerajson::number(document, "x", "focus");
    if (!x) return std::unexpected(x.error());
    auto y = camerajson::number(document, "y", "focus");
    if (!y) return std::unexpected(y.error());
    return CameraFocusPoint{*x, *y};
}

nlohmann::json toJSON(const CameraControls& controls) {
    nlohmann::json document{
        {"lensID", controls.lensID},
        {"zoom", controls.zoom},
        {"torch", controls.torch},
        {"stabilization", controls.stabilization},
    };
    // Without a focus the key is left out, not written as null; the reader takes both as no focus,
    // so the state survives a round trip.
    if (controls.focus) document["focus"] = toJSON(*controls.focus);
    return document;
}

std::string encodeJSON(const CameraControls& controls) {
    // A lens id is the phone's text: one that is not UTF-8 is written with replacement characters
    // rather than failing the write.
    return toJSON(controls).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<CameraControls, CameraDocumentError> cameraControlsFromJSON(const nlohmann::json& document) {
    if (!document.is_object())
        return std::unexpected(CameraDocumentError{"the controls must be a JSON object"});
    CameraControls controls;
    auto lensID = camerajson::text(document, "lensID", "");
    if (!lensID) return std::unexpected(lensID.error());
    controls.lensID = std::move(*lensID);
    auto zoom = camerajson::number(document, "zoom", "");
    if (!zoom) return std::unexpected(zoom.error());
    controls.zoom = *zoom;
    auto torch = camerajson::boolean(document, "torch", "");
    if (!torch) return std::unexpected(torch.error());
    controls.torch = *torch;
    auto stabilization = camerajson::boolean(document, "stabilization", "");
    if (!stabilization) return std::unexpected(stabilization.error());
    controls.stabilization = *stabilization;
    // A missing or null focus leaves the field as constructed. Any other value must be a valid
    // point: false, for example, fails the object check, and with it the whole document.
    if (const auto focus = document.find("focus"); focus != document.end() && !focus->is_null()) {
        auto point = cameraFocusPointFromJSON(*focus);
        if (!point) return std::unexpected(point.error());
        controls.focus = *point;
    }
    return controls;
}

std::expected<CameraControls, CameraDocumentError> decodeCameraControls(std::string_view text) {
    auto document = camerajson::parse(text);
    // Parse errors pass through unchanged; whatever parses must still pass the object check in
    // cameraControlsFromJSON.
    if (!document) return std::unexpected(document.error());
    return cameraControlsFromJSON(*document);
}

} // namespace velmora
