// Events: the watcher tasks that turn the desktop client's state streams into host events.

#include "VelmoraCAPI/CAPIFamilies.h"

namespace velmora {

void startWatchers(CClient&) {
    // No state watcher runs yet: a handle sends no state events.
}

void watchConnection(CClient&) {
    // No connection watcher yet: connecting sends no connection events.
}

void watchQRPairing(CClient&, AsyncStream<std::optional<PairingCoordinator::Phase>>) {
    // No QR-pairing watcher yet: the phases reach no host.
}

void resendConnection(CClient&) {
    // No connection event has been sent that could be repeated.
}

} // namespace velmora
