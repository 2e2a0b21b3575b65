// The markdown and tool-call views on a window under the offscreen platform.
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QSignalSpy>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QThread>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>

#include "client/chat/code_highlight.h"
#include "client/chat/lazy_rows.h"
#include "client/chat/markdown_blocks_model.h"
#include "client/chat/markdown_interaction.h"
#include "client/chat/terminal_block.h"
#include "client/termview/controller.h"

#include "client/chat/test/harness.h"
#include "client/chat/test/message_fixture.h"
#include "client/chat/test/terminal_call_fixture.h"
#include "client/chat/test/terminal_events.h"
#include "client/kit/test/gui_app.h"
#include "client/termview/terminal_view.h"
#include "test_support/eventually.h"

namespace client::chat::test {
namespace {

// A markdown view in a page that scrolls it, as the transcript shows a long reply.
constexpr const char* kScrolledMarkdown = R"(
import QtQuick
import Varo.Chat
Flickable {
    objectName: "page"
    property alias reply: markdown.text
    contentHeight: markdown.height
    VaroMarkdownView { id: markdown; objectName: "markdown"; width: 760 }
})";

// Asks the window for a frame and lets it finish.
void render_frame(QuickHarness& h) {
  QEvent update(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&h.window(), &update);
  h.settle();
}

TEST(MessageView, GrowingReplyKeepsTheViewsOfUnchangedBlocks) {
  QuickHarness h(kit::Brightness::light, {800, 1200});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  QString reply = "# Title\n\nFirst paragraph.\n\n- a\n- b\n\nThe last";
  h.root()->setProperty("reply", reply);
  h.settle();
  const auto before = h.findAll("markdownParagraph");
  ASSERT_EQ(before.size(), 4); // first, two list items, last
  const auto heading = h.find("markdownHeading");
  for (const char* word : {" words", " keep", " coming"}) {
    reply += word;
    h.root()->setProperty("reply", reply);
    h.settle();
  }
  const auto after = h.findAll("markdownParagraph");
  ASSERT_EQ(after.size(), 4);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(h.find("markdownHeading"), heading);
  EXPECT_TRUE(after[3]->property("text").toString().contains("coming"));
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// A list makes its delegate, reads its height and only then puts it in the window: a reply's view
// made outside the window is laid out at once, as a plain column would be, so the list makes only
// the messages that fit. A long reply lays out only what a window (1,000 px until it is in one)
// shows from its top.
TEST(MessageView, AViewMadeOutsideTheWindowIsLaidOutAtOnce) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Chat
Item {
    property Component view: Component { VaroMarkdownView { width: 760 } }
})"),
            nullptr)
      << h.warnings().join('\n').toStdString();
  const auto reply = [](int paragraphs) {
    QStringList out{"# A heading"};
    for (int i = 0; i < paragraphs; ++i)
      out << QStringLiteral("Paragraph %1 of the reply, long enough to wrap onto a second line in "
                            "a view 760 px wide, with **bold** words and `code`.")
                 .arg(i);
    return out.join("\n\n");
  };
  const auto built = [](QQuickItem* view) {
    return static_cast<int>(kit::test::find_all_items(view, "markdownParagraph").size());
  };
  struct Case {
    const char* what;
    int paragraphs;
    bool whole;
  };
  const Case cases[] = {{"a short reply", 4, true}, {"a long reply", 300, false}};
  for (const auto& c : cases) {
    auto* component = h.root()->property("view").value<QQmlComponent*>();
    std::unique_ptr<QQuickItem> view(qobject_cast<QQuickItem*>(component->create()));
    ASSERT_NE(view, nullptr) << c.what;
    view->setProperty("text", reply(c.paragraphs));
    const double made = view->height();
    const int rows = built(view.get());
    EXPECT_GT(made, 0) << c.what;
    if (c.whole) {
      EXPECT_EQ(rows, c.paragraphs) << c.what;
    } else {
      EXPECT_GT(rows, 0) << c.what;
      EXPECT_LT(rows, 30) << c.what;
    }
    view->setParentItem(h.root());
    h.settle();
    if (c.whole) {
      EXPECT_EQ(view->height(), made) << c.what << ": its height in the window";
    }
  }
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST(MessageView, LongFixtureLoadsWithoutWarnings) {
  QuickHarness h(kit::Brightness::dark, {1280, 1600});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("reply", long_reply_fixture());
  h.root()->setProperty("calls", tool_call_fixtures());
  h.settle();
  EXPECT_EQ(h.findAll("markdownCode").size(), 4);
  EXPECT_EQ(h.findAll("markdownTable").size(), 1);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// A task list's markers are boxes, not the circles a plan's steps (and radio buttons) show.
TEST(MessageView, TaskListMarkersAreNotThePlansCircles) {
  QuickHarness h;
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("reply", "- [x] done\n- [ ] open\n- plain");
  h.settle();
  const auto boxes = h.findAll("taskBox");
  ASSERT_EQ(boxes.size(), 3);
  const QString circles[] = {h.theme().glyph(0xE226), h.theme().glyph(0xE076)};
  QStringList shown;
  for (auto* box : boxes) {
    if (!box->isVisible())
      continue;
    shown << box->property("text").toString();
    for (const QString& circle : circles)
      EXPECT_NE(shown.back(), circle);
  }
  ASSERT_EQ(shown.size(), 2) << "a plain item has no box";
  EXPECT_NE(shown[0], shown[1]) << "checked and open look alike";
}

TEST(MessageView, CopyKeepsTheCheckMarkUntil1700MsAfterTheLastCopy) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("reply", "```\nmake check\n```");
  h.settle();
  auto* button = h.find("markdownCopy");
  ASSERT_NE(button, nullptr);
  QGuiApplication::clipboard()->clear();
  struct Step {
    int advance_ms;
    bool click;
    bool copied;
  };
  const Step steps[] = {
      {0, false, false},   {0, true, true},    {1000, false, true}, {0, true, true},
      {1000, false, true}, {699, false, true}, {1, false, false},
  };
  for (const auto& s : steps) {
    h.clock().advance(std::chrono::milliseconds(s.advance_ms));
    if (s.click)
      h.click(button);
    EXPECT_EQ(button->property("copied").toBool(), s.copied) << h.clock().now().count();
  }
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "make check");
}

