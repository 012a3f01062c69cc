// The system-status messages: known encodings, section presence and merging, open enums, 32-bit
// truncation, retained fields, and the request and the reading of its answer.

#include "WireTestSupport.h"

#include "VelmoraProtocol/StatusMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

using testing::decodedOrFail;
using testing::encodedHex;
using testing::hexBytes;
using testing::vectorHex;

// Shared sample whose encoding is 08 55 10 01 18 02 20 F0 04. Temperature is a zigzag field, so
// 312 is sent as 624, which is 112 + 4 * 128, giving F0 04.
VLBatteryStatus chargingBattery() {
    VLBatteryStatus battery;
    battery.set_level_percent(85);
    battery.set_state(VLBatteryStatus::CHARGING);
    battery.set_power_source(VLBatteryStatus::USB);
    battery.set_temperature_decicelsius(312);
    return battery;
}

TEST(StatusMessages, KnownEncodings) {
    EXPECT_EQ(encodedHex(chargingBattery()), vectorHex("08 55 10 01 18 02 20 F0 04"));
    VLSystemStatus status;
    *status.mutable_battery() = chargingBattery();
    // The same nine battery bytes, now wrapped as field 1 of the status: tag 0A and length 09.
    EXPECT_EQ(encodedHex(status), vectorHex("0A 09 08 55 10 01 18 02 20 F0 04"));
    EXPECT_EQ(decodedOrFail<VLSystemStatus>("0A 09 08 55 10 01 18 02 20 F0 04"), status);

    struct Case {
        const char* name;
        std::function<void(VLSystemStatus&)> set;
        const char* bytes;
    };
    // Signed readings use zigzag, so small negatives stay short: -50 becomes 99 (63) and -67
    // becomes 133 (85 01). An enum is not zigzag: -1 is sign-extended to 64 bits and takes ten
    // bytes. A zero reading is not sent, yet touching the section still writes it as 0A 00, so a
    // receiver sees a battery section with level 0.
    const std::vector<Case> cases{
        {"LevelZeroIsNotSent", [](auto& s) { s.mutable_battery()->set_level_percent(0); }, "0A 00"},
        {"TemperatureBelowZero", [](auto& s) { s.mutable_battery()->set_temperature_decicelsius(-50); },
         "0A 02 20 63"},
        {"TemperatureZeroIsNotSent", [](auto& s) { s.mutable_battery()->set_temperature_decicelsius(0); },
         "0A 00"},
        {"WifiRssi", [](auto& s) { s.mutable_wifi()->set_rssi_dbm(-67); }, "12 03 18 85 01"},
        {"StateMinusOne",
         [](auto& s) { s.mutable_battery()->set_state(fromRawValue<VLBatteryStatus::State>(-1)); },
         "0A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
        {"DeviceReadings",
         [](auto& s) {
             s.set_bluetooth(VLSystemStatus::ON);
             s.set_ram_total_bytes(8'000'000'000);
             s.set_cpu_measure(VLSystemStatus::UTILIZATION);
             // 250 is 122 + 128, giving FA 01 after tag 40.
             s.set_cpu_permille(250);
             s.set_cpu_cores(8);
             s.set_uptime_ms(3'600'000);
         },
         "20 02 28 80 A0 D9 E6 1D 38 01 40 FA 01 48 08 50 80 DD DB 01"},
        {"Cellular",
         [](auto& s) {
             auto& c = *s.mutable_cellular();
             c.set_sim_ready(true);
             c.set_operator_name("T");
             c.set_generation(VLCellularStatus::GENERATION_5G);
             c.set_signal_level(3);
             // Zigzag turns -95 into 189, which is 61 + 128, giving BD 01.
             c.set_signal_dbm(-95);
         },
         "1A 0C 08 01 12 01 54 18 04 20 03 28 BD 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh status for each case, so one case's fields cannot leak into the next encoding.
        VLSystemStatus built;
        c.set(built);
        EXPECT_EQ(encodedHex(built), vectorHex(c.bytes));
        EXPECT_EQ(decodedOrFail<VLSystemStatus>(c.bytes), built);
    }
}

TEST(StatusMessages, RequestIsEmptyAndKeepsFieldsOfANewerPeer) {
    EXPECT_EQ(encodedHex(VLSystemStatusRequest{}), "");
    EXPECT_EQ(decodedOrFail<VLSystemStatusRequest>(""), VLSystemStatusRequest{});
    // The request defines no fields of its own, so both fields here are unknown to it. They must
    // be kept byte for byte and written again, so that passing on a newer peer's request loses
    // nothing.
    const auto newer = decodedOrFail<VLSystemStatusRequest>("08 01 12 02 61 62");
    EXPECT_EQ(unknownFields(newer), std::string("\x08\x01\x12\x02\x61\x62", 6));
    EXPECT_EQ(encodedHex(newer), vectorHex("08 01 12 02 61 62"));

    const auto envelope = makeSystemStatusRequestEnvelope();
    // E2 2B is 98 + 43 * 128 = 5602, which is field 700 with wire type 2. The length is 00,
    // because an empty request still has to mark which body is set; no envelope id is filled in.
    EXPECT_EQ(encodedHex(envelope), vectorHex("E2 2B 00"));
}

TEST(StatusMessages, SectionPresence) {
    // Const, so battery() can only be the reading accessor. It returns a default battery and
    // leaves the section absent, which the repeated has_battery check confirms.
    const VLSystemStatus absent;
    EXPECT_FALSE(absent.has_battery());
    EXPECT_EQ(absent.battery(), VLBatteryStatus{});
    EXPECT_FALSE(absent.has_battery()) << "reading does not make it present";
    EXPECT_EQ(encodedHex(absent), "");

    VLSystemStatus present;
    present.mutable_battery();
    EXPECT_EQ(encodedHex(present), "0a00");
    // An empty section differs from a missing one, so equality cannot be judged by field values
    // alone. Clearing the section makes the two equal again.
    EXPECT_NE(absent, present);
    present.clear_battery();
    EXPECT_EQ(absent, present);

    VLSystemStatus wifiOnly;
    wifiOnly.mutable_wifi();
    wifiOnly.mutable_cellular();
    EXPECT_TRUE(wifiOnly.has_wifi());
    EXPECT_TRUE(wifiOnly.has_cellular());
    EXPECT_EQ(encodedHex(wifiOnly), vectorHex("12 00 1A 00"));
}

// The first battery section gives level 50 and CHARGING, the second only level 60. The later level
// wins, while the state survives because the second section does not mention it.
TEST(StatusMessages, RepeatedSectionMergesFieldByField) {
    const auto merged = decodedOrFail<VLSystemStatus>("0A 04 08 32 10 01 0A 02 08 3C");
    EXPECT_EQ(merged.battery().level_percent(), 60u);
    EXPECT_EQ(merged.battery().state(), VLBatteryStatus::CHARGING);
}

TEST(StatusMessages, MergingIntoAReadingFailsAsAWhole) {
    auto status = decodedOrFail<VLSystemStatus>("0A 04 08 32 10 01");
    // The extra bytes hold level 60 and, in field 10, an uptime of 5. State was read earlier and
    // must stay as it was.
    ASSERT_TRUE(mergeMessage(status, hexBytes("0A 02 08 3C 50 05")).has_value());
    EXPECT_EQ(status.battery().level_percent(), 60u);
    EXPECT_EQ(status.battery().state(), VLBatteryStatus::CHARGING);
    EXPECT_EQ(status.uptime_ms(), 5u);

    const auto before = status;
    // The Bluetooth state arrives before the bad ssid; none of it may stick.
    const auto failed = mergeMessage(status, hexBytes("20 02 12 03 12 01 FF"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().reason(), "the bytes are not a valid VLSystemStatus");
    EXPECT_EQ(status, before);
    // A varint cut off after its continuation byte is a different kind of failure from bad text,
    // and must also leave the status untouched.
    EXPECT_FALSE(mergeMessage(status, hexBytes("08 80")).has_value());
    EXPECT_EQ(status, before);
}

// A state number without a name is held as it came and written back, so code that switches over
// the named states must expect values outside them.
TEST(StatusMessages, UnlistedStateIsKept) {
    const auto battery = decodedOrFail<VLBatteryStatus>("10 07");
    EXPECT_EQ(rawValue(battery.state()), 7);
    for (const auto state : allCases<VLBatteryStatus::State>())
        EXPECT_NE(battery.state(), state);
    EXPECT_EQ(encodedHex(battery), "1007");
}

TEST(StatusMessages, ThirtyTwoBitFieldsTakeTheLowBitsOfALongerVarint) {
    // The varint is 5 + 16 * 2 to the 28th, which is 2 to the 32nd plus 5. Keeping the low 32 bits
    // leaves 5, and decoding does not fail.
    EXPECT_EQ(decodedOrFail<VLBatteryStatus>("08 85 80 80 80 10").level_percent(), 5u);
}

TEST(StatusMessages, KnownFieldWithAnotherWireTypeIsRetainedAndWrittenAfterKnownFields) {
    // 0A is field 1 as a length-delimited value, but the level is a varint. The three bytes are
    // therefore kept as unknown, the level stays 0, and re-encoding puts them after the state
    // although they arrived first.
    const auto battery = decodedOrFail<VLBatteryStatus>("0A 01 41 10 01");
    EXPECT_EQ(battery.level_percent(), 0u);
    EXPECT_EQ(battery.state(), VLBatteryStatus::CHARGING);
    EXPECT_EQ(encodedHex(battery), vectorHex("10 01 0A 01 41"));
}

TEST(StatusMessages, SsidNotUtf8FailsTheStatusAndItsEnvelope) {
    EXPECT_FALSE(decodeMessage<VLSystemStatus>(hexBytes("12 03 12 01 FF")).has_value());
    // The envelope carries the same bad status as field 701 (EA 2B). Bad text two messages down
    // still fails the outermost decode.
    EXPECT_FALSE(decodeEnvelope(hexBytes("EA 2B 05 12 03 12 01 FF")).has_value());
}

TEST(StatusMessages, EnumCasesInNumberOrder) {
    const auto generations = allCases<VLCellularStatus::Generation>();
    ASSERT_EQ(generations.size(), 5u);
    EXPECT_EQ(generations[1], VLCellularStatus::GENERATION_2G);
    EXPECT_EQ(protoValueName(VLCellularStatus::GENERATION_2G), "GENERATION_2G");
    EXPECT_EQ(allCases<VLBatteryStatus::PowerSource>().back(), VLBatteryStatus::DOCK);
    EXPECT_EQ(allCases<VLSystemStatus::Bluetooth>().back(), VLSystemStatus::ABSENT);
    EXPECT_EQ(allCases<VLSystemStatus::CpuMeasure>().back(), VLSystemStatus::CLOCK_SPEED);
}

TEST(StatusMessages, ReadingIsTakenOnlyFromASystemStatusAnswer) {
    VLEnvelope answer;
    *answer.mutable_system_status()->mutable_battery() = chargingBattery();
    const auto reading = systemStatusFromAnswer(answer);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->battery(), chargingBattery());

    // An error reply and an envelope with no body both give nothing, so a caller cannot mistake
    // them for a status whose sections happen to be empty.
    VLEnvelope error;
    error.mutable_error()->set_code(v1::UNAVAILABLE);
    EXPECT_EQ(systemStatusFromAnswer(error), std::nullopt);
    EXPECT_EQ(systemStatusFromAnswer(VLEnvelope{}), std::nullopt);
}

} // namespace
} // namespace velmora
