#include "client/kit/markdown_document.h"

#include <gtest/gtest.h>

namespace client::kit {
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

} // namespace
} // namespace client::kit
