#include "client/chat/code_highlight.h"
#include "client/kit/test/gui_app.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace client::chat {

// A failed comparison of lines shows each run's text and style.
void PrintTo(const CodeRun& run, std::ostream* os) {
  *os << '"' << run.text.toStdString() << "\" "
      << (run.style.color ? run.style.color->name().toStdString() : "-") << ' '
      << (run.style.background ? run.style.background->name().toStdString() : "-")
      << (run.style.italic ? " italic" : "") << (run.style.bold ? " bold" : "");
}

namespace {

// The highlighter's lines for the code, taken as the GUI thread takes them: as an event.
std::vector<CodeLine> highlighted(const QString& code, const QString& language, bool dark,
                                  int chunk_lines = CodeHighlighter::kChunkLines) {
  QObject receiver;
  std::optional<std::vector<CodeLine>> result;
  CodeHighlighter::instance().request_lines(
      code, language, dark, &receiver, [&](const std::vector<CodeLine>& lines) { result = lines; },
      chunk_lines);
  while (!result)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return *result;
}

QString text_of(const std::vector<CodeLine>& lines) {
  QStringList out;
  for (const auto& line : lines) {
    QString text;
    for (const auto& run : line)
      text += run.text;
    out << text;
  }
  return out.join(u'\n');
}

bool any_run(const std::vector<CodeLine>& lines, const std::function<bool(const CodeRun&)>& test) {
  for (const auto& line : lines)
    for (const auto& run : line)
      if (test(run))
        return true;
  return false;
}

TEST(CodeHighlight, LanguageNamesAndFallbacks) {
  const QString code = "fn main() { let x = \"<b>\"; }";
  const auto lower = highlighted(code, "rust", true);
  EXPECT_NE(lower, plain_code_lines(code));
  EXPECT_TRUE(any_run(lower, [](const CodeRun& run) { // keyword, dark map
    return run.text == "fn" && run.style.color == QColor::fromRgb(0xFF569CD6);
  }));
  // The code's own markup is text: decoded back to what was written, never read as tags.
  EXPECT_EQ(text_of(lower), code);
  EXPECT_TRUE(any_run(lower, [](const CodeRun& run) { return run.text.contains("\"<b>\""); }));
  EXPECT_EQ(highlighted(code, "RUST", true), lower);
  EXPECT_EQ(highlighted(code, "rs", true), lower); // the library's alias
  EXPECT_NE(highlighted(code, "rust", false), lower);
  for (const QString lang : {"", "not-a-language", "  "})
    EXPECT_EQ(highlighted(code, lang, true), plain_code_lines(code)) << lang.toStdString();
}

// What a reader sees: each character of the text with its style, lines apart.
std::vector<std::string> seen(const std::vector<CodeLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (const auto& run : line)
      for (const QChar c : run.text)
        out.push_back(QStringLiteral("%1 %2 %3%4%5")
                          .arg(c, run.style.color ? run.style.color->name() : "-",
                               run.style.background ? run.style.background->name() : "-",
                               run.style.italic ? "i" : "", run.style.bold ? "b" : "")
                          .toStdString());
    out.emplace_back("\\n");
  }
  return out;
}

TEST(CodeHighlight, PiecesLookLikeOneCall) {
  struct Case {
    QString language, code;
  };
  // Constructs that run across the pieces' borders (every 3 lines here).
  const Case cases[] = {
      {"cpp", "int a = 1;\n/* a comment\nover\nmany\nlines */ int b = 2;\n"
              "const char* s = \"x\";\n// done\n"},
      {"python", "def f():\n    \"\"\"Doc\n    string\n    over lines\"\"\"\n    return 1\n"},
      {"javascript", "const t = `a\n${x}\nb\nc`;\nlet y = /re/g;\n"},
      {"json", "{\n  \"a\": [\n    1,\n    true\n  ]\n}"},
  };
  for (const auto& c : cases) {
    const auto whole = highlighted(c.code, c.language, true, 0);
    ASSERT_NE(whole, plain_code_lines(c.code)) << c.language.toStdString();
    EXPECT_EQ(seen(highlighted(c.code, c.language, true, 3)), seen(whole))
        << c.language.toStdString();
  }
}