TEST(MessageView, LinkRangeCoversEveryFormatOfOneLink) {
  QTextDocument doc;
  doc.setHtml("see <a href=\"u\">plain <b>bold</b></a> and <a href=\"v\">other</a><a "
              "href=\"u\">again</a>");
  // "see " 0-3, "plain bold" 4-13, " and " 14-18, "other" 19-23, "again" 24-28.
  struct Case {
    int position;
    QString href;
    std::optional<std::pair<int, int>> want;
  };
  const Case cases[] = {
      {4, "u", std::pair{4, 14}},   {12, "u", std::pair{4, 14}},  {14, "u", std::pair{4, 14}},
      {19, "v", std::pair{19, 24}}, {24, "u", std::pair{24, 29}}, {2, "u", std::nullopt},
      {4, "v", std::nullopt},       {4, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_range(doc, c.position, c.href), c.want) << c.position;
}

// The bounds are in the window's coordinates, where the tooltip is placed: the window stands away
// from the screen's corner so that screen coordinates would miss.
TEST(MessageView, HoveringALinkReportsItsBoundsOnceAndLeavingOnce) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  h.window().setPosition(300, 200);
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("reply", "see [plain **bold**](https://example.com/x) after");
  h.settle();
  auto* markdown = h.find("markdown");
  auto* text = h.find("markdownParagraph");
  ASSERT_TRUE(markdown && text);
  QSignalSpy hovered(markdown, SIGNAL(linkHovered(QString, QRectF, bool)));
  const auto char_centre = [&](int position) {
    QRectF r;
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, r),
                              Q_ARG(int, position));
    QRectF next;
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, next),
                              Q_ARG(int, position + 1));
    return QPointF((r.left() + next.left()) / 2, r.center().y());
  };
  h.hover(text, char_centre(1)); // "see"
  EXPECT_EQ(hovered.size(), 0);
  h.hover(text, char_centre(5)); // "plain"
  ASSERT_EQ(hovered.size(), 1);
  EXPECT_EQ(hovered[0][0].toString(), "https://example.com/x");
  EXPECT_TRUE(hovered[0][2].toBool());
  const QRectF bounds = hovered[0][1].toRectF();
  EXPECT_TRUE(bounds.contains(text->mapToScene(char_centre(5))));
  EXPECT_TRUE(bounds.contains(text->mapToScene(char_centre(12))));
  EXPECT_FALSE(bounds.contains(text->mapToScene(char_centre(1))));
  EXPECT_FALSE(bounds.contains(text->mapToScene(char_centre(16))));
  h.hover(text, char_centre(11)); // "bold": the same link
  EXPECT_EQ(hovered.size(), 1);
  h.hover(text, char_centre(16)); // "after"
  ASSERT_EQ(hovered.size(), 2);
  EXPECT_EQ(hovered[1][0].toString(), "https://example.com/x");
  EXPECT_TRUE(hovered[1][1].toRectF().isEmpty());
  EXPECT_FALSE(hovered[1][2].toBool());
}

