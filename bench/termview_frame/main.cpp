// A terminal view's frame at 160 x 48 cells of 9 x 18 logical pixels: building the draw lists
// from the terminal and painting them into the render box's ARGB32-premultiplied picture, as the
// view item does (the scene graph's textures read that picture's pixels, no copy is made).
// Four cases, each at device pixel ratio 1 and 2: a full redraw of a screen of mixed text (ASCII
// words and operators, SGR colours, CJK, box drawing), a blink phase (every row built again, few
// changed), one changed row, and scrolling up through 10,000 lines of scrollback one line per
// frame. And a pane mirroring the largest grid another device can set, drawn at an eighth of the
// window's pixels, every cell changed each frame.
// Goals: full redraw under 2 ms, one row under 0.3 ms, a scroll step under 2 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/termview/link_patterns.h"
#include "client/termview/metrics.h"
#include "client/termview/render_box.h"

namespace {

using namespace client::termview;

constexpr int kColumns = 160;
constexpr int kRows = 48;

// Two themes of the same font, so that switching them changes every pixel's colour.
TerminalTheme benchTheme(bool second = false) {
  std::vector<QColor> base;
  for (int i = 0; i < 16; ++i) {
    base.push_back(QColor::fromHsv(i * 22 + (second ? 7 : 0), 160, 200));
  }
  return TerminalTheme(*ColorPalette::generated(base, QColor(0x1d, 0x1f, second ? 0x31 : 0x21),
                                                QColor(0xc5, 0xc8, second ? 0xb6 : 0xc6), false),
                       CursorTheme::sessionView(), 14);
}

CellMetrics benchMetrics() {
  return CellMetrics{.cellWidth = 9,
                     .cellHeight = 18,
                     .baseline = 14,
                     .underlinePosition = 16,
                     .underlineThickness = 1,
                     .strikethroughPosition = 9,
                     .strikethroughThickness = 1};
}

// One row of mixed content, exactly kColumns cells wide.
std::string mixedRow(int row) {
  std::string line;
  int cells = 0;
  auto put = [&](const std::string& text, int width) {
    line += text;
    cells += width;
  };
  int i = row;
  while (cells < kColumns - 12) {
    switch (i++ % 6) {
    case 0:
      put("\x1b[3" + std::to_string(i % 8) + "mfunction", 8);
      break;
    case 1:
      put("\x1b[0m -> ", 4);
      break;
    case 2:
      put("\x1b[1;38;2;200;120;40mvalue_" + std::to_string(i % 10), 7);
      break;
    case 3:
      put("\x1b[0m\xE4\xB8\xAD\xE6\x96\x87", 4); // two wide CJK characters
      break;
    case 4:
      put("\x1b[44m\xE2\x94\x80\xE2\x94\x82\xE2\x94\x8C\x1b[0m", 3); // box drawing
      break;
    case 5:
      put(" == != ", 7);
      break;
    }
  }
  line += "\x1b[0m" + std::string(static_cast<std::size_t>(kColumns - cells), 'x');
  return line;
}

std::string mixedScreen() {
  std::string screen = "\x1b[H";
  for (int row = 0; row < kRows; ++row) {
    screen += "\x1b[" + std::to_string(row + 1) + ";1H" + mixedRow(row);
  }
  return screen;
}

struct Frame {
  explicit Frame(double ratio, std::uint64_t scrollback = 0)
      : terminal(kColumns, kRows, 64u << 20), box({.terminal = &terminal,
                                                   .theme = benchTheme(),
                                                   .metrics = benchMetrics(),
                                                   .scroll = &scroll,
                                                   .cache = &cache}) {
    box.attach();
    for (std::uint64_t i = 0; i < scrollback; ++i) {
      terminal.write(mixedRow(static_cast<int>(i)) + "\r\n");
    }
    terminal.write(mixedScreen());
    box.layout(QSizeF(kColumns * 9, kRows * 18), ratio);
    paint(); // glyphs rasterised once, as in a running view
  }
  // As the view item does: the box brings its picture up to date.
  void paint() { benchmark::DoNotOptimize(box.renderFrame()); }

  vtbind::Terminal terminal;
  TerminalRenderCache cache;
  TerminalScrollState scroll;
  TerminalRenderBox box;
};

double ratioOf(const benchmark::State& state) {
  return static_cast<double>(state.range(0));
}

// Paints a frame after each `change`, counting the rows drawn.
template <class Change>
void paintEach(benchmark::State& state, Frame& frame, Change change, const char* label) {
  std::int64_t drawn = 0;
  for (auto _ : state) {
    change();
    frame.paint();
    drawn += frame.box.drawnRows();
  }
  state.counters["rows_drawn"] =
      benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kAvgIterations);
  state.SetLabel(label);
}

