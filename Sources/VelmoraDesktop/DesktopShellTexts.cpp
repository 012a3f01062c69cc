/*
 * Turns connection states, exceptions and system-status messages into short words and compact
 * JSON. Data takes two steps: a state or availability is first flattened into a plain record, then
 * the record becomes a JSON value that one shared encoder writes. The connection record takes its
 * state word from the same text that the line shell prints, so the two outputs can't drift apart.
 * Nothing here keeps state between calls, but naming an unknown exception works only while that
 * exception is being handled.
 */
#include "VelmoraDesktop/DesktopShellTexts.h"

#include "VelmoraSession/PhoneAddress.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmora {

namespace {

using nlohmann::json;

// The last component of a demangled type name, without its template arguments: what lies after the
// last "::" outside angle brackets and parentheses ("velmora::PhoneSession::BulkError" gives
// "BulkError", "(anonymous namespace)::Refused" gives "Refused").
std::string unqualified(std::string_view name) {
    // Counts the open brackets, so a "::" inside template arguments or a parenthesised scope is
    // not taken for a separator. "a::Box<b::C>::Err" moves `start` to "Box", skips the "::" in
    // "b::C", then moves `start` to "Err".
    int depth = 0;
    std::size_t start = 0;
    std::size_t end = name.size();
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            // Only an outermost "<" ends the name, and only the first one after the latest
            // separator. A "(" opens a level but cuts nothing.
            if (depth == 0 && c == '<' && end == name.size()) end = i;
            ++depth;
        } else if ((c == '>' || c == ')') && depth > 0) {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            // A later component makes the earlier cut void: in "Box<int>::Err" the end set at "<"
            // belongs to "Box", so it goes back to the full length.
            end = name.size();
            ++i;
        }
    }
    // `start` can equal the length when the name ends in "::"; substr accepts that and gives an
    // empty text. The comparison keeps the unsigned subtraction from wrapping.
    return std::string(name.substr(start, end > start ? end - start : 0));
}

// The name of the exception being handled, demangled; empty when there is none.
std::string currentExceptionTypeName() {
    // The runtime knows the type only inside a handler, so `reason` calls this from its catch
    // block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return {};
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, so it has to be released
    // with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    // On failure the mangled name stands in, so the caller still gets some text to print.
    if (status != 0 || demangled == nullptr) return unqualified(type->name());
    return unqualified(demangled.get());
}

// Values without a case give an empty word, as in the other word functions below, so the JSON key
// stays present with "" as its value. The views point at string literals and outlive the call.
std::string_view batteryStateWord(VLBatteryStatus::State state) {
    switch (state) {
    case v1::BatteryStatus::CHARGING:
        return "charging";
    case v1::BatteryStatus::DISCHARGING:
        return "discharging";
    case v1::BatteryStatus::FULL:
        return "full";
    case v1::BatteryStatus::NOT_CHARGING:
        return "not_charging";
    default:
        return "";
    }
}

std::string_view powerSourceWord(VLBatteryStatus::PowerSource source) {
    switch (source) {
    case v1::BatteryStatus::AC:
        return "ac";
    case v1::BatteryStatus::USB:
        return "usb";
    case v1::BatteryStatus::WIRELESS:
        return "wireless";
    case v1::BatteryStatus::DOCK:
        return "dock";
    default:
        return "";
    }
}

// The words go into the JSON as they stand, so changing one changes what readers of the
// "generation" key see.
std::string_view generationWord(VLCellularStatus::Generation generation) {
    switch (generation) {
    case v1::CellularStatus::GENERATION_2G:
        return "2G";
    case v1::CellularStatus::GENERATION_3G:
        return "3G";
    case v1::CellularStatus::GENERATION_4G:
        return "4G";
    case v1::CellularStatus::GENERATION_5G:
        return "5G";
    default:
        return "";
    }
}

std::string_view bluetoothWord(VLSystemStatus::Bluetooth bluetooth) {
    switch (bluetooth) {
    case v1::SystemStatus::OFF:
        return "off";
    case v1::SystemStatus::ON:
        return "on";
    case v1::SystemStatus::ABSENT:
        return "absent";
    default:
        return "";
    }
}

// Says which kind of measurement the "permille" value beside it in the "cpu" group holds.
std::string_view cpuMeasureWord(VLSystemStatus::CpuMeasure measure) {
    switch (measure) {
    case v1::SystemStatus::UTILIZATION:
        return "utilization";
    case v1::SystemStatus::CLOCK_SPEED:
        return "clock_speed";
    default:
        return "";
    }
}

