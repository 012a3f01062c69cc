// The input translator's share of the time from a desktop event to its datagram: one event in, its
// drafts out.

#include "FeatureControl/InputTranslator.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using velmora::ControlGeometry;
using velmora::InputTranslator;

// A 1080 by 2400 picture fitted to a height of 500 is 225 wide; centred in a width of 1000 it
// spans 387.5 to 612.5.
InputTranslator portrait() {
    return InputTranslator(ControlGeometry{{1000, 500}, {1080, 2400}, true});
}

// The button goes down once, before the timed loop, and stays down, so each iteration times one
// move of a drag in progress.
void dragStep(benchmark::State& state) {
    auto translator = portrait();
    translator.mouseDown({500, 250}, velmora::PointerButton::primary);
    double x = 400;
    for (auto _ : state) {
        // Runs from 400 to 600.5 in half steps, then starts again at 400, so each move differs
        // from the one before.
        x = x > 600 ? 400 : x + 0.5;
        benchmark::DoNotOptimize(translator.mouseDragged({x, 250}));
    }
}
BENCHMARK(dragStep);

void wheelStep(benchmark::State& state) {
    auto translator = portrait();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            translator.scroll({500, 250}, 0, -1, false, velmora::Phase::none, velmora::Phase::none));
}
BENCHMARK(wheelStep);

// Key and modifiers are built before the loop, leaving only `keyDown` timed; no key-up comes
// between the presses.
void shortcutKey(benchmark::State& state) {
    auto translator = portrait();
    const auto key = velmora::PCKey::letter("h");
    const auto modifiers = velmora::KeyModifiers::control | velmora::KeyModifiers::shift;
    for (auto _ : state)
        benchmark::DoNotOptimize(translator.keyDown(key, modifiers));
}
BENCHMARK(shortcutKey);

void typedCharacter(benchmark::State& state) {
    auto translator = portrait();
    for (auto _ : state)
        benchmark::DoNotOptimize(translator.insertText("a"));
}
BENCHMARK(typedCharacter);

void pastedAsciiText(benchmark::State& state) {
    auto translator = portrait();
    const std::string text(450, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(translator.insertText(text));
    // Counts bytes, not calls, so the rate compares with `pastedMixedText` despite the different
    // lengths.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(pastedAsciiText);

void pastedMixedText(benchmark::State& state) {
    auto translator = portrait();
    std::string text;
    // Whole phrases are appended, so no UTF-8 sequence is cut: at 31 bytes each, fifteen make 465.
    while (text.size() < 450)
        text += "Gr\u00FC\u00DFe \u4F60\u597D \U0001F469\u200D\U0001F4BB e\u0301 ";
    for (auto _ : state)
        benchmark::DoNotOptimize(translator.insertText(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(pastedMixedText);

} // namespace
