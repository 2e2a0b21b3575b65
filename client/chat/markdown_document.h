// The client's own markdown document model: blocks holding inlines, compared by value so that a
// view can tell which blocks of a re-parsed, still growing text are unchanged.
//
//   auto blocks = parse_markdown_blocks(stabilize_markdown_tail(streaming_text));
//
// Parsing is CommonMark with tables, task lists, strikethrough and extended autolinks. Raw HTML
// is never interpreted: it stays literal text. Every parse starts from a clean parser, so a link
// reference defined in one message never resolves links in another.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

namespace client::chat {

struct MdInline;
using MdInlines = std::vector<MdInline>;

struct MdText {
  QString text;
  bool operator==(const MdText&) const = default;
};
struct MdStrong {
  MdInlines children;
  bool operator==(const MdStrong&) const;
};
struct MdEmphasis {
  MdInlines children;
  bool operator==(const MdEmphasis&) const;
};
struct MdStrikethrough {
  MdInlines children;
  bool operator==(const MdStrikethrough&) const;
};
struct MdInlineCode {
  QString code;
  bool operator==(const MdInlineCode&) const = default;
};
struct MdLink {
  QString url;
  MdInlines children;
  bool operator==(const MdLink&) const;
};
struct MdInline {
  std::variant<MdText, MdStrong, MdEmphasis, MdStrikethrough, MdInlineCode, MdLink> node;
  bool operator==(const MdInline&) const = default;
};

enum class MdCellAlignment { Left, Center, Right };

struct MdBlock;
using MdBlocks = std::vector<MdBlock>;
using MdCell = MdInlines;
using MdRow = std::vector<MdCell>;

struct MdParagraph {
  MdInlines inlines;
  bool operator==(const MdParagraph&) const = default;
};
struct MdHeading {
  int level = 1;
  MdInlines inlines;
  bool operator==(const MdHeading&) const = default;
};
struct MdCodeBlock {
  std::optional<QString> language;
  QString code;
  bool operator==(const MdCodeBlock&) const = default;
};
struct MdQuote {
  MdBlocks blocks;
  bool operator==(const MdQuote&) const;
};
struct MdListItem {
  MdBlocks blocks;
  std::optional<bool> checked; // none: not a task item
  bool operator==(const MdListItem&) const;
};
struct MdListBlock {
  bool ordered = false;
  int start = 1;
  std::vector<MdListItem> items;
  bool operator==(const MdListBlock&) const = default;
};
struct MdTable {
  std::vector<MdCellAlignment> alignments;
  MdRow header;
  std::vector<MdRow> rows;
  bool operator==(const MdTable&) const = default;
};
struct MdDivider {
  bool operator==(const MdDivider&) const = default;
};
struct MdBlock {
  std::variant<MdParagraph, MdHeading, MdCodeBlock, MdQuote, MdListBlock, MdTable, MdDivider> node;
  bool operator==(const MdBlock&) const = default;
};

// Consistent with ==: equal values hash alike.
[[nodiscard]] size_t md_hash(const MdBlock& block);
[[nodiscard]] size_t md_hash(const MdInline& node);

// Below this depth of quotes and lists, and of emphasis, links and strikethroughs within a block,
// nested content is shown as its plain text, so an adversarial 10,000-deep list or 45,000-deep
// emphasis neither exhausts the stack nor builds thousands of nested views.
inline constexpr int kMaxMarkdownNesting = 24;

[[nodiscard]] MdBlocks parse_markdown_blocks(const QString& text);

// Parses the texts of a reply as it streams, each with the result parse_markdown_blocks would
// give, but only from the first top-level block that the text's change could reach: the blocks
// before it were closed for good by a complete line both texts share, so they keep their values.
// A text that defines a link reference (which reaches back into every block) is parsed whole.
//
//   MarkdownStreamParser parser;
//   for (const QString& text : publishes) show(parser.parse(stabilize_markdown_tail(text)));
class MarkdownStreamParser {
public:
  [[nodiscard]] const MdBlocks& parse(const QString& text);
  // Where the last parse began, in characters of its text (0: the text was parsed whole).
  [[nodiscard]] qsizetype last_parse_start() const { return last_start_; }

  // A top-level block that a later parse may start at: it begins at `offset` (the start of its
  // first line, which ends at `line_end`), and `blocks` blocks come before it.
  struct Resume {
    qsizetype offset = 0;
    qsizetype line_end = 0;
    std::size_t blocks = 0;
  };

private:
  QString text_;
  MdBlocks blocks_;
  std::vector<Resume> resumes_;
  qsizetype last_start_ = 0;
};
// Closes what a streaming text left open at its end: drops an unfinished link and balances
// "**", "~~" and "`" in the last paragraph.
[[nodiscard]] QString stabilize_markdown_tail(const QString& text);

} // namespace client::chat
