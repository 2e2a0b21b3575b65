/*
 * Turns markdown into the client's model by way of a cmark-gfm tree, hashes that model, and
 * patches up text that is still streaming. parse_blocks runs the library and hands the tree to
 * convert_blocks, which goes down through convert_block for structure and convert_inlines for
 * content. The tree is freed when parse_blocks returns, so the model holds copies of its strings.
 * MarkdownStreamParser::parse keeps the last text, its blocks and its resume places between calls;
 * the three describe the same text and must change together.
 */
#include "client/chat/markdown_document.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <memory>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

namespace client::chat {

// These comparisons are defined here because their vectors' element types, MdInline and MdBlock,
// are still incomplete where the header declares the structs.
bool MdStrong::operator==(const MdStrong&) const = default;
bool MdEmphasis::operator==(const MdEmphasis&) const = default;
bool MdStrikethrough::operator==(const MdStrikethrough&) const = default;
bool MdLink::operator==(const MdLink&) const = default;
bool MdQuote::operator==(const MdQuote&) const = default;
bool MdListItem::operator==(const MdListItem&) const = default;

namespace {

// The result depends on the order of the calls, so the same children in another order normally
// hash differently.
size_t mix(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
size_t hash_inlines(size_t seed, const MdInlines& inlines) {
  for (const auto& i : inlines)
    seed = mix(seed, md_hash(i));
  // The count marks where a list ends: without it, strong text holding "a" followed by "b" would
  // feed in the same values as strong text holding both.
  return mix(seed, inlines.size());
}
size_t hash_blocks(size_t seed, const MdBlocks& blocks) {
  for (const auto& b : blocks)
    seed = mix(seed, md_hash(b));
  return mix(seed, blocks.size());
}

// ---- cmark tree -> model ------------------------------------------------------------------

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The library returns null for a node that carries no literal; that becomes an empty string here.
QString literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? QString::fromUtf8(s) : QString();
}

// Extension nodes such as tables get their type numbers when the extensions register, so they have
// no constant to switch on and are recognised by name.
bool type_is(cmark_node* node, const char* name) {
  const char* t = cmark_node_get_type_string(node);
  return t && qstrcmp(t, name) == 0;
}

// Text content without recursion: the iterator walks the subtree with its own stack.
QString text_content(cmark_node* node) {
  QString out;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(node),
                                                             &cmark_iter_free);
  for (auto ev = cmark_iter_next(it.get()); ev != CMARK_EVENT_DONE;
       ev = cmark_iter_next(it.get())) {
    // A container is reported on entering and on leaving; counting the first alone takes each node
    // once.
    if (ev != CMARK_EVENT_ENTER)
      continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(n)) {
    // Breaks carry no literal, so without this case the words on both sides would run together: "a
    // **b**" followed by "c" on the next line gives "a b\nc".
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
      out += u'\n';
      break;
    default:
      if (const char* s = cmark_node_get_literal(n))
        out += QString::fromUtf8(s);
    }
  }
  return out;
}

// Strips line feeds alone; spaces at the end stay.
QString trimmed_end(QString text) {
  while (text.endsWith(u'\n'))
    text.chop(1);
  return text;
}

MdInlines convert_inlines(cmark_node* parent, int depth);

