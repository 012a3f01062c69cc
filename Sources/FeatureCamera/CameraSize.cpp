#include "FeatureCamera/CameraSize.h"

#include <algorithm>

namespace velmora {

CameraSize CameraSize::forPicture(int pictureWidth, int pictureHeight, CameraSize camera) {
    const int smaller = std::min(camera.width, camera.height);
    const int larger = std::max(camera.width, camera.height);
    if (pictureWidth < pictureHeight) return {smaller, larger};
    return {larger, smaller};
}

CameraSize CameraSize::next(CameraSize current, CameraSize wanted, int readers) {
    return readers == 0 ? wanted : current;
}

} // namespace velmora
