#include "client/chat/code_highlight.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <optional>

#include <gtest/gtest.h>

namespace client::chat {
namespace {

struct App {
  int argc = 1;
  char arg0[8] = "test";
  char* argv[1] = {arg0};
  QCoreApplication app{argc, argv};
};

TEST(CodeHighlight, LanguageNamesAndFallbacks) {
  App app;
  auto& hl = CodeHighlighter::instance();
  const QString code = "fn main() { let x = \"<b>\"; }";
  const QString lower = hl.highlight_blocking(code, "rust", true);
  EXPECT_NE(lower, plain_code_html(code));
  EXPECT_TRUE(lower.contains("color:#569cd6")) << lower.toStdString(); // keyword, dark map
  EXPECT_TRUE(lower.contains("&lt;b&gt;"));
  EXPECT_FALSE(lower.contains("<b>"));
  EXPECT_EQ(hl.highlight_blocking(code, "RUST", true), lower);
  EXPECT_EQ(hl.highlight_blocking(code, "rs", true), lower); // the library's alias
  EXPECT_NE(hl.highlight_blocking(code, "rust", false), lower);
  for (const QString lang : {"", "not-a-language", "  "})
    EXPECT_EQ(hl.highlight_blocking(code, lang, true), plain_code_html(code)) << lang.toStdString();
}

// What a reader sees: each character of the text with the styles of the spans around it.
std::vector<std::pair<QChar, QString>> seen(const QString& html) {
  std::vector<std::pair<QChar, QString>> out;
  QStringList open;
  for (qsizetype i = 0; i < html.size();) {
    if (html.at(i) == u'<') {
      const qsizetype end = html.indexOf(u'>', i);
      const QString tag = html.mid(i, end - i + 1);
      if (tag == "</span>")
        open.removeLast();
      else
        open << tag;
      i = end + 1;
      continue;
    }
    QChar c = html.at(i);
    qsizetype next = i + 1;
    if (c == u'&') {
      const qsizetype semi = html.indexOf(u';', i);
      const QString entity = html.mid(i, semi - i + 1);
      c = entity == "&lt;" ? u'<' : entity == "&gt;" ? u'>' : entity == "&amp;" ? u'&' : u'"';
      next = semi + 1;
    }
    out.emplace_back(c, open.join(""));
    i = next;
  }
  return out;
}

TEST(CodeHighlight, PiecesLookLikeOneCall) {
  App app;
  auto& hl = CodeHighlighter::instance();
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
    const QString whole = hl.highlight_blocking(c.code, c.language, true, 0);
    ASSERT_NE(whole, plain_code_html(c.code)) << c.language.toStdString();
    EXPECT_EQ(seen(hl.highlight_blocking(c.code, c.language, true, 3)), seen(whole))
        << c.language.toStdString();
  }
}

TEST(CodeHighlight, OnlyTheLibraryMarkupIsRead) {
  EXPECT_EQ(styled_code_html("<span class=\"hljs-comment\">// x</span>", false),
            "<span style=\"color:#008000;\">// x</span>");
  EXPECT_EQ(styled_code_html("<span class=\"hljs-addition\">+</span>", true),
            "<span style=\"background-color:#144212;\">+</span>");
  EXPECT_EQ(styled_code_html("<span class=\"hljs-unknown\">u</span>", true), "<span>u</span>");
  EXPECT_EQ(styled_code_html("a<img src=x>", true), "a&lt;img src=x>");
  EXPECT_EQ(code_token_styles(true).count("root"), 0);
}

// Views are destroyed while their highlights are on the way (a reply scrolled away, a session
// closed): the result reaches only a receiver still there, on this thread.
TEST(CodeHighlight, AResultReachesOnlyAReceiverStillThere) {
  App app;
  auto& hl = CodeHighlighter::instance();
  int gone_calls = 0;
  for (int i = 0; i < 200; ++i) {
    auto* gone = new QObject;
    hl.request(QStringLiteral("int a = %1;").arg(i), "cpp", false, gone,
               [&](const QString&) { ++gone_calls; });
    delete gone;
  }
  QObject kept;
  std::optional<QString> result;
  QThread* on = nullptr;
  hl.request("int b = 2;", "cpp", false, &kept, [&](const QString& html) {
    result = html;
    on = QThread::currentThread();
  });
  // Results come in order: when the kept one's is here, every earlier one was handled.
  while (!result)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(gone_calls, 0);
  EXPECT_EQ(on, QThread::currentThread());
  EXPECT_TRUE(result->contains("<span style=")) << result->toStdString();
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

struct GuiApp {
  bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char arg0[8] = "test";
  char* argv[1] = {arg0};
  QGuiApplication app{argc, argv};
};

// The QML face writes the code into a document a line at a time: plain at once, coloured when the
// highlighter's result comes, and a code that grows by a line rewrites that line alone (the
// document changes only after the lines before it, both times).
TEST(CodeHighlight, QmlFaceWritesOnlyTheLinesThatChanged) {
  GuiApp app;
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
  // The result comes from the highlighter's thread as an event; wait for it, not for a time.
  while (item.pending())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(doc.toPlainText(), code);
  EXPECT_TRUE(coloured(0)); // "def"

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
  GuiApp app;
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

} // namespace
} // namespace client::chat
