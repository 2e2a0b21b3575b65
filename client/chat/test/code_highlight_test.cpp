#include "client/chat/code_highlight.h"

#include <QCoreApplication>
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

TEST(CodeHighlight, QmlFaceTurnsPlainThenHighlighted) {
  App app;
  CodeHighlight item;
  item.set_language("Python");
  item.set_code("def f(): return 1");
  EXPECT_EQ(item.html(), "def f(): return 1");
  EXPECT_TRUE(item.pending());
  // The result comes from the highlighter's thread as an event; wait for it, not for a time.
  while (item.pending())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_TRUE(item.html().contains("<span style=")) << item.html().toStdString();
  // No language: plain, and nothing on its way.
  item.set_language("");
  EXPECT_FALSE(item.pending());
  EXPECT_EQ(item.html(), "def f(): return 1");
}

} // namespace
} // namespace client::chat