TEST(MessageView, MutedHeadingsAreBodySized) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Column {
    VaroMarkdownView { objectName: "loud"; width: 400; text: "# Big" }
    VaroMarkdownView { objectName: "quiet"; width: 400; muted: true; text: "# Big\n\nbody" }
})"),
            nullptr)
      << h.warnings().join('\n').toStdString();
  h.settle();
  const auto headings = h.findAll("markdownHeading");
  ASSERT_EQ(headings.size(), 2);
  const QFont loud = headings[0]->property("font").value<QFont>();
  const QFont quiet = headings[1]->property("font").value<QFont>();
  const QFont body = h.find("markdownParagraph")->property("font").value<QFont>();
  EXPECT_GT(loud.pointSizeF(), body.pointSizeF());
  EXPECT_EQ(quiet.pointSizeF(), body.pointSizeF());
  EXPECT_EQ(quiet.weight(), QFont::DemiBold);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// A block's view takes its text once: a rich text handed over again when the view starts
// following its block is read back, parsed and laid out a second time, which a scroll through a
// long reply pays for every block it builds.
TEST(MessageView, ABlockViewLaysItsTextOutOnce) {
  struct Case {
    const char* kind;
    const char* html;
  };
  const Case cases[] = {{"paragraph", "Some <i>styled</i> text."}, {"heading", "A title"}};
  for (const auto& c : cases) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    // `texts` counts the texts the kind's view was laid out with: the one it was made with, then
    // every one it was given after.
    ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    property int texts: 0
    property string shown: ""
    function show(kind, html) {
        probe.html = html
        probe.level = 2
        probe.kind = kind === "heading" ? VaroMarkdownBlocks.Heading : VaroMarkdownBlocks.Paragraph
    }
    VaroMarkdownBlocks { id: blocks; tokens: Theme.tokens; textStyle: Theme.tokens.bodyMedium }
    VaroMarkdownBlock { id: probe; width: 400; theme: blocks.theme }
    Connections {
        target: probe.children[0]
        function onItemChanged() {
            const view = probe.children[0].item
            if (!view)
                return
            // A heading's text sits below its spacing.
            const text = view.objectName === "markdownParagraph" ? view : view.children[0]
            if (text.length > 0)
                ++root.texts
            root.shown = text.getText(0, text.length)
            text.textChanged.connect(() => {
                if (text.length > 0)
                    ++root.texts
                root.shown = text.getText(0, text.length)
            })
        }
    }
    id: root
})"),
              nullptr)
        << h.warnings().join('\n').toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(h.root(), "show", Q_ARG(QVariant, QString(c.kind)),
                                          Q_ARG(QVariant, QString(c.html))));
    h.settle();
    EXPECT_EQ(h.root()->property("texts").toInt(), 1) << c.kind;
    EXPECT_EQ(h.root()->property("shown").toString(),
              QTextDocumentFragment::fromHtml(c.html).toPlainText())
        << c.kind;
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

