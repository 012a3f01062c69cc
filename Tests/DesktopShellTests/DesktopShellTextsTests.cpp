// The state texts, error texts and JSON that hosts parse: word tables and exact JSON, key order and
// number forms included.

#include "VelmoraDesktop/DesktopShell.h"
#include "VelmoraProtocol/FilesError.h"
#include "VelmoraTransport/RPCError.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora {
namespace {

// Fixes the exact texts that the shell's static functions produce from plain values: words for
// states, reasons for errors, and the JSON of the connection and of the system status. No shell or
// client is involved; a test builds a value, converts it and checks the result. Where whole
// strings are compared, key order, spacing and number forms count as much as the values do. Where
// a single value matters, the status is parsed back and only that key is read.
PhoneInfo phoneInfo(std::string name, std::string address, std::optional<VLLinkKind> link,
                    std::string osVersion = "14") {
    PhoneInfo info;
    info.name = std::move(name);
    info.model = "Pixel 8";
    info.osVersion = std::move(osVersion);
    info.address = std::move(address);
    info.link = link;
    return info;
}

// Only the connected state carries more than its word. The retry delay, the name in
// update-required and the holder in busy are dropped. The name follows one blank and is kept as it
// is, double blanks included, so a reader must take everything after that blank; an empty name
// leaves "connected " with the blank at its end.
TEST(DesktopShellTexts, DescribeGivesOneWordPerStateAndTheNameWhenConnected) {
    struct Case {
        ConnectionState state;
        std::string text;
    };
    const Case cases[] = {
        {ConnectionState::connected(phoneInfo("Pixel", "10.0.0.2:47390", std::nullopt)), "connected Pixel"},
        {ConnectionState::connected(phoneInfo("My  Phone 2", "10.0.0.2:47390", std::nullopt)),
         "connected My  Phone 2"},
        {ConnectionState::connected(phoneInfo("", "usb", std::nullopt)), "connected "},
        {ConnectionState::waitingToRetry(2500), "waiting"},
        {ConnectionState::attention(Attention::updateRequired("Pixel")), "update-required"},
        {ConnectionState::attention(Attention::busy("Office PC")), "busy"},
        {ConnectionState::attention(Attention::revoked()), "revoked"},
        {ConnectionState::attention(Attention::switchedAway()), "switched-away"},
        {ConnectionState::idle(), "idle"},
        {ConnectionState::connecting(), "connecting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopShell::describe(c.state), c.text);
}

TEST(DesktopShellTexts, ReasonIsThePairingCaseOrTheErrorTypeName) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::rejected)), "rejected"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::badPhoneProof)), "badPhoneProof"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::declinedOnPhone)), "declinedOnPhone"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::declinedOnMac)), "declinedOnMac"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::commitmentMismatch)),
         "commitmentMismatch"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::phoneFull)), "phoneFull"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::timedOut)), "timedOut"},
        {std::make_exception_ptr(MacPairingError(MacPairingFailure::protocolError)), "protocolError"},
        // Other errors by the unqualified name of their type, never their case or detail.
        {std::make_exception_ptr(TransportError::timedOut()), "TransportError"},
        {std::make_exception_ptr(TransportError::connectFailed("refused by 10.0.0.2")), "TransportError"},
        {std::make_exception_ptr(RPCError(v1::BUSY, "held", "Office PC")), "RPCError"},
        {std::make_exception_ptr(std::runtime_error("detail")), "runtime_error"},
        {std::exception_ptr(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopShell::reason(c.error), c.text);
    // The overload that takes the bare case must give the same word as the exception that carries
    // it.
    EXPECT_EQ(DesktopShell::reason(MacPairingFailure::declinedOnPhone), "declinedOnPhone");
}

