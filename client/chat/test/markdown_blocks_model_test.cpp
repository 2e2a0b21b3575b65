#include "client/chat/markdown_blocks_model.h"

#include "client/chat/lazy_rows.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "client/core/test/qt_app.h"

namespace client::chat {
namespace {

TEST(MarkdownBlocksModel, GrowthByOneWordRebuildsOnlyTheLastBlock) {
  MarkdownBlocksModel model;
  QString reply = "# Title\n\nFirst paragraph.\n\n- a\n- b\n\nThe last";
  model.set_text(reply);
  ASSERT_EQ(model.rowCount(), 4);
  const int first_builds = model.builds();
  EXPECT_EQ(first_builds, 4);

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  for (const char* word : {" words", " keep", " **com", "ing**"}) {
    reply += word;
    model.set_text(reply);
  }
  EXPECT_EQ(model.builds(), first_builds + 4);
  ASSERT_EQ(changed.size(), 4);
  for (const auto& args : changed)
    EXPECT_EQ(args[0].toModelIndex().row(), 3);
  EXPECT_TRUE(inserted.isEmpty());
  EXPECT_TRUE(removed.isEmpty());

  model.set_text(reply + "\n\nnew block");
  EXPECT_EQ(inserted.size(), 1);
  EXPECT_EQ(model.rowCount(), 5);
  model.set_text("# Title");
  EXPECT_EQ(model.rowCount(), 1);

  // A new look rebuilds every row; the same look again rebuilds none.
  kit::ResolvedTokens dark(kit::kDarkPalette), light(kit::kLightPalette);
  model.set_tokens(&light);
  const int before = model.builds();
  model.set_tokens(&dark);
  EXPECT_EQ(model.builds(), before + 1);
  model.set_muted(true);
  EXPECT_EQ(model.builds(), before + 2);
  model.set_muted(true);
  EXPECT_EQ(model.builds(), before + 2);
}

// A row hands its view what the view of its kind binds: a paragraph its rich text and no whole
// block, a code block a model of its lines of its own. A growing code block reaches only that
// model (the row's view is not told, so the code never passes through it), and a block that
// becomes another kind is told as a new row of every role.
TEST(MarkdownBlocksModel, RowsHandTheirViewsWhatTheirKindReads) {
  using M = MarkdownBlocksModel;
  M model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QString reply = "Intro with *style*.\n\n```cpp\nint a = 0;\n";
  model.set_text(reply);
  ASSERT_EQ(model.rowCount(), 2);
  const auto at = [&](int row, M::Role role) { return model.data(model.index(row), role); };
  EXPECT_EQ(at(0, M::KindRole).toInt(), M::Paragraph);
  EXPECT_TRUE(at(0, M::HtmlRole).toString().contains("<i>style</i>"));
  EXPECT_FALSE(at(0, M::BlockRole).isValid());
  EXPECT_EQ(at(0, M::LinesRole).value<QObject*>(), nullptr);
  EXPECT_EQ(at(1, M::KindRole).toInt(), M::Code);
  CodePiecesModel* lines = model.code_lines(1);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(at(1, M::LinesRole).value<QObject*>(), lines);
  EXPECT_EQ(lines->language(), "cpp");

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy lines_changed(lines, &QAbstractItemModel::dataChanged);
  const int builds = model.builds();
  for (int line = 1; line <= 60; ++line) {
    reply += QStringLiteral("int v%1 = %1;\n").arg(line);
    model.set_text(reply);
  }
  EXPECT_TRUE(changed.isEmpty());
  EXPECT_EQ(model.builds(), builds + 60);
  EXPECT_EQ(model.code_lines(1), lines);
  EXPECT_FALSE(lines_changed.isEmpty());
  EXPECT_EQ(lines->code(), std::get<MdCodeBlock>(model.blocks()[1].node).code);

  // The paragraph becomes a heading, the code block a paragraph.
  model.set_text("# Intro\n\nplain");
  ASSERT_EQ(model.rowCount(), 2);
  ASSERT_EQ(changed.size(), 2);
  for (const auto& args : changed)
    EXPECT_TRUE(args[2].value<QList<int>>().contains(M::KindRole));
  EXPECT_EQ(at(0, M::KindRole).toInt(), M::Heading);
  EXPECT_EQ(at(0, M::LevelRole).toInt(), 1);
  EXPECT_EQ(at(1, M::KindRole).toInt(), M::Paragraph);
  EXPECT_EQ(model.code_lines(1), nullptr);
}

TEST(MarkdownBlocksModel, TableRowsAreFilledToTheColumnCount) {
  MarkdownBlocksModel model;
  model.set_text("| a | b | c |\n|---|---|---|\n| 1 | 2 |\n\n7. x\n8. y\n\n- [x] done");
  ASSERT_EQ(model.rowCount(), 3);
  const auto table = model.data(model.index(0), MarkdownBlocksModel::BlockRole).toMap();
  EXPECT_EQ(table["columns"].toInt(), 3);
  const auto row = table["rows"].toList()[0].toList();
  ASSERT_EQ(row.size(), 3);
  EXPECT_EQ(row[2].toString(), "");
  const auto list = model.data(model.index(1), MarkdownBlocksModel::BlockRole).toMap();
  EXPECT_EQ(list["items"].toList()[1].toMap()["marker"].toString(), "8.");
  const auto tasks = model.data(model.index(2), MarkdownBlocksModel::BlockRole).toMap();
  EXPECT_EQ(tasks["items"].toList()[0].toMap()["checked"].toInt(), 1);
}

TEST(MarkdownBlocksModel, UntrustedTextStaysText) {
  struct Case {
    QString url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", true},
      {"http://x.y", true},
      {"file:///home/u/a.cpp", true},
      {"file://localhost/etc/hosts", true},
      {"src/main.cpp:12", true},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"mailto:a@b.c", false},
      {"file://server/share/x", false},
      {"", false},
      {"ftp://x.y/z", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_openable_link(c.url), c.openable) << c.url.toStdString();

  const QString html = inline_html({{MdText{"<img src=x onerror=y> & \"q\"\nnext"}},
                                    {MdLink{"javascript:alert(1)", {{MdText{"bad"}}}}},
                                    {MdLink{"https://ok.example/?a=1&b=2", {{MdText{"ok"}}}}}},
                                   Qt::blue, Qt::gray);
  EXPECT_FALSE(html.contains("<img"));
  EXPECT_TRUE(html.contains("&lt;img src=x onerror=y&gt; &amp; &quot;q&quot;<br/>next"));
  EXPECT_FALSE(html.contains("javascript"));
  EXPECT_TRUE(html.contains("href=\"https://ok.example/?a=1&amp;b=2\""));
}

TEST(MarkdownBlocksModel, LongTextsParseOffTheGuiThread) {
  MarkdownBlocksModel model;
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  const QString big = QString("word ").repeated(MarkdownBlocksModel::kBackgroundParseChars / 4);
  model.set_text(big);
  EXPECT_EQ(model.rowCount(), 0); // not parsed on this thread
  ASSERT_TRUE(inserted.wait(30000));
  EXPECT_EQ(model.rowCount(), 1);
}

// A long reply streamed in many chunks keeps one parse in flight: the chunks that arrive
// meanwhile wait, and the parse after it takes the latest text, which is what shows at the end.
TEST(MarkdownBlocksModel, ALongStreamedTextKeepsOneParseInFlightAndEndsOnTheLatest) {
  MarkdownBlocksModel model;
  QString text = QString("word ").repeated(MarkdownBlocksModel::kBackgroundParseChars / 4);
  for (int chunk = 0; chunk < 200; ++chunk) {
    text += QStringLiteral("\n\nParagraph %1 of the reply.").arg(chunk);
    model.set_text(text);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 201; }, 60000));
  EXPECT_LE(model.backgroundParses(), 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(model.rowCount(), 201);
}

} // namespace
} // namespace client::chat