// `depth` counts the emphasis, links and strikethroughs around `node`; past the nesting limit
// one is kept as its plain text, gathered without recursion.
void convert_inline(cmark_node* node, MdInlines& out, int depth) {
  // With a limit of 24, nodes at depths 0 to 23 keep their structure. At depth 24 the cases below
  // break out of the switch and reach the plain text at the end.
  const bool nests = depth < kMaxMarkdownNesting;
  switch (cmark_node_get_type(node)) {
  case CMARK_NODE_TEXT:
  case CMARK_NODE_HTML_INLINE:
    out.push_back({MdText{literal(node)}});
    return;
  case CMARK_NODE_SOFTBREAK:
  case CMARK_NODE_LINEBREAK:
    out.push_back({MdText{QStringLiteral("\n")}});
    return;
  case CMARK_NODE_CODE:
    out.push_back({MdInlineCode{literal(node)}});
    return;
  case CMARK_NODE_STRONG:
    if (nests) {
      out.push_back({MdStrong{convert_inlines(node, depth + 1)}});
      return;
    }
    break;
  case CMARK_NODE_EMPH:
    if (nests) {
      out.push_back({MdEmphasis{convert_inlines(node, depth + 1)}});
      return;
    }
    break;
  case CMARK_NODE_LINK:
    if (nests) {
      const char* url = cmark_node_get_url(node);
      out.push_back(
          {MdLink{url ? QString::fromUtf8(url) : QString(), convert_inlines(node, depth + 1)}});
      return;
    }
    break;
  // An image becomes a link to its source, labelled with its alt text stripped of formatting, or
  // with the address when there is none: "![](a.png)" gives a link reading "a.png". It needs no
  // nesting check, since its one child is plain text.
  case CMARK_NODE_IMAGE: {
    const char* src = cmark_node_get_url(node);
    const QString url = src ? QString::fromUtf8(src) : QString();
    const QString alt = text_content(node);
    out.push_back({MdLink{url, {MdInline{MdText{alt.isEmpty() ? url : alt}}}}});
    return;
  }
  default:
    if (nests && type_is(node, "strikethrough")) {
      out.push_back({MdStrikethrough{convert_inlines(node, depth + 1)}});
      return;
    }
    break;
  }
  // Reached by nodes past the nesting limit and by types without a case above; one without text
  // adds nothing.
  if (QString text = text_content(node); !text.isEmpty())
    out.push_back({MdText{text}});
}

// Siblings share `depth`; the caller adds one when it enters a nested node, so the limit bounds
// this recursion.
MdInlines convert_inlines(cmark_node* parent, int depth) {
  MdInlines out;
  for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c))
    convert_inline(c, out, depth);
  return out;
}

// A child after which the conversion starts afresh (nothing gathered for a paragraph yet), with
// the number of blocks made before it.
struct Boundary {
  cmark_node* node;
  std::size_t blocks;
};

// Declared ahead because quotes and lists call back into it from convert_block. Those calls leave
// `boundaries` null, so places are recorded for top-level children alone.
MdBlocks convert_blocks(cmark_node* parent, int depth, std::vector<Boundary>* boundaries = nullptr);

// The library fills a short row up to the header's width with cells that have no place in the
// source (column 0, where every written cell starts at 1 or later); those are left out, so a row
// keeps the cells its author wrote and the view decides how to show the missing ones.
MdRow convert_row(cmark_node* row) {
  MdRow cells;
  for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
    // The filler cells stand at the end of the row, so the first one ends it: a row written "| a
    // |" under a three-column header yields one cell. Each cell counts its emphasis depth from 0.
    if (cmark_node_get_start_column(cell) == 0)
      break;
    cells.push_back(convert_inlines(cell, 0));
  }
  return cells;
}

std::optional<MdBlock> convert_table(cmark_node* table) {
  MdTable out;
  const uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
  const uint8_t* align = cmark_gfm_extensions_get_table_alignments(table);
  for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
    if (cmark_gfm_extensions_get_table_row_is_header(row)) {
      out.header = convert_row(row);
      out.alignments.clear();
      for (size_t i = 0; i < out.header.size(); ++i) {
        // The library gives a column's alignment as a letter, with 0 for a column that states
        // none. The bounds test keeps a header cell beyond the reported columns from reading past
        // the array; it falls back to left.
        const uint8_t a = align && i < columns ? align[i] : 0;
        out.alignments.push_back(a == 'c'   ? MdCellAlignment::Center
                                 : a == 'r' ? MdCellAlignment::Right
                                            : MdCellAlignment::Left);
      }
    } else {
      out.rows.push_back(convert_row(row));
    }
  }
  if (out.header.empty() && out.rows.empty())
    return std::nullopt;
  return MdBlock{std::move(out)};
}