// A block's text is wrapped once for each width it is given: a text item asked for its implicit
// width (as a loader with a width of its own asks its item) lays its text out unwrapped and then
// wrapped again on every change of size, which doubles what building a paragraph costs.
TEST(MessageView, ABlockViewWrapsItsTextOncePerWidth) {
  struct Case {
    const char* kind;
    const char* text_item;
  };
  const Case cases[] = {{"paragraph", "markdownParagraph"}, {"heading", "markdownHeading"}};
  for (const auto& c : cases) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Item {
    function show(kind, html) {
        probe.html = html
        probe.level = 2
        probe.kind = kind === "heading" ? VaroMarkdownBlocks.Heading : VaroMarkdownBlocks.Paragraph
    }
    VaroMarkdownBlocks { id: blocks; tokens: Theme.tokens; textStyle: Theme.tokens.bodyMedium }
    VaroMarkdownBlock { id: probe; objectName: "probe"; width: 400; theme: blocks.theme }
})"),
              nullptr)
        << h.warnings().join('\n').toStdString();
    const QString words = QStringLiteral("Several words that wrap over a few lines. ").repeated(6);
    ASSERT_TRUE(QMetaObject::invokeMethod(h.root(), "show", Q_ARG(QVariant, QString(c.kind)),
                                          Q_ARG(QVariant, words)));
    h.settle();
    auto* text = h.find(c.text_item);
    ASSERT_NE(text, nullptr) << c.kind;
    auto* document = text->property("textDocument").value<QQuickTextDocument*>();
    ASSERT_NE(document, nullptr) << c.kind;
    const double height = text->height();
    // Each layout of the whole text at a new width tells its new size.
    QSignalSpy sized(document->textDocument()->documentLayout(),
                     &QAbstractTextDocumentLayout::documentSizeChanged);
    h.find("probe")->setWidth(250);
    h.settle();
    EXPECT_EQ(text->width(), 250) << c.kind;
    EXPECT_GT(text->height(), height) << c.kind;
    EXPECT_EQ(sized.size(), 1) << c.kind;
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

// A comment that runs across the border of two rows of a code block keeps its colour in the
// second row: each row is coloured after the lines before it in its run.
TEST(MessageView, CodeKeepsItsColoursAcrossTheBordersOfItsRows) {
  QuickHarness h(kit::Brightness::light, {800, 2000});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  QString code;
  for (int i = 0; i < kCodePieceLines - 1; ++i)
    code += QStringLiteral("int a%1 = %1;\n").arg(i);
  code += "/* a comment that opens here\nand ends here */ int b = 0;\nint c = 0;";
  h.root()->setProperty("reply", "```cpp\n" + code + "\n```");
  QList<QQuickItem*> rows;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        h.settle();
        rows = h.findAll("markdownCodePiece");
        return rows.size() == 2 && std::ranges::none_of(rows, [](QQuickItem* p) {
                 return p->property("highlightPending").toBool();
               });
      },
      20000));
  std::ranges::sort(rows, {}, [](QQuickItem* p) { return p->y(); });
  auto* second = rows[1]->property("textDocument").value<QQuickTextDocument*>()->textDocument();
  ASSERT_TRUE(second->toPlainText().startsWith("and ends here */"));
  const auto colour_at = [&](int position) {
    QTextCursor cursor(second);
    cursor.setPosition(position + 1);
    return cursor.charFormat().foreground().color();
  };
  const QColor comment = *code_token_styles(false).value("comment").color;
  EXPECT_EQ(colour_at(0), comment);
  EXPECT_NE(colour_at(static_cast<int>(second->toPlainText().indexOf("int c"))), comment);
}

TEST(ToolCallOutputs, ImagesDecodeInMemoryScaledAndRounded) {
  struct Case {
    QByteArray bytes;
    QSize want; // empty: no picture
  };
  const Case cases[] = {
      {png_fixture({100, 50}, Qt::red), {100, 50}},
      {png_fixture({100, 1000}, Qt::red), {28, 280}},
      {"not a picture", {}},
      {png_fixture({100, 50}, Qt::red).left(40), {}}, // cut short
      {{}, {}},
  };
  for (const auto& c : cases) {
    const QString source = tool_image_source(c.bytes);
    if (c.want.isEmpty()) {
      EXPECT_TRUE(source.isEmpty()) << c.bytes.size();
      continue;
    }
    ASSERT_TRUE(source.startsWith("data:image/png;base64,"));
    const QImage image = QImage::fromData(
        QByteArray::fromBase64(source.mid(source.indexOf(u',') + 1).toLatin1()), "PNG");
    EXPECT_EQ(image.size(), c.want);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "corner";
    EXPECT_EQ(image.pixel(c.want.width() / 2, 2), QColor(Qt::red).rgba()) << "top edge";
  }
}

