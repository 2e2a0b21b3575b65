#include "client/chat/line_diff.h"
#include "client/chat/tool_call_block_data.h"

#include <gtest/gtest.h>

namespace client::chat {
namespace {

using K = DiffLineKind;

QString numbered(int from, int to, const QString& prefix = "l") {
  QString out;
  for (int i = from; i <= to; ++i)
    out += prefix + QString::number(i) + "\n";
  return out;
}

std::vector<K> kinds(const std::vector<DiffLine>& lines) {
  std::vector<K> out;
  for (const auto& l : lines)
    out.push_back(l.kind);
  return out;
}

TEST(LineDiff, ContextFoldingTable) {
  struct Case {
    const char* name;
    QString old_text, new_text;
    std::vector<K> want;
  };
  const QString three = "a\nb\nc\n", four = "a\nb\nc\nd\n";
  const Case cases[] = {
      {"identical texts keep every line", numbered(1, 9), numbered(1, 9),
       std::vector<K>(9, K::Context)},
      {"new file", "", "x\ny\nz\n", {K::Added, K::Added, K::Added}},
      {"3 leading lines all shown",
       three + "old\n",
       three + "new\n",
       {K::Context, K::Context, K::Context, K::Removed, K::Added}},
      {"4 leading lines fold",
       four + "old\n",
       four + "new\n",
       {K::Gap, K::Context, K::Context, K::Removed, K::Added}},
      {"run of 5 between changes stays whole",
       "x\n" + numbered(1, 5) + "y\n",
       "X\n" + numbered(1, 5) + "Y\n",
       {K::Removed, K::Added, K::Context, K::Context, K::Context, K::Context, K::Context,
        K::Removed, K::Added}},
      {"run of 6 between changes folds",
       "x\n" + numbered(1, 6) + "y\n",
       "X\n" + numbered(1, 6) + "Y\n",
       {K::Removed, K::Added, K::Context, K::Context, K::Gap, K::Context, K::Context, K::Removed,
        K::Added}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kinds(compute_line_diff(c.old_text, c.new_text)), c.want) << c.name;
}

TEST(LineDiff, OneLineChangeInTwentyIsNumberedOnBothSides) {
  QString changed = numbered(1, 20);
  changed.replace("l10\n", "ten\n");
  const auto lines = compute_line_diff(numbered(1, 20), changed);
  const std::vector<DiffLine> want = {
      {K::Gap, "", std::nullopt, std::nullopt},
      {K::Context, "l8", 8, 8},
      {K::Context, "l9", 9, 9},
      {K::Removed, "l10", 10, std::nullopt},
      {K::Added, "ten", std::nullopt, 10},
      {K::Context, "l11", 11, 11},
      {K::Context, "l12", 12, 12},
      {K::Gap, "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(lines, want);
}

TEST(LineDiff, SuffixNumbersFollowTheShift) {
  const auto lines = compute_line_diff("a\nb\nc\n", "a\nx\ny\nb\nc\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], (DiffLine{K::Context, "c", 3, 5}));
}

TEST(LineDiff, LargeEditsBecomeABlockReplacement) {
  const auto lines = compute_line_diff(numbered(1, 600, "old"), numbered(1, 500, "new"));
  ASSERT_EQ(lines.size(), 1100u);
  for (size_t i = 0; i < 600; ++i)
    ASSERT_EQ(lines[i].kind, K::Removed) << i;
  for (size_t i = 600; i < 1100; ++i)
    ASSERT_EQ(lines[i].kind, K::Added) << i;
  EXPECT_EQ(lines[600].new_number, 1);
}

TEST(LineDiff, LineEndsAreKeptAsWritten) {
  EXPECT_EQ(compute_line_diff("a\n", "a\n").size(), 1u);
  const auto crlf = compute_line_diff("a\r\nb\r\n", "a\r\nc\r\n");
  ASSERT_EQ(crlf.size(), 3u);
  EXPECT_EQ(crlf[0].text, "a\r");
  EXPECT_EQ(crlf[2], (DiffLine{K::Added, "c\r", std::nullopt, 2}));
  // A line end change alone is a change.
  EXPECT_EQ(kinds(compute_line_diff("a\n", "a\r\n")), (std::vector<K>{K::Removed, K::Added}));
}

ToolCallData call(ToolKind kind, QString title, std::vector<ToolLocationData> locations = {},
                  std::vector<ToolCallContentData> contents = {}) {
  return {"id-1",
          std::move(title),
          kind,
          ToolStatus::Completed,
          std::move(locations),
          std::move(contents)};
}

TEST(ToolCallHeader, LabelsAndDetails) {
  const std::optional<QString> repo = QString("/repo");
  struct Case {
    const char* name;
    ToolCallData call;
    std::optional<QString> cwd;
    ToolCallHeader want;
  };
  const Case cases[] = {
      {"read with line",
       call(ToolKind::Read, "Read file", {{"/repo/src/a.txt", 12}}),
       repo,
       {"Read", "src/a.txt:12"}},
      {"further locations",
       call(ToolKind::Read, "r", {{"/repo/src/a.txt", 12}, {"/x", {}}, {"/y", {}}}),
       repo,
       {"Read", "src/a.txt:12 +2"}},
      {"execute shows the command", call(ToolKind::Execute, "ls -la"), repo, {"Run", "ls -la"}},
      {"execute without title shows the id", call(ToolKind::Execute, ""), repo, {"Run", "id-1"}},
      {"other shows only the title",
       call(ToolKind::Other, "Thinking hard"),
       repo,
       {"Thinking hard", std::nullopt}},
      {"quoted path", call(ToolKind::Edit, R"(Edit "/repo/b/c.h')"), repo, {"Edit", "b/c.h"}},
      {"quote without slash, diff path",
       call(ToolKind::Edit, "Edit 'x'", {}, {ToolDiffContent{"/repo/d.txt", "", "n"}}),
       repo,
       {"Edit", "d.txt"}},
      {"no working directory",
       call(ToolKind::Delete, "rm", {{"/repo", {}}}),
       std::nullopt,
       {"Delete", "/repo"}},
      {"the working directory itself",
       call(ToolKind::Move, "mv", {{"/repo", {}}}),
       repo,
       {"Move", "."}},
      {"other with a path keeps the title",
       call(ToolKind::Other, "tool", {{"/repo/a", {}}}),
       repo,
       {"tool", "a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_call_header(c.call, c.cwd), c.want) << c.name;
}

TEST(ToolCallBlock, CountsStatusAndOpening) {
  auto edit = call(ToolKind::Edit, "e", {},
                   {ToolDiffContent{"/a", "x\ny\n", "x\nz\nw\n"}, ToolTextContent{"out"}});
  const auto block = build_tool_call_block(edit, std::nullopt, false);
  EXPECT_EQ(block.added, 2);
  EXPECT_EQ(block.removed, 1);
  EXPECT_EQ(block.status_label, "");
  EXPECT_FALSE(block.starts_open);
  ASSERT_EQ(block.outputs.size(), 2u);
  const auto& rows = std::get<DiffOutput>(block.outputs[0]).rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], (DiffRowData{DiffRowKind::Removed, 2, "y"}));
  EXPECT_EQ(rows[2], (DiffRowData{DiffRowKind::Added, 2, "z"}));

  auto running = call(ToolKind::Execute, "make", {}, {ToolTerminalContent{"t"}});
  running.status = ToolStatus::InProgress;
  const auto live = build_tool_call_block(running, std::nullopt, false);
  EXPECT_TRUE(live.starts_open);
  EXPECT_EQ(live.status_label, "running");
  EXPECT_EQ(live.status_tone, StatusTone::Activity);
  EXPECT_TRUE(build_tool_call_block(edit, std::nullopt, true).starts_open);
  EXPECT_EQ(status_label(ToolStatus::Failed), "failed");
  EXPECT_EQ(status_tone(ToolStatus::Failed), StatusTone::Danger);
  EXPECT_EQ(status_label(ToolStatus::Pending), "pending");
}

} // namespace
} // namespace client::chat