// Returns none for a node with nothing to show, which convert_blocks then skips. `depth` counts
// the quotes and lists around `node`, apart from the inline depth, which starts at 0 in each
// paragraph and heading.
std::optional<MdBlock> convert_block(cmark_node* node, int depth) {
  switch (cmark_node_get_type(node)) {
  case CMARK_NODE_PARAGRAPH: {
    MdInlines inlines = convert_inlines(node, 0);
    if (inlines.empty())
      return std::nullopt;
    return MdBlock{MdParagraph{std::move(inlines)}};
  }
  case CMARK_NODE_HEADING:
    // A heading without text is kept, unlike an empty paragraph.
    return MdBlock{
        MdHeading{std::clamp(cmark_node_get_heading_level(node), 1, 6), convert_inlines(node, 0)}};
  case CMARK_NODE_CODE_BLOCK: {
    std::optional<QString> language;
    const char* fence_info = cmark_node_get_fence_info(node);
    const QString info = fence_info ? QString::fromUtf8(fence_info).trimmed() : QString();
    // The first word of the info string is the language: "cpp title=x" gives "cpp". A fence
    // without one leaves the language unset rather than empty.
    if (!info.isEmpty())
      language = info.section(u' ', 0, 0, QString::SectionSkipEmpty);
    QString code = literal(node);
    // Drops the line feed that ends the last code line and no more, so blank lines at the end of
    // the code survive: "a\n\n" becomes "a\n".
    if (code.endsWith(u'\n'))
      code.chop(1);
    return MdBlock{MdCodeBlock{std::move(language), std::move(code)}};
  }
  case CMARK_NODE_BLOCK_QUOTE:
    // Past the limit the quote leaves the switch and becomes one paragraph of its gathered text.
    if (depth >= kMaxMarkdownNesting)
      break;
    return MdBlock{MdQuote{convert_blocks(node, depth + 1)}};
  case CMARK_NODE_LIST: {
    if (depth >= kMaxMarkdownNesting)
      break;
    MdListBlock list;
    list.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    // Bullet lists take the model's default of 1, so the number cannot make two of them compare
    // unequal.
    list.start = list.ordered ? cmark_node_get_list_start(node) : 1;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      if (cmark_node_get_type(item) != CMARK_NODE_ITEM)
        continue;
      MdListItem out{convert_blocks(item, depth + 1), std::nullopt};
      // Plain items keep `checked` unset, which tells them apart from a task that is not done.
      if (type_is(item, "tasklist"))
        out.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
      list.items.push_back(std::move(out));
    }
    return MdBlock{std::move(list)};
  }
  case CMARK_NODE_THEMATIC_BREAK:
    return MdBlock{MdDivider{}};
  default:
    if (type_is(node, "table"))
      return convert_table(node);
    break;
  }
  QString text = trimmed_end(text_content(node));
  if (text.isEmpty())
    return std::nullopt;
  return MdBlock{MdParagraph{{MdInline{MdText{std::move(text)}}}}};
}

// Has to name the same types that convert_block handles with a case of their own; a type missing
// here would go to convert_inline and lose its structure.
bool is_block(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
  case CMARK_NODE_PARAGRAPH:
  case CMARK_NODE_HEADING:
  case CMARK_NODE_CODE_BLOCK:
  case CMARK_NODE_BLOCK_QUOTE:
  case CMARK_NODE_LIST:
  case CMARK_NODE_THEMATIC_BREAK:
    return true;
  default:
    return type_is(node, "table");
  }
}

// Raw HTML blocks and anything else left at block level join the surrounding paragraph text.
MdBlocks convert_blocks(cmark_node* parent, int depth, std::vector<Boundary>* boundaries) {
  MdBlocks out;
  MdInlines pending;
  // Turns the gathered inlines into one paragraph and leaves `pending` empty for the next run.
  const auto flush = [&] {
    if (!pending.empty())
      out.push_back({MdParagraph{std::exchange(pending, {})}});
  };
  for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
    // A child that follows gathered text is no boundary, since its text may join a paragraph begun
    // earlier. After an HTML block, the paragraph behind it is therefore not recorded, but the
    // heading after that is.
    if (boundaries && pending.empty())
      boundaries->push_back({c, out.size()});
    if (is_block(c)) {
      // Gathered text stood before this block in the source, so it has to go out first.
      flush();
      if (auto block = convert_block(c, depth))
        out.push_back(std::move(*block));
    } else if (cmark_node_get_type(c) == CMARK_NODE_HTML_BLOCK) {
      pending.push_back({MdText{trimmed_end(literal(c))}});
    } else {
      convert_inline(c, pending, 0);
    }
  }
  flush();
  return out;
}

} // namespace