TEST(ToolCallOutputs, PicturesShowAndLongDiffLinesScrollSideways) {
  QuickHarness h(kit::Brightness::light, {1280, 1600});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("calls", tool_call_fixtures());
  h.settle();
  // The call with a good and a broken picture is listed closed and open: only the open one's
  // good picture shows; the broken one says so in text instead.
  QList<QQuickItem*> shown;
  for (auto* picture : h.findAll("toolCallImage"))
    if (picture->isVisible())
      shown << picture;
  ASSERT_EQ(shown.size(), 1);
  // The picture loads asynchronously: on a busy machine it can still be loading after settling.
  EXPECT_TRUE(test_support::eventually([&] {
    h.settle();
    return shown[0]->height() > 0;
  }));
  EXPECT_EQ(shown[0]->height(), 200);
  EXPECT_EQ(shown[0]->width(), 360);

  QQuickItem* diff = nullptr;
  for (auto* item : h.findAll("diffRows"))
    if (item->isVisible())
      diff = item;
  ASSERT_NE(diff, nullptr);
  const double content = diff->property("contentWidth").toDouble();
  EXPECT_GT(content, diff->width());
  // Flickable -> its content item -> the column of rows (and the Repeater, of no height).
  int rows = 0;
  for (auto* row : diff->childItems().first()->childItems().first()->childItems()) {
    if (row->height() > 0) {
      EXPECT_EQ(row->width(), content);
      ++rows;
    }
  }
  EXPECT_GT(rows, 5);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST(ToolCallOutputs, TerminalOutputIsLiveWithAnOpenerAndUnavailableWithout) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  ASSERT_NE(h.load(terminal_call_qml().toUtf8()), nullptr) << h.warnings().join('\n').toStdString();
  h.settle();
  const auto visibleText = [&](const QString& text) {
    for (auto* item : h.findAll(""))
      if (item->isVisible() && item->property("text").toString() == text)
        return true;
    return false;
  };
  EXPECT_TRUE(visibleText("Terminal output unavailable"));
  EXPECT_TRUE(h.findAll("terminalBlockView").isEmpty());

  FedTerminalScope fed;
  auto& stream = fed.stream;
  auto& scope = fed.scope;
  const auto& opened = fed.opened;
  h.root()->setProperty("scope", QVariant::fromValue(&scope));
  h.settle();
  EXPECT_EQ(opened, QStringList{"s1/t1"});
  spb::TerminalEvent output;
  output.set_delta("ok\r\nthird line\r\n");
  stream.push(output);
  spb::TerminalEvent exit;
  exit.mutable_exit()->set_exit_code(3);
  stream.push(exit);
  h.settle();
  const auto views = h.findAll("terminalBlockView");
  ASSERT_EQ(views.size(), 1);
  EXPECT_TRUE(views[0]->isVisible());
  auto* controller = views[0]->property("controller").value<termview::TerminalControllerImpl*>();
  ASSERT_NE(controller, nullptr);
  auto plain = controller->createFormatter(vtbind::FormatterFormat::plain,
                                           vtbind::kDefaultFormatterExtra, true);
  EXPECT_EQ(plain->format(), "ok\nthird line");
  // One row until the frame after the output; then three (the last one empty) and the padding.
  const double cell = TerminalBlockState::cellHeight(views[0]->window()->devicePixelRatio());
  auto* shown = h.find("terminalBlockOutput");
  ASSERT_NE(shown, nullptr);
  EXPECT_DOUBLE_EQ(shown->height(), cell + 16);
  h.clock().advance(std::chrono::milliseconds(0));
  h.settle();
  EXPECT_DOUBLE_EQ(shown->height(), 3 * cell + 16);
  auto* footer = h.find("terminalBlockFooter");
  ASSERT_NE(footer, nullptr);
  EXPECT_TRUE(footer->isVisible());
  EXPECT_EQ(footer->property("text").toString(), "exit code 3");
  EXPECT_FALSE(visibleText("Terminal output unavailable"));
  plain.reset();
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// A burst of output that arrives before the block has grown stays on the terminal's screen (none
// of it in the scrollback), and the rows it uses are the rows shown; the terminal takes the
// theme's colours and its font, so its rows are the rows the block measures.
TEST(ToolCallOutputs, TheFirstLinesOfABurstStayInSightInTheThemesColours) {
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    QuickHarness h(brightness, {800, 600});
    ASSERT_NE(h.load(terminal_call_qml().toUtf8()), nullptr)
        << h.warnings().join('\n').toStdString();
    FedTerminalScope fed;
    h.root()->setProperty("scope", QVariant::fromValue(&fed.scope));
    h.settle();
    fed.stream.push(test::delta("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n"));
    h.settle();
    h.clock().advance(std::chrono::milliseconds(0));
    h.settle();
    h.layOut(); // the view takes its grid as the frame is laid out
    auto* view = qobject_cast<termview::TerminalView*>(h.find("terminalBlockView"));
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->controller(), nullptr);
    EXPECT_EQ(view->controller()->terminal().scrollbackRows(), 0u);
    EXPECT_EQ(test::screenText(*view->controller()), "one\ntwo\nthree\nfour\nfive");
    const double cell = TerminalBlockState::cellHeight(view->window()->devicePixelRatio());
    EXPECT_DOUBLE_EQ(view->metrics().cellHeight, cell);
    EXPECT_GE(view->rows(), 6);
    EXPECT_DOUBLE_EQ(h.find("terminalBlockOutput")->height(), 6 * cell + 16);

    const auto& palette =
        brightness == kit::Brightness::dark ? kit::kDarkPalette : kit::kLightPalette;
    EXPECT_EQ(view->theme().palette().background(),
              kit::to_qcolor(palette[kit::Role::codeBackground]));
    EXPECT_EQ(view->theme().palette().foreground(),
              kit::to_qcolor(palette[kit::Role::textSecondary]));
    // The theme follows a switch of brightness.
    const auto other =
        brightness == kit::Brightness::dark ? kit::Brightness::light : kit::Brightness::dark;
    h.theme().setBrightness(other);
    h.settle();
    EXPECT_EQ(view->theme().palette().background(),
              kit::to_qcolor((other == kit::Brightness::dark
                                  ? kit::kDarkPalette
                                  : kit::kLightPalette)[kit::Role::codeBackground]));
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

// Long cells wrap within their column instead of running over the next one.
TEST(MessageView, LongTableCellsWrapWithinTheirColumns) {
  QuickHarness h(kit::Brightness::light, {800, 600});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  const QString words = QStringLiteral("a long cell of many words ").repeated(8);
  const QString unbroken = QStringLiteral("x").repeated(300);
  h.root()->setProperty("reply", "| A | B | C |\n|---|---|---|\n| " + words + " | " + unbroken +
                                     " | short |");
  h.settle();
  h.grab();
  auto* table = h.find("markdownTable");
  ASSERT_NE(table, nullptr);
  QList<QQuickItem*> cells;
  QList<QQuickItem*> items{table};
  while (!items.isEmpty()) {
    QQuickItem* item = items.takeFirst();
    items += item->childItems();
    if (item->inherits("QQuickText"))
      cells << item;
  }
  ASSERT_EQ(cells.size(), 6);
  for (auto* cell : cells) {
    const double room = cell->width() - cell->property("leftPadding").toDouble() -
                        cell->property("rightPadding").toDouble();
    EXPECT_LE(cell->property("contentWidth").toDouble(), room + 0.5)
        << cell->property("text").toString().left(40).toStdString();
  }
  EXPECT_GT(cells[3]->height(), cells[5]->property("contentHeight").toDouble() * 2);
}

// A long text output stays in a box of at most 240 px that scrolls to its last shown line.
TEST(MessageView, LongToolOutputScrollsInsideItsBox) {
  QuickHarness h(kit::Brightness::light, {800, 900});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  QStringList lines;
  for (int i = 1; i <= 100; ++i)
    lines << QStringLiteral("line %1").arg(i);
  h.root()->setProperty(
      "calls",
      QVariantList{QVariantMap{
          {"label", "Read 'log.txt'"},
          {"startsOpen", true},
          {"outputs", QVariantList{QVariantMap{{"type", "text"}, {"text", lines.join('\n')}}}}}});
  h.settle();
  h.grab();
  auto* box = h.find("toolCallTextBox");
  ASSERT_NE(box, nullptr);
  auto* content = box->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(content && content->childItems().size() == 1);
  auto* text = content->childItems().first();
  EXPECT_DOUBLE_EQ(box->height(), 240);
  EXPECT_LE(h.find("toolCallOutputs")->height(), 240 + 1);
  EXPECT_DOUBLE_EQ(box->property("contentHeight").toDouble(), text->height());
  EXPECT_EQ(text->property("lineCount").toInt(), 40);
  // A wheel over the box scrolls its text, not the page.
  h.hover(box);
  const QPointF at = box->mapToScene(QPointF(20, 20));
  QWheelEvent wheel(at, h.window().mapToGlobal(at), {}, QPoint(0, -600), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&h.window(), &wheel);
  // The wheel flicks: wait for the box to move (the limit is a safety net).
  EXPECT_TRUE(QTest::qWaitFor([&] { return box->property("contentY").toDouble() > 0; }, 10000));
}

// A long reply builds only the blocks near what the window shows, and a code block of 20,000
// lines only its pieces there; scrolling the page to its middle builds the rows there.
TEST(MessageView, LongContentIsBuiltOnlyNearTheWindow) {
  QStringList paragraphs;
  for (int i = 0; i < 3000; ++i)
    paragraphs << QStringLiteral("Paragraph %1 of a long reply, with a few more words.").arg(i);
  QStringList lines;
  for (int i = 0; i < 20000; ++i)
    lines << QStringLiteral("let value%1 = compute(%1);").arg(i);
  struct Case {
    const char* what;
    QString reply;
    const char* row;
  };
  const Case cases[] = {
      {"prose", paragraphs.join("\n\n"), "markdownParagraph"},
      {"code", "```rust\n" + lines.join('\n') + "\n```", "markdownCodePiece"},
  };
  for (const auto& c : cases) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    ASSERT_NE(h.load(kScrolledMarkdown), nullptr) << h.warnings().join('\n').toStdString();
    auto* page = h.root();
    auto* markdown = h.find("markdown");
    page->setProperty("reply", c.reply);
    const auto frame = [&] { render_frame(h); };
    // Long texts are parsed off the GUI thread.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          frame();
          return !h.findAll(c.row).isEmpty();
        },
        60000))
        << c.what;
    // Rows are built within a window's height of the window.
    const double margin = h.window().height();
    const auto check = [&](const char* where) {
      int in_sight = 0;
      for (auto* row : h.findAll(c.row)) {
        const QRectF r = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        EXPECT_TRUE(r.bottom() >= -margin - 1 && r.top() <= h.window().height() + margin + 1)
            << c.what << " " << where << ": a row built at " << r.top();
        in_sight += r.bottom() > 0 && r.top() < h.window().height();
      }
      EXPECT_GT(in_sight, 0) << c.what << " " << where;
    };
    check("at the top");
    page->setProperty("contentY", markdown->height() / 2);
    for (int i = 0; i < 4; ++i)
      frame();
    check("in the middle");
  }
}