namespace nested {
// The full name of InnerError runs through several namespaces and the enclosing Holder, and reason
// has to keep the last part only.
struct Holder {
    struct InnerError : std::exception {};
};
// Used with std::string, whose own name contains "::". Cutting at the last "::" before the
// template arguments are removed would leave a piece of the argument instead of "TemplatedError".
template <class T>
struct TemplatedError : std::exception {};
} // namespace nested

TEST(DesktopShellTexts, ReasonDropsEnclosingTypesAndTemplateArguments) {
    EXPECT_EQ(DesktopShell::reason(std::make_exception_ptr(nested::Holder::InnerError())), "InnerError");
    EXPECT_EQ(DesktopShell::reason(std::make_exception_ptr(nested::TemplatedError<std::string>())),
              "TemplatedError");
    // Any type can be thrown, not just those derived from std::exception, so the name must not
    // depend on what() or on that base class.
    EXPECT_EQ(DesktopShell::reason(std::make_exception_ptr(42)), "int");
}

TEST(DesktopShellTexts, ConnectionJSONHasAllFiveKeysInOrder) {
    struct Case {
        std::string name;
        ConnectionState state;
        std::string phone;
        std::optional<std::string> customAddress;
        std::string json;
    };
    // Only the value 2 makes a link "usb". For any other kind, and for none, the phone's address
    // decides between "tailscale" and "wifi", which is why the unrecognised kind 7 comes out as
    // "wifi".
    const auto wifi = VLLinkKind(1);
    const auto usb = VLLinkKind(2);
    const Case cases[] = {
        {"idle, nothing paired", ConnectionState::idle(), "", std::nullopt,
         R"({"address":"","android":"","link":"","phone":"","state":"idle"})"},
        {"connecting with a custom address", ConnectionState::connecting(), "Pixel", "192.168.1.20",
         R"({"address":"192.168.1.20","android":"","link":"","phone":"Pixel","state":"connecting"})"},
        {"attention", ConnectionState::attention(Attention::busy("Office")), "Pixel", std::nullopt,
         R"({"address":"","android":"","link":"","phone":"Pixel","state":"busy"})"},
        {"waiting", ConnectionState::waitingToRetry(1000), "Pixel", std::nullopt,
         R"({"address":"","android":"","link":"","phone":"Pixel","state":"waiting"})"},
        {"connected over wi-fi, name with blanks",
         ConnectionState::connected(phoneInfo("My Phone", "192.168.1.20:47390", wifi)), "My Phone",
         std::nullopt,
         R"({"address":"","android":"14","link":"wifi","phone":"My Phone","state":"connected"})"},
        {"tailscale address over wi-fi",
         ConnectionState::connected(phoneInfo("P", "100.101.102.103:47390", wifi)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"tailscale","phone":"P","state":"connected"})"},
        {"the same address over usb",
         ConnectionState::connected(phoneInfo("P", "100.101.102.103:47390", usb)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"usb","phone":"P","state":"connected"})"},
        {"no link kind counts as not usb",
         ConnectionState::connected(phoneInfo("P", "10.0.0.2:1", std::nullopt)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"wifi","phone":"P","state":"connected"})"},
        {"unrecognised link kind", ConnectionState::connected(phoneInfo("P", "10.0.0.2:1", VLLinkKind(7))),
         "P", std::nullopt, R"({"address":"","android":"14","link":"wifi","phone":"P","state":"connected"})"},
        {"bracketed tailscale IPv6",
         ConnectionState::connected(phoneInfo("P", "[fd7a:115c:a1e0::5]:47390", wifi)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"tailscale","phone":"P","state":"connected"})"},
        {"a ts.net name", ConnectionState::connected(phoneInfo("P", "pixel.tail1234.ts.net:47390", wifi)),
         "P", std::nullopt,
         R"({"address":"","android":"14","link":"tailscale","phone":"P","state":"connected"})"},
        {"unparsable address classified by its whole text",
         ConnectionState::connected(phoneInfo("P", "bonjour:Pixel 8", wifi)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"wifi","phone":"P","state":"connected"})"},
        {"just outside the tailscale range",
         ConnectionState::connected(phoneInfo("P", "100.128.0.1:47390", wifi)), "P", std::nullopt,
         R"({"address":"","android":"14","link":"wifi","phone":"P","state":"connected"})"},
        {"texts escaped as JSON, UTF-8 and slashes as they are",
         ConnectionState::connected(phoneInfo("Ph\"o\\ne", "10.0.0.2:1", wifi, "14/β")), "Ph\"o\\ne\n", "a/b",
         R"({"address":"a/b","android":"14/β","link":"wifi","phone":"Ph\"o\\ne\n","state":"connected"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopShell::connectionJSON(c.state, c.phone, c.customAddress), c.json) << c.name;
}

// Fills every group with values that are mostly unlike each other, so that two keys swapped in the
// JSON would show. The equality test also uses it, calling it twice for two separate but equal
// messages.
VLSystemStatus fullStatus() {
    VLSystemStatus s;
    auto* battery = s.mutable_battery();
    battery->set_level_percent(87);
    battery->set_state(v1::BatteryStatus::CHARGING);
    battery->set_power_source(v1::BatteryStatus::USB);
    // Tenths of a degree: 315 is written as 31.5.
    battery->set_temperature_decicelsius(315);
    auto* wifi = s.mutable_wifi();
    wifi->set_connected(true);
    // The slash checks that the JSON leaves it alone and does not write it as "\/".
    wifi->set_ssid("Home/5G");
    wifi->set_rssi_dbm(-61);
    wifi->set_signal_level(3);
    // The JSON does not hold the frequency itself but a band derived from it: 5180 lies between
    // 3000 and 5924, so it is "5 GHz".
    wifi->set_frequency_mhz(5180);
    wifi->set_link_speed_mbps(866);
    auto* cellular = s.mutable_cellular();
    cellular->set_sim_ready(true);
    cellular->set_operator_name("Telco");
    cellular->set_generation(v1::CellularStatus::GENERATION_5G);
    cellular->set_signal_level(2);
    cellular->set_signal_dbm(-95);
    s.set_bluetooth(v1::SystemStatus::ON);
    // Both memory figures are chosen so that the total exceeds 4294967295; a total squeezed into
    // 32 bits would come out wrong.
    s.set_ram_total_bytes(8'000'000'000ULL);
    s.set_ram_available_bytes(3'500'000'000ULL);
    s.set_cpu_measure(v1::SystemStatus::UTILIZATION);
    s.set_cpu_permille(125);
    s.set_cpu_cores(8);
    s.set_uptime_ms(123'456'789ULL);
    return s;
}

// Keys are sorted by name at the top and again inside each group, whatever the order in which the
// fields were set. The string is compared whole, so a new key, a blank or a changed order breaks
// it, as it would for a host that relies on the exact text.
TEST(DesktopShellTexts, SystemStatusJSONWritesEveryGroupInKeyOrder) {
    EXPECT_EQ(
        DesktopShell::systemStatusJSON(SystemStatusAvailability::live(fullStatus())),
        R"({"availability":"live",)"
        R"("battery":{"level":87,"source":"usb","state":"charging","temperatureC":31.5},)"
        R"("bluetooth":"on",)"
        R"("cellular":{"bars":2,"dbm":-95,"generation":"5G","operator":"Telco","sim":true},)"
        R"("cpu":{"cores":8,"measure":"utilization","permille":125},)"
        R"("memory":{"availableBytes":3500000000,"totalBytes":8000000000},)"
        R"("uptimeMs":123456789,)"
        R"("wifi":{"band":"5 GHz","bars":3,"connected":true,"linkMbps":866,"rssiDbm":-61,"ssid":"Home/5G"}})");
}

// Without a reading there are no groups at all, not groups full of zeros. A host can thus tell
// "nothing known" from a reading whose values are zero.
TEST(DesktopShellTexts, SystemStatusWithoutAReadingHoldsOnlyTheAvailability) {
    EXPECT_EQ(DesktopShell::systemStatusJSON(SystemStatusAvailability::loading()),
              R"({"availability":"loading"})");
    EXPECT_EQ(DesktopShell::systemStatusJSON(SystemStatusAvailability::unsupported()),
              R"({"availability":"unsupported"})");
}

// Once there is a reading, even a stale one, each group is written in full although only the
// battery was set: numbers as 0, flags as false, words as empty strings. The exception is
// "temperatureC", which is left out when it is zero.
TEST(DesktopShellTexts, UnsetGroupsOfAStaleReadingAreWrittenWithZerosAndEmptyWords) {
    VLSystemStatus onlyBattery;
    onlyBattery.mutable_battery()->set_level_percent(50);
    EXPECT_EQ(DesktopShell::systemStatusJSON(SystemStatusAvailability::stale(onlyBattery)),
              R"({"availability":"stale",)"
              R"("battery":{"level":50,"source":"","state":""},)"
              R"("bluetooth":"",)"
              R"("cellular":{"bars":0,"dbm":0,"generation":"","operator":"","sim":false},)"
              R"("cpu":{"cores":0,"measure":"","permille":0},)"
              R"("memory":{"availableBytes":0,"totalBytes":0},)"
              R"("uptimeMs":0,)"
              R"("wifi":{"band":"","bars":0,"connected":false,"linkMbps":0,"rssiDbm":0,"ssid":""}})");
}

// Goes through the real text and parses it back, so a test can read one key without fixing the
// whole string. Text that is not valid JSON makes parse throw, which fails the test.
nlohmann::json statusField(const VLSystemStatus& status) {
    return nlohmann::json::parse(DesktopShell::systemStatusJSON(SystemStatusAvailability::live(status)));
}

TEST(DesktopShellTexts, TemperatureIsTenthsOfADegreeAndLeftOutAtZero) {
    struct Case {
        std::int32_t decicelsius;
        std::optional<std::string> written;
    };
    // A field that was never set also reads as 0, so zero is taken as "no temperature" and the key
    // is dropped. The rows keep one decimal even for whole degrees: -400 gives "-40.0" and not
    // "-40".
    const Case cases[] = {{0, std::nullopt}, {1, "0.1"}, {315, "31.5"}, {-5, "-0.5"}, {-400, "-40.0"}};
    for (const auto& c : cases) {
        VLSystemStatus s;
        s.mutable_battery()->set_temperature_decicelsius(c.decicelsius);
        const auto text = DesktopShell::systemStatusJSON(SystemStatusAvailability::live(s));
        if (!c.written) {
            EXPECT_EQ(text.find("temperatureC"), std::string::npos) << c.decicelsius;
        } else {
            // The text is searched, not parsed, because parsing would lose the difference between
            // -40.0 and -40. The closing brace ends the number, so "0.1" cannot match the start of
            // a longer one such as 0.15; it works because this key is the last of its group.
            EXPECT_NE(text.find("\"temperatureC\":" + *c.written + "}"), std::string::npos) << text;
        }
    }
}

TEST(DesktopShellTexts, WifiBandAndBarsFollowTheirThresholds) {
    struct Case {
        std::uint32_t frequency;
        std::string band;
    };
    // Each limit is tested on both sides. A frequency of 0 means no band, 1 to 2999 gives "2.4
    // GHz", 3000 to 5924 gives "5 GHz", and 5925 or more gives "6 GHz".
    const Case bands[] = {{0, ""},         {1, "2.4 GHz"},  {2412, "2.4 GHz"}, {2999, "2.4 GHz"},
                          {3000, "5 GHz"}, {5924, "5 GHz"}, {5925, "6 GHz"},   {7115, "6 GHz"}};
    for (const auto& c : bands) {
        VLSystemStatus s;
        s.mutable_wifi()->set_frequency_mhz(c.frequency);
        EXPECT_EQ(statusField(s)["wifi"]["band"], c.band) << c.frequency;
    }
    struct Bars {
        std::uint32_t level;
        std::uint32_t bars;
    };
    // Bars stop at 4, so levels 5 and 7 both give 4. The largest 32-bit value is included because
    // it would turn into -1 if it were read as signed before the limit is applied, and then slip
    // under it.
    for (const Bars& c : {Bars{0, 0}, Bars{4, 4}, Bars{5, 4}, Bars{7, 4}, Bars{0xFFFFFFFF, 4}}) {
        VLSystemStatus s;
        s.mutable_wifi()->set_signal_level(c.level);
        s.mutable_cellular()->set_signal_level(c.level);
        const auto json = statusField(s);
        EXPECT_EQ(json["wifi"]["bars"], c.bars) << c.level;
        EXPECT_EQ(json["cellular"]["bars"], c.bars) << c.level;
    }
}

TEST(DesktopShellTexts, EnumerationWordsAndUnknownValuesGiveEmptyWords) {
    struct Case {
        std::string group; // "" for a top-level key
        std::string key;
        // Takes a plain int so that one table can drive setters of different enumeration types;
        // each lambda casts to its own.
        std::function<void(VLSystemStatus&, int)> set;
        std::vector<std::pair<int, std::string>> words;
    };
    // Every list ends with a number that has no name, as a phone with a newer protocol could send.
    // Such a value gives an empty word, the same as the unspecified 0, and must neither throw nor
    // print the number.
    const Case cases[] = {
        {"battery",
         "state",
         [](VLSystemStatus& s, int v) { s.mutable_battery()->set_state(VLBatteryStatus::State(v)); },
         {{0, ""}, {1, "charging"}, {2, "discharging"}, {3, "full"}, {4, "not_charging"}, {5, ""}, {-1, ""}}},
        {"battery",
         "source",
         [](VLSystemStatus& s, int v) {
             s.mutable_battery()->set_power_source(VLBatteryStatus::PowerSource(v));
         },
         {{0, ""}, {1, "ac"}, {2, "usb"}, {3, "wireless"}, {4, "dock"}, {99, ""}}},
        {"cellular",
         "generation",
         [](VLSystemStatus& s, int v) {
             s.mutable_cellular()->set_generation(VLCellularStatus::Generation(v));
         },
         {{0, ""}, {1, "2G"}, {2, "3G"}, {3, "4G"}, {4, "5G"}, {5, ""}}},
        {"",
         "bluetooth",
         [](VLSystemStatus& s, int v) { s.set_bluetooth(VLSystemStatus::Bluetooth(v)); },
         {{0, ""}, {1, "off"}, {2, "on"}, {3, "absent"}, {4, ""}}},
        {"cpu",
         "measure",
         [](VLSystemStatus& s, int v) { s.set_cpu_measure(VLSystemStatus::CpuMeasure(v)); },
         {{0, ""}, {1, "utilization"}, {2, "clock_speed"}, {3, ""}}},
    };
    for (const auto& c : cases) {
        for (const auto& [value, word] : c.words) {
            // A new message for each value, so nothing set for the previous word can answer for
            // this one.
            VLSystemStatus s;
            c.set(s, value);
            const auto json = statusField(s);
            // A reference into `json`, which outlives it. The const operator[] needs the key to
            // exist, and that holds because every group is written even when only one field is
            // set.
            const auto& field = c.group.empty() ? json[c.key] : json[c.group][c.key];
            EXPECT_EQ(field, word) << c.group << "." << c.key << " " << value;
        }
    }
}

TEST(DesktopShellTexts, ValuesPassThroughUnchangedAtTheirLimits) {
    VLSystemStatus s;
    s.mutable_battery()->set_level_percent(4'000'000'000U);
    // Written as a subtraction because 2147483648 alone does not fit an int, and the minus sign is
    // applied only after the literal has its type.
    s.mutable_wifi()->set_rssi_dbm(-2'147'483'647 - 1);
    s.mutable_wifi()->set_link_speed_mbps(4'294'967'295U);
    s.mutable_cellular()->set_signal_dbm(2'147'483'647);
    // The largest 64-bit value. A double holds integers exactly only up to 2^53, so a detour
    // through floating point would lose digits here, as would a signed 64-bit type.
    s.set_ram_total_bytes(18'446'744'073'709'551'615ULL);
    s.set_uptime_ms(18'446'744'073'709'551'615ULL);
    // More than 1000 permille is passed on as received. Unlike the signal bars, this value has no
    // upper limit applied.
    s.set_cpu_permille(5000);
    const auto text = DesktopShell::systemStatusJSON(SystemStatusAvailability::live(s));
    for (const char* part :
         {"\"level\":4000000000", "\"rssiDbm\":-2147483648", "\"linkMbps\":4294967295", "\"dbm\":2147483647",
          "\"totalBytes\":18446744073709551615", "\"uptimeMs\":18446744073709551615", "\"permille\":5000"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

// One bad byte from a phone must not cost the host the whole status, yet nlohmann's dump throws on
// ill-formed UTF-8 unless told to replace it. The byte C3 opens a two-byte sequence that never
// comes and FF is never valid, so each becomes one U+FFFD, the bytes EF BF BD, while "Caf" and "!"
// around them survive.
TEST(DesktopShellTexts, IllFormedUTF8FromThePhoneIsReplacedNotTheWholeText) {
    VLSystemStatus s;
    s.mutable_wifi()->set_ssid(std::string("Caf\xC3", 4) + "\xFF!");
    const auto text = DesktopShell::systemStatusJSON(SystemStatusAvailability::live(s));
    EXPECT_NE(text.find("\"ssid\":\"Caf\xEF\xBF\xBD\xEF\xBF\xBD!\""), std::string::npos) << text;
}

// The keys are given out of order at both levels and come out sorted at both, without blanks. A
// null value keeps its key, and the slashes are not escaped.
TEST(DesktopShellTexts, EncodeWritesAnyRecordCompactAndSorted) {
    const nlohmann::json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"path", "/tmp/x"}};
    EXPECT_EQ(DesktopShell::encode(value), R"({"alpha":{"a":null,"b":true},"path":"/tmp/x","zeta":1})");
}

TEST(DesktopShellTexts, AvailabilityEqualityComparesCaseAndEveryStatusField) {
    const auto a = fullStatus();
    auto b = fullStatus();
    EXPECT_EQ(SystemStatusAvailability::live(a), SystemStatusAvailability::live(b));
    // The two readings are equal, so only the case, live against stale, makes them differ.
    EXPECT_NE(SystemStatusAvailability::live(a), SystemStatusAvailability::stale(b));
    EXPECT_EQ(SystemStatusAvailability::loading(), SystemStatusAvailability::loading());
    EXPECT_NE(SystemStatusAvailability::loading(), SystemStatusAvailability::unsupported());
    // A single field deep inside one group is enough to make two readings unequal, so comparing
    // the top-level fields alone would not do.
    b.mutable_cellular()->set_operator_name("Other");
    EXPECT_NE(SystemStatusAvailability::live(a), SystemStatusAvailability::live(b));
    // An unset group equals one set to all zeros.
    VLSystemStatus unset;
    VLSystemStatus zeros;
    // Calling the mutable accessor marks the group as present without setting anything in it. Its
    // serialised form would then differ from that of the untouched message, so equality has to go
    // by the field values and not by presence or bytes.
    zeros.mutable_wifi();
    EXPECT_EQ(SystemStatusAvailability::stale(unset), SystemStatusAvailability::stale(zeros));
}

} // namespace
} // namespace velmora