void BM_FullRedraw(benchmark::State& state) {
  Frame frame(ratioOf(state));
  const TerminalTheme themes[] = {benchTheme(), benchTheme(true)};
  int n = 0;
  // A theme of other colours rebuilds every row from the terminal's last read, and every pixel
  // changes.
  paintEach(
      state, frame, [&] { frame.box.setTheme(themes[++n % 2]); },
      "160 x 48 mixed, every row rebuilt and painted");
}
BENCHMARK(BM_FullRedraw)->ArgName("ratio")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_BlinkPhase(benchmark::State& state) {
  Frame frame(ratioOf(state));
  bool blink = true;
  // A blink phase change rebuilds every row; without blinking text only the cursor's changes.
  paintEach(
      state, frame, [&] { frame.box.setBlinkVisible(blink = !blink); },
      "160 x 48 mixed, every row rebuilt, the changed ones painted");
}
BENCHMARK(BM_BlinkPhase)->ArgName("ratio")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_OneRow(benchmark::State& state) {
  Frame frame(ratioOf(state));
  int n = 0;
  for (auto _ : state) {
    frame.terminal.write("\x1b[20;1H" + mixedRow(++n));
    frame.paint();
  }
  state.SetLabel("one row written, rebuilt and the frame painted");
}
BENCHMARK(BM_OneRow)->ArgName("ratio")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_ScrollLine(benchmark::State& state) {
  Frame frame(ratioOf(state), 10'000);
  const double cell = benchMetrics().cellHeight;
  std::int64_t drawn = 0;
  for (auto _ : state) {
    double next = frame.scroll.pixels() - cell;
    if (next < 0) {
      state.PauseTiming();
      frame.scroll.jumpTo(frame.scroll.maxExtent());
      frame.paint();
      state.ResumeTiming();
      next = frame.scroll.pixels() - cell;
    }
    frame.scroll.jumpTo(next);
    frame.box.onScroll();
    frame.paint();
    drawn += frame.box.drawnRows();
  }
  state.counters["rows_drawn"] =
      benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kAvgIterations);
  state.SetLabel("10,000 lines of scrollback, one line up per frame");
}
BENCHMARK(BM_ScrollLine)->ArgName("ratio")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A pane mirroring the largest grid another device can set (1024 x 512), shown at about 0.08 and
// so drawn at 0.125 of the window's pixels, the app's font (13 pixels, cells measured as the
// view measures them), while a program redraws every cell with another letter: each frame
// rebuilds and paints every row.
void BM_MirrorRedraw(benchmark::State& state) {
  constexpr int kMirrorColumns = 1024;
  constexpr int kMirrorRows = 512;
  constexpr double kMirrorRatio = 0.125;
  const CellMetrics metrics = measureCellMetrics(1.0, 13);
  vtbind::Terminal terminal(kMirrorColumns, kMirrorRows, 64u << 20);
  TerminalRenderCache cache;
  TerminalScrollState scroll;
  TerminalRenderBox box(
      {.terminal = &terminal,
       .theme = TerminalTheme(benchTheme().palette(), CursorTheme::sessionView(), 13),
       .metrics = metrics,
       .scroll = &scroll,
       .cache = &cache});
  box.attach();
  box.layout(QSizeF(kMirrorColumns * metrics.cellWidth, kMirrorRows * metrics.cellHeight),
             kMirrorRatio);
  std::vector<std::string> screens;
  for (char letter = 'a'; letter <= 'h'; ++letter) {
    const std::string line(kMirrorColumns, letter);
    std::string screen = "\x1b[H";
    for (int row = 0; row < kMirrorRows; ++row) {
      screen += line;
      if (row + 1 < kMirrorRows) {
        screen += "\r\n";
      }
    }
    screens.push_back(std::move(screen));
  }
  std::size_t n = 0;
  terminal.write(screens[n]);
  benchmark::DoNotOptimize(box.renderFrame());
  std::int64_t drawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    terminal.write(screens[++n % screens.size()]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(box.renderFrame());
    drawn += box.drawnRows();
  }
  state.counters["rows_drawn"] =
      benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kAvgIterations);
  state.SetLabel("1024 x 512 at ratio 0.125, every cell a new letter");
}
BENCHMARK(BM_MirrorRedraw)->Unit(benchmark::kMillisecond);

// The link pattern over one 8,192-code-unit line built to make its nested quantifiers and
// lookaheads backtrack: space-separated path segments that never end the way the dotted form
// wants, long runs of path characters without a dot, and URL characters after a scheme.
// Goal: every case under 5 ms.
void BM_LinkPatternWorstCase(benchmark::State& state) {
  const auto unit = [&]() -> QString {
    switch (state.range(0)) {
    case 0:
      return QStringLiteral("/a.b c");
    case 1:
      return QStringLiteral("a");
    case 2:
      return QStringLiteral("/a b");
    case 3:
      return QStringLiteral("~/a:");
    case 5:
      return QStringLiteral(" a.b");
    default:
      return QStringLiteral("https://a(b)");
    }
  }();
  QString line = state.range(0) == 1   ? QStringLiteral("/")
                 : state.range(0) == 5 ? QStringLiteral("/x.y")
                                       : QString();
  while (line.size() < 8192) {
    line += unit;
  }
  line.truncate(8192);
  const QRegularExpression& pattern = client::termview::TextLinkPatterns::link();
  for (auto _ : state) {
    int found = 0;
    auto it = pattern.globalMatch(line);
    while (it.hasNext()) {
      it.next();
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(("8192 code units of \"" + unit + "\"").toStdString());
}
BENCHMARK(BM_LinkPatternWorstCase)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
