// Link text patterns: what the pattern finds in a line, trimming, and paths with their line and
// column resolved against a working directory.
#include <gtest/gtest.h>

#include "client/termview/link_patterns.h"

namespace client::termview {
namespace {

// Checks how a link is found and understood, from a raw line of text to a resolved file. The first
// test runs the regular expression over whole lines, the second shortens candidates with the two
// trimming functions, and the third has parseFile split off line and column and resolve the path.
// The tests are independent: each feeds its own literal inputs, not the output of the step before.
// Table rows print their input on failure, which identifies the row.
const QString kCwd = QStringLiteral("/home/me/proj");

// Collects capture 0, the whole match, from left to right, so an expected list fixes the order as
// well as the text. A line without links gives an empty list.
QStringList matches(const QString& line) {
  QStringList found;
  auto it = TextLinkPatterns::link().globalMatch(line);
  while (it.hasNext()) {
    found << it.next().captured(0);
  }
  return found;
}

TEST(LinkPatternsTest, ThePatternFindsUrlsAndPaths) {
  // An invalid QRegularExpression matches nothing, so the rows that expect no links would still
  // pass. Stopping here reports the pattern's own error instead.
  ASSERT_TRUE(TextLinkPatterns::link().isValid())
      << TextLinkPatterns::link().errorString().toStdString();
  struct Case {
    QString line;
    QStringList expected;
  };
  // Spaces stay inside an absolute path, so "/tmp/My Folder/file.txt and more" is captured to the
  // end of the line; cutting the prose is left to trimTrailingPathProse.
  const Case cases[] = {
      {"see https://example.com/a?b=1 now", {"https://example.com/a?b=1"}},
      {"open ./src/notes.txt:12:5 please", {"./src/notes.txt:12:5"}},
      {"in /tmp/My Folder/file.txt and more", {"/tmp/My Folder/file.txt and more"}},
      {"src/main.cpp:3 failed", {"src/main.cpp:3"}},
      {R"(at C:\Users\me\file.txt:3)", {R"(C:\Users\me\file.txt:3)"}},
      {"go to .. then", {".."}},
      {"no links here", {}},
      {"a//b and x/y", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.line), c.expected) << c.line.toStdString();
  }
}

TEST(LinkPatternsTest, Trimming) {
  using R = LinkPathResolver;
  struct Case {
    QString in;
    QString punctuation;
    QString prose;
  };
  // Both functions receive the untrimmed input, so the two results are not chained. For "A_(b))."
  // punctuation trimming drops the dot and one bracket but keeps the bracket that pairs with "(".
  const Case cases[] = {
      {"file:///tmp/a.txt,", "file:///tmp/a.txt", "file:///tmp/a.txt,"},
      {"https://w.org/A_(b)).", "https://w.org/A_(b)", "https://w.org/A_(b))."},
      {"https://x.org/a))", "https://x.org/a)", "https://x.org/a))"},
      {"..", "..", ".."},
      {"/tmp/My Folder/file.txt and more", "/tmp/My Folder/file.txt and more",
       "/tmp/My Folder/file.txt"},
      {"/usr/local/bin is here", "/usr/local/bin is here", "/usr/local/bin is here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::trimTrailingPunctuation(c.in), c.punctuation) << c.in.toStdString();
    EXPECT_EQ(R::trimTrailingPathProse(c.in), c.prose) << c.in.toStdString();
  }
}

TEST(LinkPatternsTest, FilesResolveAgainstTheWorkingDirectory) {
  struct Case {
    QString candidate;
    std::optional<QString> cwd;
    std::optional<LinkedFile> expected;
  };
  // Argument order is path, line, column, working directory, resolved path. The working directory
  // is expected back exactly as passed in, even when nothing could be resolved.
  auto file = [](QString path, std::optional<std::int64_t> line, std::optional<std::int64_t> col,
                 std::optional<QString> cwd, std::optional<QString> resolved) {
    return LinkedFile{std::move(path), line, col, std::move(cwd), std::move(resolved)};
  };
  // An empty expected value means the candidate is no file link; an empty resolved path means it
  // is one that cannot be placed, as with "~" or a missing working directory. "../../../../x"
  // climbs four levels from a directory three deep and stops at the root, giving "/x".
  const Case cases[] = {
      {"./src/notes.txt:12:5", kCwd,
       file("./src/notes.txt", 12, 5, kCwd, "/home/me/proj/src/notes.txt")},
      {"./src/notes.txt:12:5", std::nullopt,
       file("./src/notes.txt", 12, 5, std::nullopt, std::nullopt)},
      {R"(C:\Users\me\file.txt:3)", kCwd,
       file(R"(C:\Users\me\file.txt)", 3, std::nullopt, kCwd, R"(C:\Users\me\file.txt)")},
      {"file:///tmp/x.txt:3", kCwd, file("file:///tmp/x.txt:3", {}, {}, kCwd, "/tmp/x.txt:3")},
      {"~/notes/list.md", kCwd, file("~/notes/list.md", {}, {}, kCwd, std::nullopt)},
      {"$HOME/bin/tool", kCwd, file("$HOME/bin/tool", {}, {}, kCwd, std::nullopt)},
      {"/etc/hosts:22:1.", kCwd, file("/etc/hosts:22:1.", {}, {}, kCwd, "/etc/hosts:22:1.")},
      {"..", kCwd, file("..", {}, {}, kCwd, "/home/me")},
      {".", kCwd, file(".", {}, {}, kCwd, "/home/me/proj")},
      {"../../../../x", kCwd, file("../../../../x", {}, {}, kCwd, "/x")},
      {"src/a.c", QString("file:///home/me/proj"),
       file("src/a.c", {}, {}, QString("file:///home/me/proj"), "/home/me/proj/src/a.c")},
      {"src/a.c", QString("proj"), file("src/a.c", {}, {}, QString("proj"), std::nullopt)},
      {R"(\\server\share\dir\..\f.txt)", kCwd,
       file(R"(\\server\share\dir\..\f.txt)", {}, {}, kCwd, R"(\\server\share\f.txt)")},
      {"https://example.com/a.txt", kCwd, std::nullopt},
      {"plainword", kCwd, std::nullopt},
      {"a.txt:99999999999999999999", kCwd, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkPathResolver::parseFile(c.candidate, c.cwd), c.expected)
        << c.candidate.toStdString();
  }
  // "C:" has the shape of a URI scheme, so a drive path must be refused here or it would pass for
  // a URI.
  EXPECT_FALSE(LinkPathResolver::parseTextUri(R"(C:\Users\me\file.txt:3)"));
  EXPECT_EQ(LinkPathResolver::parseTextUri("file:///tmp/a.txt")->scheme(), "file");
}

} // namespace
} // namespace client::termview
