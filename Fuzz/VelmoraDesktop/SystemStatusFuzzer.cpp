// Whatever the phone answers a status request with: the envelope is decoded as the session decodes
// it, read as a status reading, compared with itself and written as the status JSON the shell and
// the C interface hand out. Nothing crashes, a reading equals itself (live and stale apart), the JSON
// parses back to the values the reading holds and the bars never pass 4.

#include "FeatureSystemStatus/SystemStatusAvailability.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraProtocol/Envelope.h"

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkJSON(const SystemStatusAvailability& availability, const VLSystemStatus& status,
               std::string_view word) {
    const auto text = DesktopShellTexts::systemStatusJSON(availability);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    require(!json.is_discarded() && json.is_object());
    require(json.value("availability", "") == word);
    require(json.at("battery").at("level").get<std::uint32_t>() == status.battery().level_percent());
    require(json.at("wifi").at("bars").get<std::uint32_t>() <= 4);
    require(json.at("cellular").at("bars").get<std::uint32_t>() <= 4);
    require(json.at("memory").at("totalBytes").get<std::uint64_t>() == status.ram_total_bytes());
    require(json.at("uptimeMs").get<std::uint64_t>() == status.uptime_ms());
    const auto band = json.at("wifi").at("band").get<std::string>();
    require(band.empty() || band == "2.4 GHz" || band == "5 GHz" || band == "6 GHz");
    if (status.battery().temperature_decicelsius() == 0)
        require(!json.at("battery").contains("temperatureC"));
    else
        require(json.at("battery").at("temperatureC").is_number());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Ill-formed UTF-8 in a string field is refused with a log line each; only the lines are unwanted.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = decodeEnvelope(ByteView(data, size));
    if (!answer) return 0;
    const auto status = systemStatusFromAnswer(*answer);
    require(status.has_value() == (answer->body_case() == VLEnvelope::kSystemStatus));
    if (!status) return 0;

    const auto live = SystemStatusAvailability::live(*status);
    const auto stale = SystemStatusAvailability::stale(*status);
    require(sameSystemStatus(*status, *status));
    require(live == live && stale == stale && !(live == stale));
    require(!(live == SystemStatusAvailability::loading()));

    checkJSON(live, *status, "live");
    checkJSON(stale, *status, "stale");
    return 0;
}