// A code block that grows lays out its last piece again, not the pieces before it.
TEST(MessageView, AGrowingCodeBlockKeepsThePiecesBeforeItsLast) {
  QuickHarness h(kit::Brightness::light, {800, 2000});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  // The last of three rows grows, and stays the last.
  static_assert(kCodePieceLines > 20);
  const int lines = 2 * kCodePieceLines + 5;
  QString code;
  for (int i = 0; i < lines; ++i)
    code += QStringLiteral("step(%1);\n").arg(i);
  const auto pieces = [&] {
    h.root()->setProperty("reply", "```\n" + code + "```");
    h.settle();
    h.grab();
    auto found = h.findAll("markdownCodePiece");
    std::ranges::sort(found, {}, [](QQuickItem* p) { return p->y(); });
    return found;
  };
  const auto before = pieces();
  ASSERT_GE(before.size(), 3);
  QStringList texts;
  for (auto* piece : before)
    texts << piece->property("text").toString();
  for (int i = lines; i < lines + 10; ++i)
    code += QStringLiteral("step(%1);\n").arg(i);
  const auto after = pieces();
  ASSERT_EQ(after.size(), before.size());
  for (qsizetype i = 0; i + 1 < before.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(after[i]->property("text").toString(), texts[i]) << i;
  }
  EXPECT_NE(after.last()->property("text").toString(), texts.last());
}