// The band of a Wi-Fi frequency: nothing known at 0, then 2.4 GHz below 3000 MHz, 5 GHz up to
// 5924 MHz and 6 GHz from 5925 MHz.
std::string_view bandLabel(std::uint32_t frequencyMHz) {
    // The checks run upwards, so each needs only its upper bound: 2437 stops at the second, 5180
    // at the third, and 5925 falls through to the last.
    if (frequencyMHz == 0) return "";
    if (frequencyMHz < 3000) return "2.4 GHz";
    if (frequencyMHz < 5925) return "5 GHz";
    return "6 GHz";
}

// Shared by live and stale readings, which differ only in the availability word. The groups are
// filled without asking whether the message carries them, so a missing one shows its default
// values instead of disappearing.
DesktopShellTexts::Status filled(std::string availability, const VLSystemStatus& status) {
    DesktopShellTexts::Status record;
    record.availability = std::move(availability);

    const auto& battery = status.battery();
    DesktopShellTexts::Battery b;
    b.level = battery.level_percent();
    b.state = batteryStateWord(battery.state());
    b.source = powerSourceWord(battery.power_source());
    // Tenths of a degree become degrees: 253 gives 25.3, and dividing by 10.0 rather than 10 keeps
    // the fraction. Zero counts as no reading and leaves the optional empty.
    if (battery.temperature_decicelsius() != 0) b.temperatureC = battery.temperature_decicelsius() / 10.0;
    record.battery = std::move(b);

    const auto& wifi = status.wifi();
    // Values are matched to fields by position, here and in the groups below, so reordering the
    // struct members would silently swap values of the same type. The signal level is capped at 4
    // bars: a 7 is written as 4.
    record.wifi = DesktopShellTexts::Wifi{wifi.connected(),
                                          wifi.ssid(),
                                          std::string(bandLabel(wifi.frequency_mhz())),
                                          wifi.rssi_dbm(),
                                          std::min<std::uint32_t>(wifi.signal_level(), 4),
                                          wifi.link_speed_mbps()};

    const auto& cellular = status.cellular();
    record.cellular = DesktopShellTexts::Cellular{
        cellular.sim_ready(), cellular.operator_name(), std::string(generationWord(cellular.generation())),
        cellular.signal_dbm(), std::min<std::uint32_t>(cellular.signal_level(), 4)};

    record.bluetooth = std::string(bluetoothWord(status.bluetooth()));
    record.memory = DesktopShellTexts::Memory{status.ram_total_bytes(), status.ram_available_bytes()};
    record.cpu = DesktopShellTexts::CPU{std::string(cpuMeasureWord(status.cpu_measure())),
                                        status.cpu_permille(), status.cpu_cores()};
    // Set even when the value is 0, so a live or stale record always carries an uptime.
    record.uptimeMs = status.uptime_ms();
    return record;
}

// The tests ask whether an optional is filled, not whether its value is non-zero, so an uptime of
// 0 is still written while an empty group gets no key.
json toJSON(const DesktopShellTexts::Status& status) {
    json object = json::object();
    object["availability"] = status.availability;
    if (status.battery) {
        // nlohmann reads a braced list as an object only if every element is a pair that starts
        // with a string; otherwise it becomes an array.
        json battery = {{"level", status.battery->level},
                        {"state", status.battery->state},
                        {"source", status.battery->source}};
        // Added afterwards because a pair in the list above would always write the key.
        if (status.battery->temperatureC) battery["temperatureC"] = *status.battery->temperatureC;
        object["battery"] = std::move(battery);
    }
    if (status.wifi) {
        object["wifi"] = {{"connected", status.wifi->connected}, {"ssid", status.wifi->ssid},
                          {"band", status.wifi->band},           {"rssiDbm", status.wifi->rssiDbm},
                          {"bars", status.wifi->bars},           {"linkMbps", status.wifi->linkMbps}};
    }
    if (status.cellular) {
        object["cellular"] = {{"sim", status.cellular->sim},
                              {"operator", status.cellular->operator_},
                              {"generation", status.cellular->generation},
                              {"dbm", status.cellular->dbm},
                              {"bars", status.cellular->bars}};
    }
    if (status.bluetooth) object["bluetooth"] = *status.bluetooth;
    if (status.memory) {
        object["memory"] = {{"totalBytes", status.memory->totalBytes},
                            {"availableBytes", status.memory->availableBytes}};
    }
    if (status.cpu) {
        object["cpu"] = {{"measure", status.cpu->measure},
                         {"permille", status.cpu->permille},
                         {"cores", status.cpu->cores}};
    }
    if (status.uptimeMs) object["uptimeMs"] = *status.uptimeMs;
    return object;
}

} // namespace

