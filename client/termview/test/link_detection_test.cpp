#include "client/termview/link_detection.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client::termview {
namespace {

using vtbind::Position;

// OSC 8 hyperlink around `text`.
std::string osc8(const std::string& target, const std::string& text) {
  return "\x1b]8;;" + target + "\x1b\\" + text + "\x1b]8;;\x1b\\";
}

CellRange range(std::int64_t r0, std::int64_t c0, std::int64_t r1, std::int64_t c1) {
  return CellRange{{r0, c0}, {r1, c1}, vtbind::PointTag::viewport};
}

CellMetrics metrics() {
  return CellMetrics{.cellWidth = 8, .cellHeight = 16};
}

// The centre of a cell, in grid pixels.
QPointF at(std::int64_t row, std::int64_t col) {
  return {col * 8.0 + 4, row * 16.0 + 8};
}

struct Screen {
  Screen(std::uint16_t cols, std::uint16_t rows, const std::string& output)
      : cols(cols), rows(rows), terminal(cols, rows, 0) {
    terminal.write(output);
  }
  std::int64_t cols;
  std::int64_t rows;
  vtbind::Terminal terminal;
};

TEST(LogicalLine, JoinsWrappedRowsAndLeavesSpacerTailsOut) {
  struct Case {
    const char* name;
    std::uint16_t cols;
    std::string output;
    Position cell;
    std::optional<QString> text; // none: the cell is on no line
    std::vector<Position> cells;
  };
  const std::vector<Case> cases = {
      {"one row, trailing blanks dropped",
       10,
       "ab c",
       {0, 3},
       "ab c",
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
      {"wrapped, asked from the second row",
       4,
       "abcdef",
       {1, 1},
       "abcdef",
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}},
      {"wrapped, asked from the first row",
       4,
       "abcdef",
       {0, 0},
       "abcdef",
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}},
      {"wide characters take one entry each",
       10,
       "\xe6\xbc\xa2x\xe5\xad\x97",
       {0, 2},
       QString::fromUtf8("\xe6\xbc\xa2x\xe5\xad\x97"),
       {{0, 0}, {0, 2}, {0, 3}}},
      {"spacer tail of a wide character", 10, "\xe6\xbc\xa2x", {0, 1}, std::nullopt, {}},
      {"blank part after the last character", 10, "ab", {0, 5}, std::nullopt, {}},
      {"an empty row", 10, "ab", {1, 0}, std::nullopt, {}},
      {"outside the grid", 10, "ab", {0, 10}, std::nullopt, {}},
      {"above the grid", 10, "ab", {-1, 0}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.cols, 3, c.output);
    const auto line =
        TerminalLogicalLine::atPosition(screen.terminal, c.cell, screen.cols, screen.rows);
    ASSERT_EQ(line.has_value(), c.text.has_value());
    if (!line) {
      continue;
    }
    EXPECT_EQ(line->text, *c.text);
    EXPECT_EQ(line->cells, c.cells);
    EXPECT_EQ(line->codeUnitCells.size(), std::size_t(line->text.size()));
    EXPECT_EQ(line->cellStartOffsets.size(), line->cells.size());
  }
}

TEST(LogicalLine, VisibleLinesSplitAtUnwrappedRows) {
  Screen screen(4, 4, "abcdef\r\nxy");
  const auto lines = TerminalLogicalLine::visible(screen.terminal, screen.cols, screen.rows);
  ASSERT_EQ(lines.size(), 3U); // "abcdef", "xy", the empty last row
  EXPECT_EQ(lines[0].text, "abcdef");
  EXPECT_EQ(lines[1].text, "xy");
  EXPECT_EQ(lines[1].cells.front(), (Position{2, 0}));
  EXPECT_TRUE(lines[2].cells.empty());
  EXPECT_TRUE(TerminalLogicalLine::visible(screen.terminal, 0, screen.rows).empty());
}