size_t md_hash(const MdInline& node) {
  return std::visit(
      [&](const auto& n) -> size_t {
        using T = std::decay_t<decltype(n)>;
        // The alternative's index separates kinds with equal content: "a" as text starts from 0,
        // as inline code from 4.
        size_t seed = node.node.index();
        if constexpr (std::is_same_v<T, MdText>)
          return mix(seed, qHash(n.text));
        if constexpr (std::is_same_v<T, MdInlineCode>)
          return mix(seed, qHash(n.code));
        if constexpr (std::is_same_v<T, MdLink>)
          return hash_inlines(mix(seed, qHash(n.url)), n.children);
        // Covers strong, emphasis and strikethrough. Links also have children, so they must be
        // handled before this to include their address.
        if constexpr (requires { n.children; })
          return hash_inlines(seed, n.children);
        return seed;
      },
      node.node);
}

size_t md_hash(const MdBlock& block) {
  return std::visit(
      [&](const auto& n) -> size_t {
        using T = std::decay_t<decltype(n)>;
        size_t seed = mix(0x51ed, block.node.index());
        if constexpr (std::is_same_v<T, MdParagraph>)
          return hash_inlines(seed, n.inlines);
        if constexpr (std::is_same_v<T, MdHeading>)
          return hash_inlines(mix(seed, n.level), n.inlines);
        // A missing language mixes in 0 and a present one its hash plus one, so an empty string's
        // hash of 0 would not pass for no language.
        if constexpr (std::is_same_v<T, MdCodeBlock>)
          return mix(mix(seed, n.language ? qHash(*n.language) + 1 : 0), qHash(n.code));
        if constexpr (std::is_same_v<T, MdQuote>)
          return hash_blocks(seed, n.blocks);
        if constexpr (std::is_same_v<T, MdListBlock>) {
          seed = mix(mix(seed, n.ordered), static_cast<size_t>(n.start));
          // The three states of `checked` mix in as 0 for no task, 1 for open and 2 for done.
          for (const auto& item : n.items)
            seed = hash_blocks(mix(seed, item.checked ? 1 + *item.checked : 0), item.blocks);
          return mix(seed, n.items.size());
        }
        if constexpr (std::is_same_v<T, MdTable>) {
          for (auto a : n.alignments)
            seed = mix(seed, static_cast<size_t>(a));
          for (const auto& cell : n.header)
            seed = hash_inlines(seed, cell);
          for (const auto& row : n.rows) {
            for (const auto& cell : row)
              seed = hash_inlines(seed, cell);
            // The row's size marks its end, so rows of two cells and one cell differ from rows of
            // one and two with the same cells in sequence.
            seed = mix(seed, row.size());
          }
          return seed;
        }
        return seed;
      },
      block.node);
}

