/*
 * Decides by value whether two availabilities or two status readings are equal. The availability
 * comparison settles the variant's case first and leaves the readings inside to the field
 * comparison.
 */
#include "FeatureSystemStatus/SystemStatusAvailability.h"

namespace velmora {

bool sameSystemStatus(const VLSystemStatus& a, const VLSystemStatus& b) {
    const auto& ab = a.battery();
    const auto& bb = b.battery();
    const auto& aw = a.wifi();
    const auto& bw = b.wifi();
    const auto& ac = a.cellular();
    const auto& bc = b.cellular();
    // The fields are listed by hand, so one added to the message counts only once it is added
    // here. Up time takes part: readings with 60000 and 65000 ms differ even if nothing else
    // changed.
    return ab.level_percent() == bb.level_percent() && ab.state() == bb.state() &&
           ab.power_source() == bb.power_source() &&
           ab.temperature_decicelsius() == bb.temperature_decicelsius() && aw.connected() == bw.connected() &&
           aw.ssid() == bw.ssid() && aw.rssi_dbm() == bw.rssi_dbm() &&
           aw.signal_level() == bw.signal_level() && aw.frequency_mhz() == bw.frequency_mhz() &&
           aw.link_speed_mbps() == bw.link_speed_mbps() && ac.sim_ready() == bc.sim_ready() &&
           ac.operator_name() == bc.operator_name() && ac.generation() == bc.generation() &&
           ac.signal_level() == bc.signal_level() && ac.signal_dbm() == bc.signal_dbm() &&
           a.bluetooth() == b.bluetooth() && a.ram_total_bytes() == b.ram_total_bytes() &&
           a.ram_available_bytes() == b.ram_available_bytes() && a.cpu_measure() == b.cpu_measure() &&
           a.cpu_permille() == b.cpu_permille() && a.cpu_cores() == b.cpu_cores() &&
           a.uptime_ms() == b.uptime_ms();
}

bool operator==(const SystemStatusAvailability& a, const SystemStatusAvailability& b) {
    // With equal indexes, the std::get calls on b find the case that get_if found in a and cannot
    // throw. A live and a stale availability with the same reading are unequal.
    if (a.value.index() != b.value.index()) return false;
    if (const auto* live = std::get_if<SystemStatusAvailability::Live>(&a.value))
        return sameSystemStatus(live->status, std::get<SystemStatusAvailability::Live>(b.value).status);
    if (const auto* stale = std::get_if<SystemStatusAvailability::Stale>(&a.value))
        return sameSystemStatus(stale->status, std::get<SystemStatusAvailability::Stale>(b.value).status);
    // Loading and unsupported carry no data, so the same case is enough.
    return true;
}

} // namespace velmora
