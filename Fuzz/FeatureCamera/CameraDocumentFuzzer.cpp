// Random bytes as a camera settings document. The first byte chooses the document (controls or
// orientation), the rest is its text: reading never crashes, and a document that reads writes out
// and reads back equal.

#include "FeatureCamera/CameraControlsDocument.h"
#include "FeatureCamera/CameraOrientation.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        const auto controls = velmora::decodeCameraControls(text);
        if (controls && velmora::decodeCameraControls(velmora::encodeJSON(*controls)) != *controls)
            __builtin_trap();
        if (controls) velmora::cameraSettings(*controls); // every value converts
    } else {
        const auto orientation = velmora::CameraOrientation::decodeJSON(text);
        if (orientation && velmora::CameraOrientation::decodeJSON(orientation->encodeJSON()) != *orientation)
            __builtin_trap();
        if (orientation) {
            orientation->next().forLens(orientation->rotation, -orientation->rotation);
            orientation->sourcePoint(0.25, 0.75);
        }
    }
    return 0;
}
