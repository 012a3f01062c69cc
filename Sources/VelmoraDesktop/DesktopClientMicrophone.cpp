// The microphone section of the settings: its document belongs to the microphone feature's module.

#include "VelmoraDesktop/DesktopClientConnection.h"

namespace velmora {

std::optional<std::string> DesktopClient::microphoneSectionJSON() const {
    return std::nullopt;
}

Awaitable<bool> DesktopClient::setMicrophoneSection(std::string) {
    co_return false;
}

} // namespace velmora