// std::visit compiles only if the visitor accepts every alternative, so a new connection state or
// attention reason needs its text here first. The phone's name goes in unescaped; whoever prints
// the line has to escape it.
std::string DesktopShellTexts::describe(const ConnectionState& state) {
    struct Text {
        std::string operator()(const ConnectionState::Connected& c) const {
            // `connectionRecord` cuts at this blank to get the bare state word, so the other texts
            // must stay free of blanks.
            return "connected " + c.info.name;
        }
        std::string operator()(const ConnectionState::WaitingToRetry&) const { return "waiting"; }
        std::string operator()(const ConnectionState::NeedsAttention& a) const {
            struct Reason {
                std::string operator()(const velmora::Attention::UpdateRequired&) const {
                    return "update-required";
                }
                std::string operator()(const velmora::Attention::Busy&) const { return "busy"; }
                std::string operator()(const velmora::Attention::Revoked&) const { return "revoked"; }
                std::string operator()(const velmora::Attention::SwitchedAway&) const {
                    return "switched-away";
                }
            };
            return std::visit(Reason{}, a.attention.reason);
        }
        std::string operator()(const ConnectionState::Idle&) const { return "idle"; }
        std::string operator()(const ConnectionState::Connecting&) const { return "connecting"; }
    };
    return std::visit(Text{}, state.value);
}

std::string DesktopShellTexts::reason(MacPairingFailure failure) {
    return std::string(caseName(failure));
}

// An exception_ptr can't be inspected directly, so the error is thrown again and sorted by the
// handlers. Pairing errors come first, because the catch-all would give just their type name.
std::string DesktopShellTexts::reason(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const MacPairingError& failure) {
        return reason(failure.failure());
    } catch (...) {
        // Must run inside this handler, where the exception still counts as the current one.
        return currentExceptionTypeName();
    }
}

DesktopShellTexts::Connection
DesktopShellTexts::connectionRecord(const ConnectionState& state, std::string_view phone,
                                    const std::optional<std::string>& customAddress) {
    Connection record;
    const std::string text = describe(state);
    // "connected My Phone" gives "connected". For "idle" find returns npos, and substr then takes
    // the whole text.
    record.state = text.substr(0, text.find(' '));
    record.phone = std::string(phone);
    record.address = customAddress.value_or(std::string());
    // In other states `android` and `link` stay empty strings, which are still written.
    if (const auto* connected = std::get_if<ConnectionState::Connected>(&state.value)) {
        const PhoneInfo& info = connected->info;
        record.android = info.osVersion;
        // The reported link decides before the address does, so a USB connection is never
        // classified by its host.
        if (info.link && static_cast<int>(*info.link) == 2) {
            record.link = "usb";
        } else {
            const auto parsed = PhoneAddress::parse(info.address);
            // The port has to go before the host is tested; an address that doesn't parse is
            // tested as it is.
            const std::string host = parsed ? parsed->host : info.address;
            record.link = PhoneAddress::isTailscale(host) ? "tailscale" : "wifi";
        }
    }
    return record;
}

std::string DesktopShellTexts::connectionJSON(const ConnectionState& state, std::string_view phone,
                                              const std::optional<std::string>& customAddress) {
    return encode(connectionRecord(state, phone, customAddress));
}

DesktopShellTexts::Status DesktopShellTexts::statusRecord(const SystemStatusAvailability& availability) {
    struct Record {
        Status operator()(const SystemStatusAvailability::Live& live) const {
            return filled("live", live.status);
        }
        Status operator()(const SystemStatusAvailability::Stale& stale) const {
            return filled("stale", stale.status);
        }
        // Only the first member is given, so the optionals stay empty and the JSON holds
        // "availability" alone.
        Status operator()(const SystemStatusAvailability::Loading&) const { return Status{"loading"}; }
        Status operator()(const SystemStatusAvailability::Unsupported&) const {
            return Status{"unsupported"};
        }
    };
    return std::visit(Record{}, availability.value);
}

std::string DesktopShellTexts::systemStatusJSON(const SystemStatusAvailability& availability) {
    return encode(statusRecord(availability));
}

// The other two overloads end here, so the output format is set in one place. An indent of -1
// means compact, and false leaves non-ASCII characters unescaped. With the default error handler,
// one ill-formed byte in a name would throw and cost the whole document.
std::string DesktopShellTexts::encode(const nlohmann::json& value) {
    try {
        // nlohmann's objects are sorted maps, so every object's keys come out in ascending order.
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

// Building the object can throw before the JSON overload is reached, so this needs its own try
// block. The inner call picks that overload by its argument type and doesn't recurse.
std::string DesktopShellTexts::encode(const Connection& connection) {
    try {
        const json object = {{"phone", connection.phone},
                             {"state", connection.state},
                             {"link", connection.link},
                             {"android", connection.android},
                             {"address", connection.address}};
        return encode(object);
    } catch (const std::exception&) {
        return "{}";
    }
}

// The conversion runs inside the try block too, so a failure there also ends in "{}".
std::string DesktopShellTexts::encode(const Status& status) {
    try {
        return encode(toJSON(status));
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace velmora
