// Any bytes as a phone's name, clipboard text or Wi-Fi name: the terminal text never carries a
// control character or ill-formed UTF-8, the JSON texts always parse, and a line of them splits into
// at most three words.

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraDesktop/TerminalText.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string safe = TerminalText::escaped(text);
    for (std::size_t i = 0; i < safe.size(); ++i) {
        const auto c = static_cast<unsigned char>(safe[i]);
        require(c >= 0x20 && c != 0x7F);
        if (c == 0xC2 && i + 1 < safe.size()) require(static_cast<unsigned char>(safe[i + 1]) >= 0xA0);
    }
    require(validUTF8(safe) == safe);

    PhoneInfo info;
    info.name = text;
    info.osVersion = text;
    info.address = text;
    info.link = VLLinkKind(size % 4);
    const auto state = ConnectionState::connected(info);
    require(DesktopShell::describe(state) == "connected " + text);
    require(nlohmann::json::accept(DesktopShell::connectionJSON(state, text, text)));

    VLSystemStatus status;
    status.mutable_wifi()->set_ssid(text);
    status.mutable_cellular()->set_operator_name(text);
    status.mutable_battery()->set_temperature_decicelsius(static_cast<std::int32_t>(size) - 2048);
    require(nlohmann::json::accept(DesktopShell::systemStatusJSON(SystemStatusAvailability::live(status))));

    require(DesktopShell::words(text).size() <= 3);
    return 0;
}
