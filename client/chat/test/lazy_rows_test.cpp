// The span of an item near the window, and a code block's pieces as a model: how long content
// stays cheap to show and to grow.
#include "client/chat/lazy_rows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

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

} // namespace
} // namespace client::chat