// The markdown rows a window shows: every item of a block's view (paragraph, heading, code piece,
// ...) with the text it lays out, so a test sees which ones a change made anew or laid out again.
class ShownRows {
public:
  explicit ShownRows(QQuickItem* root) : root_(root) {}
  // The rows built since the last look (new items) and those whose text changed in place.
  struct Rebuilt {
    int blocks = 0;
    int pieces = 0;
  };
  Rebuilt look() {
    Rebuilt rebuilt;
    QHash<QQuickItem*, QString> now;
    walk(root_, now);
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
      const auto was = texts_.constFind(it.key());
      if (was != texts_.cend() && *was == it.value())
        continue;
      (it.key()->objectName() == u"markdownCodePiece" ? rebuilt.pieces : rebuilt.blocks) += 1;
      if (was == texts_.cend())
        QObject::connect(it.key(), &QObject::destroyed, &context_,
                         [this, item = it.key()] { texts_.remove(item); });
    }
    texts_ = now;
    return rebuilt;
  }
  int count() const { return static_cast<int>(texts_.size()); }

private:
  static void walk(QQuickItem* item, QHash<QQuickItem*, QString>& out) {
    static const QStringList kRows = {"markdownParagraph", "markdownHeading", "markdownCodePiece",
                                      "markdownTable",     "markdownList",    "markdownQuote",
                                      "markdownDivider"};
    if (kRows.contains(item->objectName()))
      out.insert(item, item->property("text").toString());
    for (QQuickItem* child : item->childItems())
      walk(child, out);
  }
  QQuickItem* root_;
  QObject context_;
  QHash<QQuickItem*, QString> texts_;
};

