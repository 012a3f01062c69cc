// What the desktop keeps of a notification the phone sends: its texts, labels, messages and actions
// cut to the limits (boundedCopy), each text at a character boundary (cutText). Nothing crashes; a
// payload whose key passes its limit is refused; anything else comes out within every limit, and
// cutting it again changes nothing. A cut text is a prefix of the text within the limit, ends at a
// character boundary, and is well-formed UTF-8 whenever the text was.
//
// Input: four bytes of limits (texts: b0 % 64, labels: b1 % 32, messages: b2 & 7, actions:
// b2 >> 4 & 7, keys: b3 % 64), then the payload's wire bytes, also cut as one text.

#include "FeatureNotifications/NotificationLimits.h"
#include "VelmoraProtocol/WireMessage.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace velmora;

namespace {

// Well-formed UTF-8 as far as character boundaries go: each lead byte followed by as many
// continuation bytes as it announces.
bool wellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

void checkCut(std::string_view text, std::size_t maxBytes) {
    const auto cut = cutText(text, maxBytes);
    if (text.size() <= maxBytes) {
        if (cut != text) std::abort();
        return;
    }
    if (cut.size() > maxBytes || text.substr(0, cut.size()) != cut) std::abort();
    // The first byte dropped starts a character (or the whole text was one unfinished character).
    if (!cut.empty() && (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80) std::abort();
    if (wellFormed(text) && !wellFormed(cut)) std::abort();
    if (cutText(cut, maxBytes) != cut) std::abort();
}

void checkWithin(const VLNotificationPayload& p, const NotificationLimits& limits) {
    auto text = [&](const std::string& s) {
        if (s.size() > limits.maxTextBytes) std::abort();
    };
    auto label = [&](const std::string& s) {
        if (s.size() > limits.maxLabelBytes) std::abort();
    };
    if (p.key().size() > limits.maxKeyBytes) std::abort();
    label(p.package());
    label(p.app_label());
    label(p.shortcut_id());
    text(p.title());
    text(p.text());
    text(p.big_text());
    text(p.conversation_title());
    if (static_cast<std::size_t>(p.messages_size()) > limits.maxMessages) std::abort();
    for (const auto& m : p.messages()) {
        label(m.sender());
        text(m.text());
    }
    if (static_cast<std::size_t>(p.actions_size()) > limits.maxActions) std::abort();
    for (const auto& a : p.actions()) {
        label(a.title());
        label(a.remote_input().label());
        if (a.remote_input().choices_size() != 0) std::abort();
    }
    if (!p.sub_text().empty() || !p.category().empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The runtime refuses a string field of ill-formed UTF-8 and logs a line for each; refusing is
    // what is wanted, the lines only slow the run.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    NotificationLimits limits;
    limits.maxTextBytes = data[0] % 64;
    limits.maxLabelBytes = data[1] % 32;
    limits.maxMessages = data[2] & 7;
    limits.maxActions = (data[2] >> 4) & 7;
    limits.maxKeyBytes = data[3] % 64;
    const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    checkCut(rest, limits.maxTextBytes);
    checkCut(rest, limits.maxLabelBytes);

    // Decoded as the desktop decodes what the phone sends: no length the bytes announce is trusted
    // beyond them (the runtime alone would reserve up to 50 MB for one announced string).
    auto decoded = decodeMessage<VLNotificationPayload>(
        ByteView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    if (!decoded) return 0;
    const VLNotificationPayload& payload = *decoded;
    PayloadCut cut;
    const auto copy = boundedCopy(payload, limits, cut);
    if (cut.refused) {
        if (payload.key().size() <= limits.maxKeyBytes) std::abort();
        return 0;
    }
    checkWithin(copy, limits);
    PayloadCut again;
    if (boundedCopy(copy, limits, again).SerializeAsString() != copy.SerializeAsString()) std::abort();
    if (again.cut || again.refused) std::abort();
    return 0;
}