TEST(LogicalLine, OffsetsMapBackToCellsAndRefuseBadArguments) {
  Screen screen(10, 2,
                "a\xe6\xbc\xa2"
                "bc");
  const auto line = TerminalLogicalLine::atPosition(screen.terminal, {0, 0}, 10, 2);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rangeForOffsets(1, 3), range(0, 1, 0, 3)); // the wide one, then "b"
  EXPECT_EQ(line->rangeForCellRange(1, 2), range(0, 1, 0, 3));
  EXPECT_EQ(line->textForCellRange(1, 2), QString::fromUtf8("\xe6\xbc\xa2"
                                                            "b"));

  struct Bad {
    std::function<void()> call;
    const char* argument;
  };
  const std::vector<Bad> bad = {
      {[&] { (void)line->rangeForOffsets(-1, 1); }, "start"},
      {[&] { (void)line->rangeForOffsets(2, 2); }, "end"},
      {[&] { (void)line->rangeForOffsets(0, 5); }, "end"},
      {[&] { (void)line->rangeForCellRange(4, 4); }, "startCellIndex"},
      {[&] { (void)line->textForCellRange(2, 1); }, "endCellIndex"},
      {[&] { (void)line->textForCellRange(0, 4); }, "endCellIndex"},
  };
  for (const auto& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << "no error for " << b.argument;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), b.argument);
    }
  }
}

