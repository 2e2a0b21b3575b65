#include "client/chat/markdown_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace client::chat {
namespace {

MdInline text(QString t) {
  return {MdText{std::move(t)}};
}
MdBlock paragraph(MdInlines inlines) {
  return {MdParagraph{std::move(inlines)}};
}

TEST(MarkdownTail, RepairTable) {
  struct Case {
    QString in, want;
  };
  const Case cases[] = {
      {"see [the docs", "see "},
      {"see [the docs](https://exa", "see "},
      {"look ![alt](http://x/y.pn", "look "},
      {"a **bold ~~gone", "a **bold ~~gone~~**"},
      {"a ~~x **y", "a ~~x **y**~~"},
      {"use `code", "use `code`"},
      {"**a** ~~b~~ `c`", "**a** ~~b~~ `c`"},
      {"```\ncode **", "```\ncode **"},
      {"**open\n\nlast **x** para", "**open\n\nlast **x** para"},
      {"done **x\n\n", "done **x\n\n"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stabilize_markdown_tail(c.in), c.want) << c.in.toStdString();
}

TEST(MarkdownParse, BlankTextGivesNoBlocks) {
  EXPECT_TRUE(parse_markdown_blocks("").empty());
  EXPECT_TRUE(parse_markdown_blocks("  \n\n \n").empty());
}

TEST(MarkdownParse, TaskItemsListStartAndCode) {
  const auto blocks =
      parse_markdown_blocks("- [x] done\n- [ ] open\n- plain\n\n7. seven\n8. eight\n\n"
                            "```Rust extra\nfn main() {}\n```\n");
  ASSERT_EQ(blocks.size(), 3u);
  const auto& tasks = std::get<MdListBlock>(blocks[0].node);
  EXPECT_FALSE(tasks.ordered);
  EXPECT_EQ(tasks.start, 1);
  ASSERT_EQ(tasks.items.size(), 3u);
  EXPECT_EQ(tasks.items[0].checked, true);
  EXPECT_EQ(tasks.items[0].blocks, (MdBlocks{paragraph({text("done")})}));
  EXPECT_EQ(tasks.items[1].checked, false);
  EXPECT_EQ(tasks.items[2].checked, std::nullopt);
  const auto& ordered = std::get<MdListBlock>(blocks[1].node);
  EXPECT_TRUE(ordered.ordered);
  EXPECT_EQ(ordered.start, 7);
  EXPECT_EQ(std::get<MdCodeBlock>(blocks[2].node), (MdCodeBlock{"Rust", "fn main() {}"}));
  EXPECT_EQ(std::get<MdCodeBlock>(parse_markdown_blocks("    indented\n")[0].node),
            (MdCodeBlock{std::nullopt, "indented"}));
}

TEST(MarkdownParse, TableKeepsShortRowsAndAlignments) {
  const auto blocks = parse_markdown_blocks(
      "| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 |\n| x | | z |\n| p | q | r | s |\n");
  ASSERT_EQ(blocks.size(), 1u);
  const auto& table = std::get<MdTable>(blocks[0].node);
  EXPECT_EQ(table.alignments,
            (std::vector{MdCellAlignment::Left, MdCellAlignment::Center, MdCellAlignment::Right}));
  ASSERT_EQ(table.header.size(), 3u);
  // A short row keeps the cells written, an empty cell written between pipes stays, and cells
  // beyond the header's width are not part of the table.
  const std::vector<MdRow> want = {
      {{text("1")}, {text("2")}},
      {{text("x")}, {}, {text("z")}},
      {{text("p")}, {text("q")}, {text("r")}},
  };
  EXPECT_EQ(table.rows, want);
}

TEST(MarkdownParse, HtmlStaysLiteralAndBreaksAreNewlines) {
  const auto blocks =
      parse_markdown_blocks("<div onclick=\"x()\">hi</div>\n\nan <b>inline</b> tag\nsoft  \nhard");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], paragraph({text("<div onclick=\"x()\">hi</div>")}));
  EXPECT_EQ(blocks[1],
            paragraph({text("an "), text("<b>"), text("inline"), text("</b>"), text(" tag"),
                       text("\n"), text("soft"), text("\n"), text("hard")}));
}

