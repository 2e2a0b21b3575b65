// The glyph atlas of the terminal view at a 9 x 18 cell and device pixel ratio 2: creating and
// seeding an atlas (printable ASCII and the five underline tiles, painted), looking up a glyph
// that is already there, and rasterising a 160 x 48 screen of CJK glyphs that are all new.
// Goals: seeding under 5 ms, a lookup under 50 ns, the CJK screen under 20 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "client/termview/atlas.h"

namespace {

using client::termview::Atlas;
using client::termview::AtlasConfig;
using client::termview::GlyphMetrics;

constexpr int kColumns = 160;
constexpr int kRows = 48;

AtlasConfig benchConfig() {
  AtlasConfig config;
  config.fontSize = 14;
  config.cellMetrics = GlyphMetrics{.cellWidth = 9,
                                    .cellHeight = 18,
                                    .baseline = 14,
                                    .underlinePosition = 16,
                                    .underlineThickness = 1};
  config.devicePixelRatio = 2;
  return config;
}

void BM_SeedAtlas(benchmark::State& state) {
  const AtlasConfig config = benchConfig();
  Atlas warm(config); // fonts found and loaded once, as in a running client
  for (auto _ : state) {
    Atlas atlas(config);
    benchmark::DoNotOptimize(atlas.textImage().constBits());
  }
  state.SetLabel("ASCII + 5 underline tiles, painted");
}
BENCHMARK(BM_SeedAtlas)->Unit(benchmark::kMillisecond);

void BM_LookupPresent(benchmark::State& state) {
  const auto codepoint = static_cast<char32_t>(state.range(0));
  Atlas atlas(benchConfig());
  (void)atlas.addCodepoint(codepoint);
  atlas.ensureImage();
  for (auto _ : state) {
    auto entry = atlas.addCodepoint(codepoint);
    benchmark::DoNotOptimize(entry);
  }
}
// Plain ASCII (the fixed slots), a CJK glyph (sprite check, then the codepoint map) and a
// box-drawing sprite.
BENCHMARK(BM_LookupPresent)->Arg('A')->Arg(0x4E2D)->Arg(0x2500);

// One screen of new wide CJK glyphs: looked up (laid out and packed) and, with range(0) set,
// painted into the lane. range(1) set: into an atlas that already holds another such screen,
// as in a running view, so that its texture has grown already.
void BM_CjkScreen(benchmark::State& state) {
  const AtlasConfig config = benchConfig();
  const bool paint = state.range(0) != 0;
  const bool warm = state.range(1) != 0;
  const int glyphs = kColumns / 2 * kRows; // wide glyphs, two cells each
  char32_t next = 0x4E00;
  auto screen = [&](Atlas& atlas) {
    if (next + glyphs > 0x9FFF) {
      next = 0x4E00;
    }
    for (int i = 0; i < glyphs; ++i) {
      auto entry = atlas.addCodepoint(next++, false, false, 2);
      benchmark::DoNotOptimize(entry);
    }
  };
  Atlas first(config); // fonts found and loaded once, as in a running client
  for (auto _ : state) {
    state.PauseTiming();
    auto atlas = std::make_unique<Atlas>(config);
    if (warm) {
      screen(*atlas);
      atlas->ensureImage();
    }
    state.ResumeTiming();
    screen(*atlas);
    if (paint) {
      atlas->ensureImage();
    }
    state.PauseTiming();
    atlas.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * glyphs);
  state.SetLabel("3840 new wide glyphs, 160 x 48 cells");
}
// Cold: five screens in a row, each of glyphs the font has not rendered before in this process
// (the code points run on from screen to screen); left to choose its own count, the benchmark
// would start again at the first code point and time glyphs the font engine already holds.
BENCHMARK(BM_CjkScreen)
    ->ArgNames({"painted", "warm"})
    ->Args({1, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CjkScreen)
    ->ArgNames({"painted", "warm"})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
