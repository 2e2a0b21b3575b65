/*
 * Checks that code turns into HTML with inline colours, that unrecognised languages fall back to
 * the plain form, and that the QML item shows plain text until its highlighted result arrives. The
 * markup test calls the conversion functions directly, while the other two create an application
 * object first.
 */
#include "client/kit/code_highlight.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

namespace client::kit {
namespace {

// `QCoreApplication` keeps references to `argc` and `argv`, so they are members declared ahead of
// `app`: they are built before it and destroyed after it.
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
  // Case does not matter in a language name: the upper-case spelling must give the same HTML,
  // whereas the light map two lines below must give a different one.
  EXPECT_EQ(hl.highlight_blocking(code, "RUST", true), lower);
  EXPECT_EQ(hl.highlight_blocking(code, "rs", true), lower); // the library's alias
  EXPECT_NE(hl.highlight_blocking(code, "rust", false), lower);
  for (const QString lang : {"", "not-a-language", "  "})
    EXPECT_EQ(hl.highlight_blocking(code, lang, true), plain_code_html(code)) << lang.toStdString();
}

TEST(CodeHighlight, OnlyTheLibraryMarkupIsRead) {
  EXPECT_EQ(styled_code_html("<span class=\"hljs-comment\">// x</span>", false),
            "<span style=\"color:#008000;\">// x</span>");
  EXPECT_EQ(styled_code_html("<span class=\"hljs-addition\">+</span>", true),
            "<span style=\"background-color:#144212;\">+</span>");
  // A class without a style loses its attribute but keeps the span, so the closing tag still
  // matches.
  EXPECT_EQ(styled_code_html("<span class=\"hljs-unknown\">u</span>", true), "<span>u</span>");
  // Any tag other than the library's spans is text: its opening bracket is escaped, which is
  // enough to stop it being read as markup.
  EXPECT_EQ(styled_code_html("a<img src=x>", true), "a&lt;img src=x>");
  EXPECT_EQ(code_token_styles(true).count("root"), 0);
}

TEST(CodeHighlight, QmlFaceTurnsPlainThenHighlighted) {
  App app;
  CodeHighlight item;
  item.set_language("Python");
  item.set_code("def f(): return 1");
  EXPECT_EQ(item.html(), "def f(): return 1");
  // The result comes from the highlighter's thread; wait for its delivery, not for a time.
  for (int i = 0; i < 3000 && item.html() == "def f(): return 1"; ++i) {
    // 3000 rounds of 5 ms bound the wait at about 15 seconds. `processEvents` is what lets a
    // result queued from the other thread reach the item, since no event loop runs here.
    QThread::msleep(5);
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(item.html().contains("<span style=")) << item.html().toStdString();
}

} // namespace
} // namespace client::kit
