// The span of an item near the window, and a code block's pieces as a model: how long content
// stays cheap to show and to grow.
#include "client/chat/lazy_rows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStringListModel>

#include <functional>

#include <gtest/gtest.h>

#include "client/core/test/qt_app.h"

namespace client::chat {
namespace {

TEST(LazyRows, TheShownSpanIsWhatLiesNearTheWindowInTheItemsCoordinates) {
  struct Case {
    double top, extent, window, margin;
    std::pair<double, double> want;
  };
  const Case cases[] = {
      {0, 300, 600, 0, {0, 300}},           // wholly inside
      {-1000, 5000, 600, 0, {1000, 1600}},  // taller than the window, scrolled
      {-1000, 5000, 600, 200, {800, 1800}}, // with a margin on both sides
      {700, 100, 600, 0, {0, 0}},           // below the window
      {700, 100, 600, 150, {0, 50}},        // below, within the margin
      {-500, 400, 600, 50, {0, 0}},         // above the window
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_span(c.top, c.extent, c.window, c.margin), c.want)
        << c.top << " " << c.extent << " " << c.margin;
}

QString numbered_lines(int count, bool final_newline) {
  QStringList lines;
  for (int i = 1; i <= count; ++i)
    lines << QStringLiteral("line %1").arg(i);
  return lines.join(u'\n') + (final_newline ? "\n" : "");
}

TEST(LazyRows, CodePiecesHoldEveryLineOnceInPiecesOfAtMostFiftyLines) {
  struct Case {
    QString code;
    qsizetype pieces;
  };
  const Case cases[] = {
      {"", 1},
      {"x", 1},
      {"x\n", 1},
      {numbered_lines(50, false), 1},
      {numbered_lines(50, true), 2}, // the empty line after the newline
      {numbered_lines(51, false), 2},
      {numbered_lines(20000, false), 400},
  };
  for (const auto& c : cases) {
    const QStringList pieces = code_pieces(c.code);
    EXPECT_EQ(pieces.size(), c.pieces) << c.code.size();
    EXPECT_EQ(pieces.join(u'\n'), c.code) << c.code.size();
    for (const QString& piece : pieces)
      EXPECT_LE(piece.count(u'\n') + 1, kCodePieceLines);
  }
}

// A streamed block grows at its end: the pieces before the last keep their rows untouched.
TEST(LazyRows, AGrowingCodeBlockChangesOnlyItsLastPiece) {
  CodePiecesModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QString code;
  for (int line = 1; line <= 2000; ++line) {
    code += QStringLiteral("let x%1 = %1;\n").arg(line);
    const int before = model.rowCount();
    changed.clear();
    model.setCode(code);
    for (const auto& args : changed)
      EXPECT_GE(args[0].toModelIndex().row(), before - 1) << line;
  }
  EXPECT_EQ(model.rowCount(), 41);
  EXPECT_EQ(inserted.size(), 41);
  EXPECT_EQ(removed.size(), 0);
  // A reload that changed an early line changes that piece alone.
  code.replace("let x3 = 3;", "let x3 = 4;");
  changed.clear();
  model.setCode(code);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
}

// Rows never built count at what the source expects of them: a code block's pieces at their
// lines, so a first look at a long block builds the few pieces in sight; a source without
// estimates has its rows counted at 24 px.
TEST(LazyRows, RowsNeverBuiltCountAtTheSourcesEstimate) {
  QString code;
  for (int line = 1; line <= 20000; ++line)
    code += QStringLiteral("int value_%1 = compute(%1);\n").arg(line);
  code.chop(1);
  CodePiecesModel pieces;
  pieces.setCode(code);
  LazyRows rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Warning);
  rows.setModel(&pieces);
  const double piece = kCodePieceLines * 20.0;
  struct Step {
    const char* what;
    std::function<void()> change;
    double height;
    int first, count;
  };
  const Step steps[] = {
      {"no line height yet", [&] { rows.place(0, 2700); }, 400 * LazyRows::kUnmeasuredHeight, 0,
       113},
      {"pieces of 50 lines of 20 px", [&] { pieces.setLineHeight(20); }, 400 * piece, 0, 3},
      {"further down", [&] { rows.place(10 * piece + 1, 12 * piece); }, 400 * piece, 10, 2},
      {"a last piece that grew",
       [&] {
         pieces.setCode(code + "\nint more = 0;");
         rows.place(10 * piece + 1, 12 * piece);
       },
       400 * piece + 20, 10, 2},
  };
  for (const auto& step : steps) {
    step.change();
    QCoreApplication::processEvents();
    EXPECT_EQ(rows.height(), step.height) << step.what;
    EXPECT_EQ(rows.first(), step.first) << step.what;
    EXPECT_EQ(rows.rowCount(), step.count) << step.what;
  }
}

// The shown rows follow the span and the source's changes: rows stay shown (and keep their place
// in this model) while they stay in the span, changes before the shown rows only move where they
// start, and every row shown is the source's row at that place.
TEST(LazyRows, TheShownRowsFollowTheSpanAndTheSourcesChanges) {
  QStringList names;
  for (int i = 0; i < 100; ++i)
    names << QString::number(i);
  QStringListModel source(names);
  LazyRows rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Warning);
  rows.setModel(&source);
  const double h = LazyRows::kUnmeasuredHeight;
  const auto shown = [&] {
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i)
      out << rows.index(i).data(Qt::DisplayRole).toString();
    return out;
  };
  const auto source_rows = [&](int from, int to) {
    QStringList out;
    for (int i = from; i < to; ++i)
      out << source.index(i).data().toString();
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int first, count;
  };
  const Step steps[] = {
      {"the span's rows",
       [&] {
         rows.place(10 * h, 15 * h - 1);
         EXPECT_EQ(rows.height(), 100 * h);
       },
       10, 5},
      {"a row ending at the span's top is left out", [&] { rows.place(11 * h, 16 * h - 1); }, 11,
       5},
      {"rows inserted before", [&] { source.insertRows(0, 3); }, 14, 5},
      {"rows inserted among them", [&] { source.insertRows(16, 2); }, 14, 7},
      {"the span again", [&] { rows.place(14 * h, 19 * h - 1); }, 14, 5},
      {"rows removed across the first", [&] { source.removeRows(12, 4); }, 12, 3},
      {"far away", [&] { rows.place(80 * h, 82 * h - 1); }, 80, 2},
      {"nothing", [&] { rows.place(0, 0); }, 0, 0},
      {"a reset",
       [&] {
         rows.place(0, 2 * h - 1);
         source.setStringList({"a", "b", "c"});
       },
       0, 0},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(rows.first(), step.first) << step.what;
    EXPECT_EQ(rows.rowCount(), step.count) << step.what;
    EXPECT_EQ(shown(), source_rows(rows.first(), rows.first() + rows.rowCount())) << step.what;
  }
  // A reset shows the span's rows once the layout that follows has run.
  QCoreApplication::processEvents();
  EXPECT_EQ(shown(), QStringList({"a", "b"}));
}

} // namespace
} // namespace client::chat