namespace {

// The offsets at which the lines of `text` start, and where each ends (the last character of its
// line break, or the text's size for a last line without one). Line breaks are "\n", "\r\n" and
// "\r", as the parser counts them.
struct Lines {
  std::vector<qsizetype> starts;
  std::vector<qsizetype> ends;
  // For "a\r\nb" the starts are 0 and 3 and the ends 2 and 4. Both vectors get one entry per line,
  // so an index valid for one is valid for the other.
  explicit Lines(QStringView text) {
    starts.push_back(0);
    for (qsizetype i = 0; i < text.size(); ++i) {
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
        ++i;
      else if (text[i] != u'\n' && text[i] != u'\r')
        continue;
      ends.push_back(i);
      starts.push_back(i + 1);
    }
    ends.push_back(text.size());
  }
  [[nodiscard]] bool blank(QStringView text, std::size_t line) const {
    // The end is the last character of the line break, so for "\r\n" the "\r" still falls inside
    // the loop and has to count as blank.
    for (qsizetype i = starts[line]; i < ends[line]; ++i)
      if (text[i] != u' ' && text[i] != u'\t' && text[i] != u'\n' && text[i] != u'\r')
        return false;
    return true;
  }
};

// Whether the parser, having read the line before `node` (the first of a top-level block), is in
// the state a fresh parser starts in: no paragraph open that the line could continue lazily or
// that would change which blocks the line may start. A blank line closes every paragraph; a
// heading, a divider and a closed code block leave none open.
bool starts_afresh(cmark_node* node, QStringView text, const Lines& lines) {
  cmark_node* previous = cmark_node_previous(node);
  if (!previous)
    return true;
  switch (cmark_node_get_type(previous)) {
  case CMARK_NODE_HEADING:
  case CMARK_NODE_THEMATIC_BREAK:
  case CMARK_NODE_CODE_BLOCK:
    return true;
  default:
    break;
  }
  const int line = cmark_node_get_start_line(node) - 1; // the parser counts lines from 1
  return line >= 1 && static_cast<std::size_t>(line) < lines.starts.size() &&
         lines.blank(text, static_cast<std::size_t>(line - 1));
}

// `resumes` null: the blocks alone. None when the library failed.
std::optional<MdBlocks> parse_blocks(const QString& text,
                                     std::vector<MarkdownStreamParser::Resume>* resumes) {
  // The static's initializer registers the extensions once per process, on the first parse.
  static const bool registered = (cmark_gfm_core_extensions_ensure_registered(), true);
  (void)registered;
  // A fresh parser per text: the library keeps link reference definitions in its parser.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser)
    return std::nullopt;
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    // One extension that cannot be attached fails the whole parse, rather than giving blocks that
    // lack a feature.
    if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext))
      return std::nullopt;
  }
  const QByteArray utf8 = text.toUtf8();
  cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
  std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
  if (!root)
    return std::nullopt;
  if (!resumes)
    return convert_blocks(root.get(), 0);
  std::vector<Boundary> boundaries;
  MdBlocks blocks = convert_blocks(root.get(), 0, &boundaries);
  const Lines lines(text);
  // Places go through line numbers because the parser's columns count UTF-8 bytes, while the
  // offsets here count QString characters; line numbers agree in both.
  for (const Boundary& b : boundaries) {
    const int line = cmark_node_get_start_line(b.node) - 1;
    if (line < 0 || static_cast<std::size_t>(line) >= lines.starts.size() ||
        !starts_afresh(b.node, text, lines))
      continue;
    const auto at = static_cast<std::size_t>(line);
    resumes->push_back({lines.starts[at], lines.ends[at], b.blocks});
  }
  return blocks;
}

} // namespace

MdBlocks parse_markdown_blocks(const QString& text) {
  // Text of whitespace alone gives no blocks and does not reach the library.
  if (text.trimmed().isEmpty())
    return {};
  if (auto blocks = parse_blocks(text, nullptr))
    return std::move(*blocks);
  // When the library fails, the reader still gets the whole text, unformatted, as one paragraph.
  return MdBlocks{{MdParagraph{{MdInline{MdText{text}}}}}};
}

