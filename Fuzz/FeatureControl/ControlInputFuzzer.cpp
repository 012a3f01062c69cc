// Random bytes as what remote control reads from outside. The first byte chooses the reader, the rest
// is its input: a shortcut document (either map; a decoded map writes out and reads back equal), text
// typed on the desktop (every chunk is 1 to 200 bytes of well-formed UTF-8 and encodes as a text
// event), or a key character (its code and its translation never fail).

#include "FeatureControl/InputTranslator.h"
#include "VelmoraProtocol/InputBatchCodec.h"

#include <string_view>

namespace {

bool wellFormedUTF8(std::string_view text) {
    const auto decoded = velmora::InputBatchCodec::decode([&] {
        velmora::Bytes batch{1, 7, 0, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(text.size())};
        batch.insert(batch.end(), text.begin(), text.end());
        return batch;
    }());
    // The phone's reader replaces ill-formed sequences; well-formed text comes back unchanged.
    return decoded && std::get<velmora::InputEvent::Text>((*decoded)[0].value).text == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        const auto map = velmora::PCShortcutMap::decodeJSON(input);
        if (map && velmora::PCShortcutMap::decodeJSON(map->encodeJSON()) != *map) __builtin_trap();
        break;
    }
    case 1: {
        const auto map = velmora::ShortcutMap::decodeJSON(input);
        if (map && velmora::ShortcutMap::decodeJSON(map->encodeJSON()) != *map) __builtin_trap();
        break;
    }
    case 2: {
        velmora::InputTranslator translator;
        for (const auto& draft : translator.insertText(input)) {
            const auto& text = std::get<velmora::InputDraft::Text>(draft.value).text;
            if (text.empty() || text.size() > velmora::InputBatchCodec::maxTextBytes || !wellFormedUTF8(text))
                __builtin_trap();
        }
        break;
    }
    default: {
        const auto key = velmora::PCKey::letter(std::string(input));
        if (velmora::PCShortcutMap::code(key) > 127) __builtin_trap();
        velmora::InputTranslator translator;
        for (const std::uint16_t modifiers : {0, 2, 3, 8})
            translator.keyDown(key, velmora::KeyModifiers{modifiers});
        velmora::PCShortcutMap map;
        map.setOnly(velmora::GlobalAction::home, key, velmora::KeyModifiers::control);
        break;
    }
    }
    return 0;
}