TEST(CodeHighlight, OnlyTheLibraryMarkupIsRead) {
  struct Case {
    QString html;
    bool dark;
    std::vector<CodeLine> want;
  };
  const Case cases[] = {
      {"<span class=\"hljs-comment\">// x</span>",
       false,
       {{{"// x", {QColor::fromRgb(0xFF008000), {}}}}}},
      {"<span class=\"hljs-addition\">+</span>",
       true,
       {{{"+", {{}, QColor::fromRgb(0xFF144212)}}}}},
      {"<span class=\"hljs-unknown\">u</span>", true, {{{"u", {}}}}},
      {"a<img src=x>", true, {{{"a<img src=x>", {}}}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(styled_code_lines(c.html, c.dark), c.want) << c.html.toStdString();
  EXPECT_EQ(code_token_styles(true).count("root"), 0);
}

// Views are destroyed while their highlights are on the way (a reply scrolled away, a session
// closed): the result reaches only a receiver still there, on this thread.
TEST(CodeHighlight, AResultReachesOnlyAReceiverStillThere) {
  auto& hl = CodeHighlighter::instance();
  int gone_calls = 0;
  for (int i = 0; i < 200; ++i) {
    auto* gone = new QObject;
    hl.request_lines(QStringLiteral("int a = %1;").arg(i), "cpp", false, gone,
                     [&](const std::vector<CodeLine>&) { ++gone_calls; });
    delete gone;
  }
  QObject kept;
  std::optional<std::vector<CodeLine>> result;
  QThread* on = nullptr;
  hl.request_lines("int b = 2;", "cpp", false, &kept, [&](const std::vector<CodeLine>& lines) {
    result = lines;
    on = QThread::currentThread();
  });
  // Results come in order: when the kept one's is here, every earlier one was handled.
  while (!result)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(gone_calls, 0);
  EXPECT_EQ(on, QThread::currentThread());
  EXPECT_TRUE(any_run(*result, [](const CodeRun& run) { return run.style.color.has_value(); }))
      << text_of(*result).toStdString();
}

TEST(CodeHighlight, LinesOfStyledRuns) {
  const CodeTokenStyle comment = code_token_styles(false).value("comment");
  const CodeTokenStyle keyword = code_token_styles(false).value("keyword");
  CodeTokenStyle strong_comment = comment;
  strong_comment.bold = true;
  struct Case {
    const char* name;
    QString html;
    std::vector<CodeLine> want;
  };
  const Case cases[] = {
      {"entities decoded",
       "a &lt;b&gt; &amp;&amp; &quot;c&quot; &#x27;d&#x27;",
       {{{"a <b> && \"c\" 'd'", {}}}}},
      {"a span over a line break",
       "x <span class=\"hljs-comment\">/* one\ntwo */</span> y\n\nz",
       {{{"x ", {}}, {"/* one", comment}}, {{"two */", comment}, {" y", {}}}, {}, {{"z", {}}}}},
      {"nested spans keep the outer style",
       "<span class=\"hljs-comment\">a <span class=\"hljs-strong\">b</span>"
       "<span class=\"hljs-unknown\">c</span></span><span class=\"hljs-keyword\">if</span>",
       {{{"a ", comment}, {"b", strong_comment}, {"c", comment}, {"if", keyword}}}},
      {"markup not the library's is text", "<b>x</b>", {{{"<b>x</b>", {}}}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(styled_code_lines(c.html, false), c.want) << c.name;
  EXPECT_EQ(plain_code_lines("a\n\nb"), (std::vector<CodeLine>{{{"a", {}}}, {}, {{"b", {}}}}));
}

// The QML face writes the code into a document a line at a time: plain at once, coloured when the
// highlighter's result comes (laid over the text, so a word picked meanwhile stays picked), and a
// code that grows by a line rewrites that line alone (the document changes only after the lines
// before it, both times).
TEST(CodeHighlight, QmlFaceWritesOnlyTheLinesThatChanged) {
  QTextDocument doc;
  // Laid out, as a TextEdit's is: only then does the document tell what changed.
  ASSERT_NE(doc.documentLayout(), nullptr);
  CodeHighlight item;
  item.set_text_document(&doc);
  item.set_language("Python");
  const QString code = "def f():\n    return 1";
  item.set_code(code);
  EXPECT_EQ(doc.toPlainText(), code);
  EXPECT_TRUE(item.pending());
  const auto coloured = [&](int position) {
    QTextCursor cursor(&doc);
    cursor.setPosition(position + 1);
    return cursor.charFormat().foreground().style() != Qt::NoBrush;
  };
  EXPECT_FALSE(coloured(0));
  QTextCursor picked(&doc);
  picked.setPosition(4);
  picked.setPosition(5, QTextCursor::KeepAnchor);
  ASSERT_EQ(picked.selectedText(), "f");
  // The result comes from the highlighter's thread as an event; wait for it, not for a time.
  while (item.pending())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(doc.toPlainText(), code);
  EXPECT_TRUE(coloured(0)); // "def"
  EXPECT_EQ(picked.selectedText(), "f");

  std::vector<int> changed_from;
  QObject::connect(&doc, &QTextDocument::contentsChange,
                   [&](int from, int, int) { changed_from.push_back(from); });
  const int written = item.lines_written();
  item.set_code(code + "\nif f(): pass");
  while (item.pending())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(doc.toPlainText(), code + "\nif f(): pass");
  EXPECT_TRUE(coloured(0));
  ASSERT_FALSE(changed_from.empty());
  for (int from : changed_from)
    EXPECT_GE(from, code.size()) << from;
  EXPECT_EQ(item.lines_written() - written, 2); // the new line, plain then coloured

  // Many changes before any colours come (a block streamed a line a publish): the answers to
  // the earlier ones never show over the last one's.
  QString grown = code;
  for (int i = 0; i < 20; ++i) {
    grown += QStringLiteral("\nif x%1: pass").arg(i);
    item.set_code(grown);
  }
  while (item.pending())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(doc.toPlainText(), grown);
  EXPECT_TRUE(coloured(grown.lastIndexOf(QStringLiteral("if")))); // the last line's keyword

  // A shorter code drops the lines after it; no language: plain, and nothing on its way.
  item.set_code("x = 1");
  item.set_language("");
  EXPECT_FALSE(item.pending());
  EXPECT_EQ(doc.toPlainText(), "x = 1");
  EXPECT_FALSE(coloured(0));
}

// Code from the middle of a longer block is coloured after what comes before it: a comment opened
// in the lines before keeps its colour into the code, though only the code's own lines are shown;
// lines before given later colour it again.
TEST(CodeHighlight, QmlFaceColoursCodeAfterTheLinesBeforeIt) {
  const QColor comment = *code_token_styles(false).value("comment").color;
  const QString code = "still */ int x;\nint y;";
  struct Case {
    const char* name;
    QString before;
    bool first_is_comment;
  };
  const Case cases[] = {
      {"nothing before", "", false},
      {"a comment opened before", "int a;\n/* open", true},
      {"a comment closed before", "/* a */ int a;", false},
  };
  for (const Case& c : cases) {
    QTextDocument doc;
    ASSERT_NE(doc.documentLayout(), nullptr);
    CodeHighlight item;
    item.set_text_document(&doc);
    item.set_language("cpp");
    item.set_lines_before(c.before);
    item.set_code(code);
    while (item.pending())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto colour_at = [&](int position) {
      QTextCursor cursor(&doc);
      cursor.setPosition(position + 1);
      return cursor.charFormat().foreground().color();
    };
    EXPECT_EQ(doc.toPlainText(), code) << c.name;
    EXPECT_EQ(colour_at(0) == comment, c.first_is_comment) << c.name;
    // "int" on the second line is a keyword whatever came before.
    EXPECT_NE(colour_at(static_cast<int>(code.indexOf("int y"))), comment) << c.name;
    if (!c.first_is_comment) {
      item.set_lines_before("/* open");
      EXPECT_TRUE(item.pending()) << c.name;
      while (item.pending())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      EXPECT_EQ(doc.toPlainText(), code) << c.name;
      EXPECT_EQ(colour_at(0), comment) << c.name;
    }
  }
}

// Queues highlighting and ends the process as the app's `main` ends: its application goes first,
// then the process's statics, while the highlighter's thread still has the requests.
[[noreturn]] void exit_with_requests_queued() {
  QObject receiver;
  bool styled = false;
  CodeHighlighter::instance().request_lines(QStringLiteral("int x; // first"),
                                            QStringLiteral("cpp"), false, &receiver,
                                            [&](const std::vector<CodeLine>&) { styled = true; });
  while (!styled)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const QString code = QStringLiteral("int x = 1; // a comment\n").repeated(200);
  for (int i = 0; i < 8; ++i)
    CodeHighlighter::instance().request_lines(code, QStringLiteral("cpp"), i % 2 == 0, &receiver,
                                              [](const std::vector<CodeLine>&) {});
  const_cast<::testing::Environment*>(kit::test::kGuiApp)->TearDown();
  std::exit(0);
}

// The process can end while the highlighter still has requests queued (a long reply streaming
// at quit): nothing it reads may be gone before it stops.
TEST(CodeHighlightDeathTest, TheProcessEndsWhileRequestsAreQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_requests_queued(), ::testing::ExitedWithCode(0), "");
}

// The first highlighting of a process, which loads the library into its engine.
[[noreturn]] void highlight_first() {
  EXPECT_FALSE(
      highlighted(QStringLiteral("int x = 1; // one"), QStringLiteral("cpp"), false).empty());
  std::fflush(stderr);
  std::_Exit(0);
}

// A normal run prints nothing a person must read past: the engine's compiler has much to say of
// the library's code as it loads, and none of it reaches standard error.
TEST(CodeHighlightDeathTest, LoadingTheLibraryPrintsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(highlight_first(), ::testing::ExitedWithCode(0),
              ::testing::Not(::testing::HasSubstr("highlight")));
}

} // namespace
} // namespace client::chat
