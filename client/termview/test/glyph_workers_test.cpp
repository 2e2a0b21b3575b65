#include <gtest/gtest.h>

#include <QGlyphRun>

#include "client/termview/glyph_workers.h"
#include "client/termview/test/gui_app.h"

namespace client::termview {
namespace {

// The font a layout of `sample` takes in the terminal's families, with the names that let a
// worker check its own copy.
std::pair<FontSource, QRawFont> sourceOf(const QString& sample, bool primary) {
  FontSource source{
      .families = {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("WenQuanYi Micro Hei")},
      .fontSizePx = 28,
      .weight = 400,
      .sample = sample,
      .primary = primary};
  const Paragraph paragraph =
      layOutParagraph(sample, paragraphFont(source.families, 28, 400, false), 1e6);
  const QRawFont font =
      primary ? QRawFont::fromFont(paragraph->font()) : paragraph->glyphRuns().front().rawFont();
  source.familyName = font.familyName();
  source.styleName = font.styleName();
  source.pixelSize = font.pixelSize();
  return {source, font};
}

std::vector<GlyphJob> jobsFor(const QRawFont& font, std::shared_ptr<const FontSource> source,
                              char32_t first, int count) {
  std::vector<GlyphJob> jobs;
  for (int i = 0; i < count; ++i) {
    const char32_t point = first + static_cast<char32_t>(i * 3);
    const auto indexes = font.glyphIndexesForString(QString::fromUcs4(&point, 1));
    jobs.push_back(GlyphJob{
        .font = font, .source = source, .glyph = indexes.front(), .wantCoverage = i % 4 != 3});
  }
  return jobs;
}

void expectSameResults(const std::vector<GlyphJob>& got, const std::vector<GlyphJob>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].advance, want[i].advance);
    EXPECT_EQ(got[i].box, want[i].box);
    ASSERT_EQ(got[i].coverage.has_value(), want[i].coverage.has_value());
    if (want[i].coverage) {
      EXPECT_FALSE(want[i].coverage->isNull());
      EXPECT_TRUE(*got[i].coverage == *want[i].coverage);
    }
  }
}

// Every job of a batch is rendered once, with what the caller's own font gives: by the caller
// below the workers' threshold, by the workers from it on (the caller waiting), of the list's
// first font and of a fallback font, one batch after another on the same workers.
TEST(GlyphWorkers, RenderEveryJobAsTheCallersFontDoes) {
  GlyphWorkers workers(3, 16, GlyphWorkers::Caller::waits);
  ASSERT_EQ(workers.threads(), 3);
  struct Case {
    const char* name;
    const char* sample;
    bool primary;
    char32_t first;
    int count;
  };
  const Case cases[] = {
      {"none", "\u4E2D", false, 0x4E00, 0},
      {"one, below the threshold", "\u4E2D", false, 0x4E00, 1},
      {"just below", "\u4E2D", false, 0x5000, 15},
      {"at the threshold", "\u4E2D", false, 0x5100, 16},
      {"a screen's worth", "\u4E2D", false, 0x5200, 400},
      {"the list's first font", "a", true, U'A', 26},
      {"again, fonts the workers hold", "\u4E2D", false, 0x5200, 400},
  };
  std::size_t byWorkers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [source, font] = sourceOf(QString::fromUtf8(c.sample), c.primary);
    const auto shared = std::make_shared<const FontSource>(source);
    std::vector<GlyphJob> want = jobsFor(font, shared, c.first, c.count);
    std::vector<GlyphJob> got = want;
    for (GlyphJob& job : want) {
      renderGlyph(font, job);
    }
    workers.render(got);
    expectSameResults(got, want);
    byWorkers += c.count >= 16 ? static_cast<std::size_t>(c.count) : 0;
    EXPECT_EQ(workers.renderedByWorkers(), byWorkers);
  }
}

// A worker that finds another face than the job's (here: a source whose names no font has)
// leaves the job to the caller, whose font is the right one.
TEST(GlyphWorkers, LeaveToTheCallerWhatTheirOwnFontsCannotRender) {
  GlyphWorkers workers(2, 1, GlyphWorkers::Caller::waits);
  auto [source, font] = sourceOf(QStringLiteral("\u4E2D"), false);
  source.familyName = QStringLiteral("No Such Face");
  std::vector<GlyphJob> want =
      jobsFor(font, std::make_shared<const FontSource>(source), 0x6000, 200);
  std::vector<GlyphJob> got = want;
  for (GlyphJob& job : want) {
    renderGlyph(font, job);
  }
  workers.prepare(want.front().source);
  workers.render(got);
  expectSameResults(got, want);
  EXPECT_EQ(workers.renderedByWorkers(), 0U);
}

} // namespace
} // namespace client::termview
