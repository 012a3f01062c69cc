#include "VelmoraSession/BulkLinkPolicy.h"

namespace velmora {

bool BulkLinkPolicy::prefersWifi(std::optional<UsbLinkSpeed> usb, std::optional<double> wifiTxMbps) {
    if (!usb || !wifiTxMbps) return false;
    // Written so that a rate that is not a number is refused too.
    if (!(*wifiTxMbps > 0)) return false;
    double usable = 1000;
    switch (*usb) {
    case UsbLinkSpeed::full:
        usable = 12.5;
        break;
    case UsbLinkSpeed::high:
        usable = 350;
        break;
    case UsbLinkSpeed::super5:
    case UsbLinkSpeed::super10:
    case UsbLinkSpeed::super20:
        usable = 1000;
        break;
    }
    // 0.4 x rate > usable, in a form exact for the boundary rates (0.4 x 875 is not exactly 350 in
    // binary floating point).
    return *wifiTxMbps * 4 > usable * 10;
}

bool AccessoryTransfers::needsZeroLengthPacket(int length, int packetSize) {
    return length >= 1 && length < phoneRead && packetSize > 0 && length % packetSize == 0;
}

} // namespace velmora
