// Events: the watcher tasks that turn the desktop client's state streams into host events.

#include "VelmoraCAPI/CAPIFamilies.h"

namespace velmora {

void startWatchers(CClient&) {
    // No state watcher runs yet: a handle sends no state events.
}

} // namespace velmora
