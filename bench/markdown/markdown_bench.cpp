// The costs of showing agent messages: a streaming reply re-parsed and diffed on every publish,
// a code block streamed line by line into its pieces, a long message with many code blocks (and
// one of 1 MB of prose) turned into its first rows, and highlighting.
#include "client/chat/code_highlight.h"
#include "client/chat/lazy_rows.h"
#include "client/chat/markdown_blocks_model.h"

#include <QCoreApplication>

#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using client::chat::MarkdownBlocksModel;

// A reply of paragraphs, a list and code, about `bytes` long.
QString reply_text(qsizetype bytes, int code_blocks) {
  QString text;
  int n = 0;
  while (text.size() < bytes) {
    text += QStringLiteral("## Step %1\n\nThe session store keeps **one** entry per session and "
                           "drops `stale` ones; see [notes](https://example.com/%1).\n\n"
                           "- first point\n- second point with *emphasis*\n\n")
                .arg(n);
    if (n < code_blocks)
      text +=
          QStringLiteral("```cpp\nint f%1(int x) {\n  return x * %1; // scale\n}\n```\n\n").arg(n);
    ++n;
  }
  return text;
}

void BM_StreamingPublish20KB(benchmark::State& state) {
  const QStringList words = reply_text(20 * 1024, 10).split(u' ');
  for (auto _ : state) {
    state.PauseTiming();
    MarkdownBlocksModel model;
    QString text;
    state.ResumeTiming();
    for (const QString& word : words) {
      text += word;
      text += u' ';
      model.set_text(text);
    }
    benchmark::DoNotOptimize(model.rowCount());
  }
  // Time per iteration divided by this is the cost of one publish.
  state.counters["publishes"] = static_cast<double>(words.size());
}
BENCHMARK(BM_StreamingPublish20KB)->Unit(benchmark::kMillisecond);

// A code block streamed to 2,000 lines, one line a publish: the model's rows and the block's
// pieces, what each publish costs the GUI thread before layout.
void BM_StreamingCodeBlock2000Lines(benchmark::State& state) {
  QStringList lines;
  for (int i = 0; i < 2000; ++i)
    lines << QStringLiteral("int value_%1 = compute(%1); // line %1").arg(i);
  for (auto _ : state) {
    state.PauseTiming();
    MarkdownBlocksModel model;
    client::chat::CodePiecesModel pieces;
    QString code;
    state.ResumeTiming();
    for (const QString& line : lines) {
      code += line;
      code += u'\n';
      model.set_text(QStringLiteral("```cpp\n") + code);
      pieces.setCode(model.block_map(model.blocks().back()).value("code").toString());
    }
    benchmark::DoNotOptimize(pieces.rowCount());
  }
  state.counters["publishes"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_StreamingCodeBlock2000Lines)->Unit(benchmark::kMillisecond);

// Arguments: kilobytes and code blocks. The parse that the model runs off the GUI thread for a
// text this long, then the QML form of every row.
void BM_FirstRows(benchmark::State& state) {
  const QString text = reply_text(state.range(0) * 1024, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    MarkdownBlocksModel model;
    auto blocks = client::chat::parse_markdown_blocks(client::chat::stabilize_markdown_tail(text));
    int rows = 0;
    for (const auto& block : blocks)
      rows += model.block_map(block).size() > 0;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_FirstRows)
    ->ArgNames({"kb", "code"})
    ->Args({100, 50})
    ->Args({1024, 0})
    ->Unit(benchmark::kMillisecond);

// The highlighter's lines for the code, waited for as the GUI thread takes them (an event).
std::vector<client::chat::CodeLine> highlighted(const QString& code, int chunk_lines) {
  QObject receiver;
  std::optional<std::vector<client::chat::CodeLine>> result;
  client::chat::CodeHighlighter::instance().request_lines(
      code, QStringLiteral("cpp"), true, &receiver,
      [&](const std::vector<client::chat::CodeLine>& lines) { result = lines; }, chunk_lines);
  while (!result)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return std::move(*result);
}

// Arguments: lines, and lines per call into the library (0: the whole code in one call).
void BM_Highlight(benchmark::State& state) {
  QString code;
  for (int i = 0; i < state.range(0); ++i)
    code += QStringLiteral("int value_%1 = compute(%1, \"text\"); // line %1\n").arg(i);
  (void)highlighted(QStringLiteral("x"), client::chat::CodeHighlighter::kChunkLines); // load
  const int chunk = static_cast<int>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(highlighted(code, chunk));
}
BENCHMARK(BM_Highlight)
    ->ArgNames({"lines", "chunk"})
    ->Args({1000, client::chat::CodeHighlighter::kChunkLines})
    ->Args({1000, 0})
    ->Args({5000, client::chat::CodeHighlighter::kChunkLines})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