// The returned reference is to the member that the next call rewrites, so a caller that needs the
// blocks longer has to copy them.
const MdBlocks& MarkdownStreamParser::parse(const QString& text) {
  // Must be measured before `text_` is overwritten below: it is the length of the start that the
  // old and new texts have in common.
  const qsizetype shared =
      std::mismatch(text.cbegin(), text.cend(), text_.cbegin(), text_.cend()).first - text.cbegin();
  text_ = text;
  last_start_ = 0;
  // The last place to resume whose first line both texts hold whole: everything before it was
  // settled by then.
  auto resume = std::find_if(resumes_.rbegin(), resumes_.rend(),
                             [&](const Resume& r) { return r.line_end < shared; });
  // A link reference definition anywhere changes links everywhere, so such texts are parsed
  // whole ("]:" is in every one).
  if (resume == resumes_.rend() || text.contains(QStringLiteral("]:"))) {
    resumes_.clear();
    if (text.trimmed().isEmpty()) {
      blocks_.clear();
    } else if (auto blocks = parse_blocks(text, &resumes_)) {
      blocks_ = std::move(*blocks);
    } else {
      resumes_.clear();
      blocks_ = parse_markdown_blocks(text);
    }
    return blocks_;
  }
  // Copied, because adding to `resumes_` further down may move its storage.
  const Resume from = *resume;
  // base() points just after the found element, so that place stays and the later ones, which the
  // tail parse finds anew, go.
  resumes_.erase(resume.base(), resumes_.end());
  // Places in the tail count from the tail's start and are shifted below. Resuming at offset 3
  // after 1 block, a tail place of offset 3, line end 4 and 1 block is stored as 6, 7 and 2.
  std::vector<Resume> tail_resumes;
  auto tail = parse_blocks(text.mid(from.offset), &tail_resumes);
  if (!tail) {
    // The kept places no longer match the blocks from this fallback, so the next call has to parse
    // whole.
    resumes_.clear();
    blocks_ = parse_markdown_blocks(text);
    return blocks_;
  }
  last_start_ = from.offset;
  // Drops the blocks from the resume place on and leaves those before it untouched. Going from
  // "a\n\nb\n" to "a\n\nb\nc" resumes at offset 3, keeps one block and parses "b\nc".
  blocks_.resize(from.blocks);
  std::move(tail->begin(), tail->end(), std::back_inserter(blocks_));
  // The tail's own first block is the place resumed from, already kept.
  for (const Resume& r : tail_resumes)
    if (r.offset > 0)
      resumes_.push_back(
          {from.offset + r.offset, from.offset + r.line_end, from.blocks + r.blocks});
  return blocks_;
}

QString stabilize_markdown_tail(const QString& text) {
  qsizetype fences = 0;
  for (QStringView line : QStringView(text).split(u'\n')) {
    qsizetype indent = 0;
    // Counting stops at four spaces, since a line indented that far does not open or close a
    // fence.
    while (indent < line.size() && indent < 4 && line.at(indent) == u' ')
      ++indent;
    if (indent <= 3 && line.mid(indent).startsWith(u"```"))
      ++fences;
  }
  // An odd count means the text ends inside a code block, where added markers would show up as
  // code.
  if (fences % 2 == 1)
    return text;

  qsizetype start = 0;
  // Finds the last blank line, after which the final paragraph starts: in "ab\n\ncd" p stops at 3
  // and the tail starts at 4. Without one, the whole text is the tail.
  for (qsizetype p = text.size() - 1; p >= 1; --p)
    if (text.at(p) == u'\n' && text.at(p - 1) == u'\n') {
      start = p + 1;
      break;
    }
  QString tail = text.mid(start);
  if (tail.isEmpty())
    return text;

  // Matches at the very end either a label without its "]" or an address without its ")", with the
  // "!" of an image if present.
  static const QRegularExpression kUnfinishedLink(
      QStringLiteral(R"((!?\[[^\[\]\n]*|!?\[[^\[\]\n]*\]\([^()\s]*)$)"));
  // Cut before the markers are counted, so those inside the dropped part do not count: "see [**bo"
  // becomes "see " and gets no closing "**".
  if (const auto m = kUnfinishedLink.match(tail); m.hasMatch())
    tail.truncate(m.capturedStart());

  std::vector<std::pair<qsizetype, QString>> open;
  for (const QString& marker : {QStringLiteral("**"), QStringLiteral("~~"), QStringLiteral("`")}) {
    qsizetype count = 0, last = -1;
    for (qsizetype at = tail.indexOf(marker); at >= 0;
         at = tail.indexOf(marker, at + marker.size())) {
      ++count;
      last = at;
    }
    // Markers pair up in order, so an odd count leaves the last one open.
    if (count % 2 == 1)
      open.emplace_back(last, marker);
  }
  // The marker opened last must close first for the nesting to hold: "**a ~~b" has them open at 0
  // and 4 and becomes "**a ~~b~~**".
  std::ranges::stable_sort(open, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, marker] : open)
    tail += marker;
  return text.left(start) + tail;
}

} // namespace client::chat