// A publish of a reply taller than the window, kept at its end as a streaming reply is, builds
// or lays out again only the blocks whose content changed; the rest of the shown rows stay as
// they were, and the model holds what a fresh parse of the text gives.
TEST(MessageView, APublishRebuildsOnlyTheBlocksThatChanged) {
  QStringList paragraphs;
  // Paragraphs of different heights, as a reply has: the rows' heights differ.
  for (int i = 0; i < 600; ++i)
    paragraphs << QStringLiteral("Paragraph %1 of a long reply, with a few more words.").arg(i) +
                      QStringLiteral(" And more.").repeated(i % 7 * 12);
  const QString base = "# Long\n\n" + paragraphs.join("\n\n");
  QString lines;
  for (int i = 0; i < 160; ++i)
    lines += QStringLiteral("step(%1);\n").arg(i);
  struct Case {
    const char* what;
    QString start;
    QStringList publishes;
    // Blocks that may change per publish, and code pieces.
    int blocks, pieces;
  };
  const QString code = base + "\n\n```\n" + lines;
  const Case cases[] = {
      {"words appended to the last paragraph",
       base,
       {base + " and", base + " and more", base + " and more words"},
       1,
       0},
      {"a paragraph after the last",
       base,
       {base + "\n\nNew", base + "\n\nNew one", base + "\n\nNew one\n\nAnd another"},
       1,
       0},
      {"the last paragraph becomes a heading",
       base,
       {base + "\n\nTitle", base + "\n\nTitle\n---", base + "\n\nTitle\n---\n\nText"},
       1,
       0},
      {"a code block growing a line at a time",
       code,
       {code + "step(x);\n", code + "step(x);\nstep(y);\n", code + "step(x);\nstep(y);\n```"},
       1,
       1},
  };
  for (const auto& c : cases) {
    QuickHarness h(kit::Brightness::light, {800, 600});
    ASSERT_NE(h.load(kScrolledMarkdown), nullptr) << h.warnings().join('\n').toStdString();
    auto* page = h.root();
    auto* markdown = h.find("markdown");
    const auto frame = [&] { render_frame(h); };
    auto* model = markdown->property("model").value<MarkdownBlocksModel*>();
    ASSERT_NE(model, nullptr);
    // Each publish is followed by frames at the end, as the transcript keeps a streaming reply;
    // a long text is parsed off the GUI thread, so the frames go on until its blocks are there.
    const auto show = [&](const QString& text) {
      page->setProperty("reply", text);
      const MdBlocks fresh = parse_markdown_blocks(stabilize_markdown_tail(text));
      const bool parsed = QTest::qWaitFor(
          [&] {
            page->setProperty("contentY", std::max(0.0, markdown->height() - page->height()));
            frame();
            return model->blocks() == fresh;
          },
          60000);
      for (int i = 0; i < 3; ++i) {
        page->setProperty("contentY", std::max(0.0, markdown->height() - page->height()));
        frame();
      }
      return parsed;
    };
    ShownRows rows(markdown);
    ASSERT_TRUE(show(c.start)) << c.what;
    rows.look();
    ASSERT_GE(rows.count(), 2) << c.what;
    for (qsizetype i = 0; i < c.publishes.size(); ++i) {
      EXPECT_TRUE(show(c.publishes[i])) << c.what << " " << i;
      const auto rebuilt = rows.look();
      EXPECT_LE(rebuilt.blocks, c.blocks) << c.what << " " << i;
      EXPECT_LE(rebuilt.pieces, c.pieces) << c.what << " " << i;
    }
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

} // namespace
} // namespace client::chat::test