TEST(LinkResolver, FindsTheLinkAtACell) {
  struct Case {
    const char* name;
    std::uint16_t cols;
    std::string output;
    Position cell;
    std::optional<LinkType> type; // none: no link there
    QString text;
    CellRange range;
    bool hasUri = false;
    std::optional<QString> resolvedPath;
  };
  const auto wide = std::string("\xe6\xbc\xa2\xe5\xad\x97"); // two wide characters
  const std::vector<Case> cases = {
      {"URL with a trailing comma",
       40,
       "see file:///tmp/a.txt, then",
       {0, 12},
       LinkType::text,
       "file:///tmp/a.txt",
       range(0, 4, 0, 20),
       true,
       "/tmp/a.txt"},
      {"the comma itself is no link", 40, "see file:///tmp/a.txt, then", {0, 21}, std::nullopt},
      {"relative path resolved against the cwd",
       40,
       "open ./src/a.txt:12 now",
       {0, 6},
       LinkType::text,
       "./src/a.txt:12",
       range(0, 5, 0, 18),
       false,
       "/home/me/proj/src/a.txt"},
      {"path soft-wrapped over two rows",
       10,
       "at /tmp/longer/f.txt",
       {1, 2},
       LinkType::text,
       "/tmp/longer/f.txt",
       range(0, 3, 1, 9),
       false,
       "/tmp/longer/f.txt"},
      {"text link after wide characters",
       20,
       wide + " /tmp/a.txt",
       {0, 7},
       LinkType::text,
       "/tmp/a.txt",
       range(0, 5, 0, 14),
       false,
       "/tmp/a.txt"},
      {"OSC 8 run ends on a wide character's first column",
       20,
       "x" + osc8("https://example.com/", wide) + "y",
       {0, 3},
       LinkType::osc8,
       QString::fromStdString(wide),
       range(0, 1, 0, 3),
       true},
      {"OSC 8 across a soft wrap",
       4,
       "ab" + osc8("https://e.com/", "cdef"),
       {1, 1},
       LinkType::osc8,
       "cdef",
       range(0, 2, 1, 1),
       true},
      {"OSC 8 wins over the text link it covers",
       30,
       osc8("https://example.com/", "/tmp/a.txt") + " x",
       {0, 0},
       LinkType::osc8,
       "/tmp/a.txt",
       range(0, 0, 0, 9),
       true},
      {"neighbouring OSC 8 targets stay apart",
       30,
       osc8("https://a.com/", "aa") + osc8("https://b.com/", "bb"),
       {0, 2},
       LinkType::osc8,
       "bb",
       range(0, 2, 0, 3),
       true},
      {"plain words", 30, "nothing to see", {0, 2}, std::nullopt},
      {"blank part of the row", 30, "/tmp/a.txt", {0, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.cols, 3, c.output);
    const auto link =
        LinkResolver::linkAt(screen.terminal, c.cell, screen.cols, QString("/home/me/proj"),
                             screen.rows, LinkSettings::standard().types);
    ASSERT_EQ(link.has_value(), c.type.has_value());
    if (!link) {
      continue;
    }
    EXPECT_EQ(link->type, *c.type);
    EXPECT_EQ(link->text, c.text);
    EXPECT_EQ(link->range, c.range);
    EXPECT_EQ(link->uri.has_value(), c.hasUri);
    EXPECT_EQ(link->file ? link->file->resolvedPath : std::nullopt, c.resolvedPath);
  }
}

TEST(LinkResolver, TypesChooseTheDetectors) {
  Screen screen(40, 2, osc8("https://e.com/", "x") + " /tmp/a.txt");
  const auto cols = screen.cols;
  auto linkAt = [&](Position cell, std::set<LinkType> types) {
    return LinkResolver::linkAt(screen.terminal, cell, cols, std::nullopt, 2, types);
  };
  EXPECT_FALSE(linkAt({0, 0}, {}));
  EXPECT_FALSE(linkAt({0, 0}, {LinkType::text}));
  EXPECT_TRUE(linkAt({0, 0}, {LinkType::osc8}));
  EXPECT_FALSE(linkAt({0, 3}, {LinkType::osc8}));
  EXPECT_TRUE(linkAt({0, 3}, {LinkType::text}));

  const auto snapshot =
      LinkResolver::buildSnapshot(screen.terminal, cols, 2, LinkSettings::standard().types);
  ASSERT_EQ(snapshot.matches().size(), 2U);
  EXPECT_EQ(snapshot.matches()[0].link.type, LinkType::osc8);
  EXPECT_FALSE(snapshot.highlight());
}

// A one-row line whose code units are its cells, column by column.
TerminalLogicalLine plainLine(const QString& text) {
  TerminalLogicalLine line;
  line.text = text;
  for (int i = 0; i < text.size(); ++i) {
    line.codeUnitCells.push_back({0, i});
    line.cells.push_back({0, i});
    line.cellHyperlinks.emplace_back(std::nullopt);
    line.cellStartOffsets.push_back(i);
    line.cellEndOffsets.push_back(i + 1);
  }
  return line;
}

TEST(TextLinkDetector, BoundsTheScanPerLine) {
  struct Case {
    const char* name;
    QString text;
    std::size_t expected;
  };
  QString many;
  for (int i = 0; i < 300; ++i) {
    many += QStringLiteral("/a%1 ").arg(i % 10);
  }
  QString tooLong = QStringLiteral("/tmp/a.txt ") + QString(8192, QChar('x'));
  const std::vector<Case> cases = {
      {"300 paths: the first 256 only", many, 256},
      {"8,192 code units is still searched", QString("/tmp/a.txt").leftJustified(8192, 'x'), 1},
      {"longer lines are not", tooLong, 0},
      {"empty", QString(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextLinkDetector::builtInMatches({plainLine(c.text)}, std::nullopt).size(),
              c.expected);
  }

  // OSC 8 links of an over-long line are still found.
  auto line = plainLine(tooLong);
  line.cellHyperlinks[0] = "https://e.com/";
  const auto osc = Osc8LinkDetector::matches({line});
  ASSERT_EQ(osc.size(), 1U);
  EXPECT_EQ(osc[0].link.range, range(0, 0, 0, 0));
}

LinkMatch match(std::int64_t priority, std::int64_t order, CellRange r) {
  return LinkMatch{priority, order, ActivatedLink{.range = r}};
}

TEST(LinkMatch, OverlapsAreResolvedInAFixedOrder) {
  const auto osc = match(LinkMatch::kOsc8Priority, LinkMatch::kOsc8Order, range(0, 5, 0, 6));
  const auto wrapped = match(-1, -1, range(0, 8, 1, 2));
  const auto longer = match(-1, -1, range(0, 0, 0, 9));
  const auto shorter = match(-1, -1, range(0, 3, 0, 6));
  const auto apart = match(-1, -1, range(2, 0, 2, 3));
  const auto earlier = match(-1, -1, range(2, 0, 2, 1));
  const auto later = match(-1, -1, range(2, 1, 2, 2));
  struct Case {
    const char* name;
    std::vector<LinkMatch> in;
    std::vector<LinkMatch> out;
  };
  const std::vector<Case> cases = {
      {"OSC 8 beats a longer text link", {longer, osc}, {osc}},
      {"several rows beat one row", {longer, wrapped}, {wrapped}},
      {"longer beats shorter", {shorter, longer}, {longer}},
      {"same length: the earlier start", {later, earlier}, {earlier}},
      {"apart: both stay, in sorted order", {apart, shorter, osc}, {osc, apart}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkMatch::resolveOverlaps(c.in), c.out);
  }
}

TEST(LinkSnapshot, HighlightAndContainment) {
  const auto a = match(-1, -1, range(0, 2, 0, 5));
  const LinkSnapshot withMatches({a}, range(0, 0, 0, 9));
  const auto onlyHighlight = LinkSnapshot::highlighted(range(0, 0, 0, 9));
  struct Case {
    const char* name;
    const LinkSnapshot* snapshot;
    Position cell;
    bool contains;
    bool highlighted;
  };
  const std::vector<Case> cases = {
      {"highlight alone lights its range", &onlyHighlight, {0, 7}, false, true},
      {"outside the highlight", &onlyHighlight, {1, 0}, false, false},
      {"inside a match and the highlight", &withMatches, {0, 3}, true, true},
      {"highlighted but in no match", &withMatches, {0, 7}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.snapshot->contains(c.cell), c.contains);
    EXPECT_EQ(c.snapshot->isHighlighted(c.cell), c.highlighted);
  }
  EXPECT_TRUE(onlyHighlight.withHighlighted(std::nullopt).isEmpty());
  EXPECT_EQ(withMatches.withHighlighted(std::nullopt).matches(), withMatches.matches());
  EXPECT_FALSE(withMatches.withHighlighted(std::nullopt).highlight());
  EXPECT_EQ(withMatches.withHighlighted(range(0, 0, 0, 9)), withMatches);
}

// The gates opened, as a view that allowed activation would have them.
class OpenLinkInteraction : public LinkInteraction {
public:
  using LinkInteraction::LinkInteraction;
  bool idle = false;

protected:
  [[nodiscard]] bool canActivate(PointerKind /*kind*/) const override { return true; }
  [[nodiscard]] bool idleLinks() const override { return idle; }
};

struct InteractionFixture {
  // Row 0: "go /tmp/a.txt now", row 1: "plain".
  Screen screen{30, 3, "go /tmp/a.txt now\r\nplain"};
  LinkContext context() const { return LinkContext{&screen.terminal, 3, 30, std::nullopt}; }
};

TEST(LinkInteraction, GatesOfThisApplicationAdmitNothing) {
  InteractionFixture f;
  LinkInteraction links(LinkSettings::standard());
  links.update(f.context(), LinkSettings::standard(), {});
  EXPECT_FALSE(links.handleHover(at(0, 5), metrics()));
  EXPECT_FALSE(links.refreshHover(metrics()));
  for (auto kind : {PointerKind::mouse, PointerKind::touch, PointerKind::stylus}) {
    EXPECT_FALSE(links.handlePress(at(0, 5), metrics(), kind));
  }
  EXPECT_FALSE(links.handleRelease(at(0, 5), metrics()));
  EXPECT_TRUE(links.snapshot().isEmpty());
}

TEST(LinkInteraction, HoverInAndOut) {
  InteractionFixture f;
  OpenLinkInteraction links(LinkSettings::standard());
  links.update(f.context(), LinkSettings::standard(), {});
  const auto link = range(0, 3, 0, 12);
  struct Step {
    const char* name;
    QPointF point;
    std::optional<CellRange> hovered;
  };
  const std::vector<Step> steps = {
      {"onto the link", at(0, 3), link},
      {"along the link", at(0, 12), link},
      {"same cell again", at(0, 12) + QPointF(1, 1), link},
      {"off the link on its row", at(0, 14), std::nullopt},
      {"blank part of a row", at(1, 20), std::nullopt},
      {"outside the grid", at(5, 0), std::nullopt},
      {"back onto it", at(0, 8), link},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(links.handleHover(s.point, metrics()), s.hovered);
    EXPECT_EQ(links.snapshot().highlight(), s.hovered);
    EXPECT_EQ(links.snapshot().isHighlighted({0, 5}), s.hovered.has_value());
  }
  EXPECT_EQ(links.refreshHover(metrics()), link);

  // The content changed under the pointer: the hover goes until the pointer moves again.
  links.invalidateContent();
  EXPECT_TRUE(links.snapshot().isEmpty());
  EXPECT_FALSE(links.refreshHover(metrics()));
}

TEST(LinkInteraction, PressAndReleaseOnTheSameCellActivate) {
  InteractionFixture f;
  OpenLinkInteraction links(LinkSettings::standard());
  links.update(f.context(), LinkSettings::standard(), {});
  struct Case {
    const char* name;
    QPointF press;
    QPointF release;
    bool pressed;
    bool activated;
  };
  const std::vector<Case> cases = {
      {"same cell", at(0, 4), at(0, 4) + QPointF(2, 2), true, true},
      {"another cell of the same link", at(0, 4), at(0, 6), true, false},
      {"not on a link", at(1, 1), at(1, 1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(links.handlePress(c.press, metrics(), PointerKind::mouse), c.pressed);
    const auto link = links.handleRelease(c.release, metrics());
    ASSERT_EQ(link.has_value(), c.activated);
    if (link) {
      EXPECT_EQ(link->text, "/tmp/a.txt");
    }
  }
  EXPECT_FALSE(links.handleRelease(at(0, 4), metrics())); // the candidate was taken

  // A content change keeps the candidate, a new context drops it.
  ASSERT_TRUE(links.handlePress(at(0, 4), metrics(), PointerKind::mouse));
  links.invalidateContent();
  EXPECT_TRUE(links.handleRelease(at(0, 4), metrics()));
  ASSERT_TRUE(links.handlePress(at(0, 4), metrics(), PointerKind::mouse));
  auto resized = f.context();
  resized.cols = 20;
  links.update(resized, LinkSettings::standard(), {});
  EXPECT_FALSE(links.handleRelease(at(0, 4), metrics()));
}

TEST(LinkInteraction, NothingBeforeTheGridIsSized) {
  InteractionFixture f;
  OpenLinkInteraction links(LinkSettings::standard());
  links.idle = true;
  EXPECT_TRUE(links.snapshot().isEmpty()); // no context yet
  for (auto [rows, cols] : {std::pair{0, 30}, std::pair{3, 0}}) {
    links.update(LinkContext{&f.screen.terminal, rows, cols, std::nullopt},
                 LinkSettings::standard(), {});
    EXPECT_FALSE(links.handleHover(at(0, 5), metrics()));
    EXPECT_FALSE(links.handlePress(at(0, 5), metrics(), PointerKind::mouse));
    EXPECT_TRUE(links.snapshot().isEmpty());
  }
}

TEST(LinkInteraction, IdleSnapshotShowsEveryLinkAndFollowsSettings) {
  InteractionFixture f;
  OpenLinkInteraction links(LinkSettings::standard());
  links.idle = true;
  links.update(f.context(), LinkSettings::standard(), {});
  ASSERT_EQ(links.snapshot().matches().size(), 1U);
  EXPECT_TRUE(links.snapshot().contains({0, 3}));
  EXPECT_FALSE(links.snapshot().isHighlighted({0, 3}));
  links.handleHover(at(0, 3), metrics());
  EXPECT_TRUE(links.snapshot().isHighlighted({0, 3}));

  // Switching the text links off is a change of the match settings: no link remains.
  LinkSettings osc8Only = LinkSettings::standard();
  osc8Only.types = {LinkType::osc8};
  links.update(f.context(), osc8Only, {});
  EXPECT_TRUE(links.snapshot().isEmpty());
}

} // namespace
} // namespace client::termview
