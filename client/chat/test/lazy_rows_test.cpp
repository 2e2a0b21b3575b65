// The span of an item near the window, and a code block's pieces as a model: how long content
// stays cheap to show and to grow.
#include "client/chat/lazy_rows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStringListModel>

#include <algorithm>
#include <cmath>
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

TEST(LazyRows, ACodeBlocksRowsHoldEveryLineOnceWithinTheirLineCount) {
  struct Case {
    QString code;
    qsizetype pieces;
  };
  const Case cases[] = {
      {"", 1},
      {"x", 1},
      {"x\n", 1},
      {numbered_lines(kCodePieceLines, false), 1},
      {numbered_lines(kCodePieceLines, true), 2}, // the empty line after the newline
      {numbered_lines(kCodePieceLines + 1, false), 2},
      {numbered_lines(20000, false), 20000 / kCodePieceLines},
  };
  for (const auto& c : cases) {
    const QStringList pieces = code_pieces(c.code);
    EXPECT_EQ(pieces.size(), c.pieces) << c.code.size();
    EXPECT_EQ(pieces.join(u'\n'), c.code) << c.code.size();
    for (const QString& piece : pieces)
      EXPECT_LE(piece.count(u'\n') + 1, kCodePieceLines);
  }
}

// A code block's row is highlighted after the lines before it in its run of kCodeHighlightLines,
// so its colours are those of the run highlighted whole: a row's `linesBefore` and its lines are
// the run's text up to the row's end, and a change to a row tells the later rows of its run (only
// those) that their lines before changed.
TEST(LazyRows, ACodeRowIsHighlightedAfterTheLinesBeforeItInItsRun) {
  static_assert(kCodeHighlightLines % kCodePieceLines == 0);
  const int per_run = kCodeHighlightLines / kCodePieceLines;
  const QString code = numbered_lines(3 * kCodeHighlightLines + 7, false);
  const QStringList lines = code.split(u'\n');
  CodePiecesModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  model.setCode(code);
  const auto role = [&](int row, CodePiecesModel::Role r) {
    return model.data(model.index(row), r).toString();
  };
  ASSERT_EQ(model.rowCount(), 3 * per_run + 1);
  for (int row = 0; row < model.rowCount(); ++row) {
    const int run_start = row / per_run * kCodeHighlightLines;
    const int end = std::min<int>((row + 1) * kCodePieceLines, static_cast<int>(lines.size()));
    const QString run_so_far = QStringList(lines.mid(run_start, end - run_start)).join(u'\n');
    const QString before = role(row, CodePiecesModel::LinesBeforeRole);
    EXPECT_EQ(before.isEmpty(), row % per_run == 0) << row;
    EXPECT_EQ(before.isEmpty() ? role(row, CodePiecesModel::PieceRole)
                               : before + u'\n' + role(row, CodePiecesModel::PieceRole),
              run_so_far)
        << row;
  }

  // The first line of the second run changes: that row changes, the rest of its run is told.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QString edited = code;
  edited.replace(QStringLiteral("line %1\n").arg(kCodeHighlightLines + 1), "edited\n");
  model.setCode(edited);
  QList<int> told;
  for (const auto& args : changed) {
    const int row = args[0].toModelIndex().row();
    ASSERT_EQ(args[1].toModelIndex().row(), row);
    const auto roles = args[2].value<QList<int>>();
    if (row == per_run)
      EXPECT_TRUE(roles.contains(CodePiecesModel::PieceRole));
    else
      EXPECT_EQ(roles, QList<int>{CodePiecesModel::LinesBeforeRole}) << row;
    told << row;
  }
  QList<int> want;
  for (int row = per_run; row < 2 * per_run; ++row)
    want << row;
  EXPECT_EQ(told, want);
  EXPECT_TRUE(role(per_run + 1, CodePiecesModel::LinesBeforeRole).startsWith("edited\n"));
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
    // One row at most is told, and only of its own lines: the lines before it did not change.
    ASSERT_LE(changed.size(), 1) << line;
    for (const auto& args : changed) {
      EXPECT_GE(args[0].toModelIndex().row(), before - 1) << line;
      const auto roles = args[2].value<QList<int>>();
      EXPECT_TRUE(roles.contains(CodePiecesModel::PieceRole)) << line;
      EXPECT_FALSE(roles.contains(CodePiecesModel::LinesBeforeRole)) << line;
    }
  }
  // Full rows, then the empty line after the last newline.
  EXPECT_EQ(model.rowCount(), 2000 / kCodePieceLines + 1);
  EXPECT_EQ(inserted.size(), 2000 / kCodePieceLines + 1);
  EXPECT_EQ(removed.size(), 0);
  // A reload that changed an early line changes that row alone (the later rows of its run are
  // told only of their lines before, above).
  code.replace("let x3 = 3;", "let x3 = 4;");
  changed.clear();
  model.setCode(code);
  int rows_changed = 0;
  for (const auto& args : changed) {
    if (!args[2].value<QList<int>>().contains(CodePiecesModel::PieceRole))
      continue;
    ++rows_changed;
    EXPECT_EQ(args[0].toModelIndex().row(), 0);
  }
  EXPECT_EQ(rows_changed, 1);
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
  const int count = 20000 / kCodePieceLines;
  // The rows that reach into the first 2,700 px.
  const int in_span = static_cast<int>(std::ceil(2700 / piece));
  struct Step {
    const char* what;
    std::function<void()> change;
    double height;
    int first, count;
  };
  const Step steps[] = {
      {"no line height yet", [&] { rows.place(0, 2700); }, count * LazyRows::kUnmeasuredHeight, 0,
       113},
      {"rows of lines of 20 px", [&] { pieces.setLineHeight(20); }, count * piece, 0, in_span},
      {"further down", [&] { rows.place(10 * piece + 1, 12 * piece); }, count * piece, 10, 2},
      {"a last piece that grew",
       [&] {
         pieces.setCode(code + "\nint more = 0;");
         rows.place(10 * piece + 1, 12 * piece);
       },
       count * piece + 20, 10, 2},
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
