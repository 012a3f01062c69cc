// Translators on several threads at once share ICU's segmentation and case data; each thread works on
// its own iterator. Run under ThreadSanitizer by the test command.

#include "FeatureControl/InputTranslator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(TranslatorStress, TextAndKeysOnManyThreads) {
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "Gr\u00FC\u00DFe \u4F60\u597D \U0001F469\u200D\U0001F4BB e\u0301 \U0001F1EF\U0001F1F5 ";
    const auto expected = InputTranslator().insertText(text);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            InputTranslator translator;
            for (int i = 0; i < 200; ++i) {
                if (translator.insertText(text) != expected) ++mismatches;
                if (translator.keyDown(PCKey::letter("\u00DF"), KeyModifiers::control).size() != 0)
                    ++mismatches;
                if (PCShortcutMap::code(PCKey::letter("h")) != 72) ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace velmora