TEST(MarkdownParse, InlinesLinksAndImages) {
  const auto blocks = parse_markdown_blocks(
      "**b** *e* ~~s~~ `c` [l](https://x.y) ![alt](http://i/p.png) ![](http://i/q.png) "
      "www.example.com");
  ASSERT_EQ(blocks.size(), 1u);
  const auto& in = std::get<MdParagraph>(blocks[0].node).inlines;
  const MdInlines want = {
      {MdStrong{{text("b")}}},
      text(" "),
      {MdEmphasis{{text("e")}}},
      text(" "),
      {MdStrikethrough{{text("s")}}},
      text(" "),
      {MdInlineCode{"c"}},
      text(" "),
      {MdLink{"https://x.y", {text("l")}}},
      text(" "),
      {MdLink{"http://i/p.png", {text("alt")}}},
      text(" "),
      {MdLink{"http://i/q.png", {text("http://i/q.png")}}},
      text(" "),
      {MdLink{"http://www.example.com", {text("www.example.com")}}},
  };
  EXPECT_EQ(in, want);
}

TEST(MarkdownParse, EveryParseStartsClean) {
  const auto first = parse_markdown_blocks("[ref]: https://evil.example\n\n[ref]");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MdLink>(std::get<MdParagraph>(first[0].node).inlines[0].node));
  // A later message that only names the label sees no definition.
  const auto later = parse_markdown_blocks("[ref]");
  ASSERT_EQ(later.size(), 1u);
  for (const auto& node : std::get<MdParagraph>(later[0].node).inlines)
    EXPECT_TRUE(std::holds_alternative<MdText>(node.node));
}

TEST(MarkdownParse, DeepNestingIsBoundedAndValuesHashAlike) {
  auto blocks = parse_markdown_blocks(QString("- ").repeated(10000) + "x");
  ASSERT_EQ(blocks.size(), 1u);
  int depth = 0;
  const MdBlock* at = &blocks[0];
  while (const auto* list = std::get_if<MdListBlock>(&at->node)) {
    ++depth;
    at = &list->items.back().blocks.back();
  }
  EXPECT_LE(depth, kMaxMarkdownNesting);
  EXPECT_EQ(*at, paragraph({text("x")}));
  const auto quotes = parse_markdown_blocks(QString(">").repeated(10000) + " deep");
  ASSERT_EQ(quotes.size(), 1u);

  const auto a = parse_markdown_blocks("# T\n\n> q **b**\n\n| x |\n|---|\n| y |\n");
  const auto b = parse_markdown_blocks("# T\n\n> q **b**\n\n| x |\n|---|\n| y |\n");
  ASSERT_EQ(a, b);
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(md_hash(a[i]), md_hash(b[i]));
  EXPECT_NE(md_hash(a[1]), md_hash(parse_markdown_blocks("> q **c**")[0]));
}

// The inlines of a value, each with how many emphasis, link and strikethrough levels hold it;
// walked with a stack of its own, as the values under test are the deep ones.
int inline_depth(const MdInlines& top, QString& text) {
  int deepest = 0;
  std::vector<std::pair<const MdInlines*, int>> todo{{&top, 0}};
  while (!todo.empty()) {
    const auto [inlines, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& node : *inlines) {
      std::visit(
          [&](const auto& n) {
            if constexpr (requires { n.children; })
              todo.push_back({&n.children, depth + 1});
            else if constexpr (requires { n.text; })
              text += n.text;
          },
          node.node);
    }
  }
  return deepest;
}

TEST(MarkdownParse, DeepInlineNestingIsBoundedAndKeepsItsText) {
  struct Case {
    const char* name;
    QString text;
  };
  const Case cases[] = {
      {"emphasis", QString("*").repeated(45000) + "x" + QString("*").repeated(45000)},
      {"underscores", QString("_").repeated(50000) + "x" + QString("_").repeated(50000)},
      {"open only", QString("*").repeated(45000) + "x"},
      {"strong and emphasis", QString("*_").repeated(30000) + "x" + QString("_*").repeated(30000)},
      {"strikethrough", QString("~~a ").repeated(20000) + "x" + QString(" b~~").repeated(20000)},
      {"links", QString("[*").repeated(20000) + "x" + QString("*](u)").repeated(20000)},
      {"in a list item", "- " + QString("*").repeated(45000) + "x" + QString("*").repeated(45000)},
      {"in a table cell", "| h |\n|---|\n| " + QString("*").repeated(20000) + "x" +
                              QString("*").repeated(20000) + " |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = parse_markdown_blocks(c.text);
    ASSERT_FALSE(blocks.empty());
    const MdBlock* block = &blocks[0];
    if (const auto* list = std::get_if<MdListBlock>(&block->node))
      block = &list->items.at(0).blocks.at(0);
    MdInlines inlines;
    if (const auto* paragraph = std::get_if<MdParagraph>(&block->node))
      inlines = paragraph->inlines;
    else if (const auto* table = std::get_if<MdTable>(&block->node))
      inlines = table->rows.at(0).at(0);
    QString text;
    EXPECT_LE(inline_depth(inlines, text), kMaxMarkdownNesting);
    EXPECT_TRUE(text.contains(u'x'));
  }
}

// A reply parsed as it streams, cut at every character, parses to what a parse of the whole text
// gives; so do texts that replace it, and the same cuts after the tail repair. The documents hold
// what a resumed parse could get wrong: blocks that end only by the next one's first line
// (paragraphs interrupted, setext headings, a table taking a paragraph's last line, lists that go
// on after a blank line, open code and HTML blocks, lazy quote lines), "\r" line breaks, and a
// link reference defined after its use.
TEST(MarkdownStreamParse, EveryCutParsesAsTheWholeText) {
  struct Case {
    const char* name;
    QString text;
    // Whether the last parse of the whole text starts after its first block.
    bool resumes;
  };
  const Case cases[] = {
      {"blocks apart",
       "# Title\n\nSome **bold** text\nand more.\n\n- one\n- two\n\n```cpp\nint x;\n\nint "
       "y;\n```\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\n> quote\n\n---\n\nlast `code`",
       true},
      {"interrupted paragraphs",
       "intro\n- a\n- b\n# H\ntext\n> q\nlazy\n***\n1. x\n2) y\n```\nc\n```\nafter", true},
      {"setext and tables",
       "Para\n\nTitle\n===\n\np2\n| a | b |\n|---|---|\n| 1 | 2 |\n\nx\n---\ny", true},
      {"lists going on",
       "1. a\n\n2. b\n\n10) c\n\n- d\n\n  more d\n\n* e\n\n      code in e\n\ntext", true},
      {"html and indented code",
       "<div>\nx\n</div>\n\n<!-- c\n\nstill -->\n\n<p>a</p>\n\npara\n\n    code\n\n    "
       "more\n\nafter",
       true},
      {"fences in lists", "- item\n\n  ```\n  code\n\n  more\n  ```\n- next\n\n~~~\ny\n~~~\nz",
       true},
      {"carriage returns", "a\r\n\r\n# h\r\nb\r\rc\r\n\r\nd", true},
      {"reference after use", "see [ref] here\n\nmore text\n\n[ref]: https://x.y\n\nend", false},
  };
  MarkdownStreamParser across; // one parser for every case: each text replaces the last
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownStreamParser parser;
    for (qsizetype cut = 0; cut <= c.text.size(); ++cut) {
      const QString prefix = c.text.left(cut);
      ASSERT_EQ(parser.parse(prefix), parse_markdown_blocks(prefix)) << cut;
      const QString stable = stabilize_markdown_tail(prefix);
      ASSERT_EQ(across.parse(stable), parse_markdown_blocks(stable)) << cut;
    }
    EXPECT_EQ(parser.last_parse_start() > 0, c.resumes);
    // Cut back and grown again: the blocks the shorter text no longer holds are not kept.
    for (const qsizetype cut : {c.text.size() / 2, qsizetype{0}, c.text.size()})
      ASSERT_EQ(parser.parse(c.text.left(cut)), parse_markdown_blocks(c.text.left(cut))) << cut;
  }
}

} // namespace
} // namespace client::chat
