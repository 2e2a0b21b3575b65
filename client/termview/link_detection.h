// Links in what the terminal shows: OSC 8 hyperlinks and URLs or paths recognised in the text,
// found on logical lines (soft-wrapped rows joined, wide characters' spacer tails left out), and
// the hover and press state over them.
//
//   LinkInteraction links(LinkSettings::standard());
//   links.update(LinkContext{&terminal, rows, cols, cwd}, LinkSettings::standard(), style);
//   links.handleHover(point, metrics);    // the hovered link's range, or none
//   links.snapshot();                     // what the renderer underlines
//
// Activation is switched off in this application: canActivate() admits no pointer and the idle
// snapshot of every visible link is never wanted, so hovering finds nothing, a press is never
// taken and the snapshot stays empty. A subclass may open the gates (tests do).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointF>
#include <QString>
#include <QUrl>

#include "client/termview/config.h"
#include "client/termview/link_patterns.h"
#include "client/termview/metrics.h"
#include "vtbind/impl/terminal/terminal.h"

namespace client::termview {

enum class LinkType { osc8, text, custom };
enum class ActivationModifier { primary };
std::string toString(LinkType value);
std::string toString(ActivationModifier value);

enum class PointerKind { mouse, touch, stylus };

// A user-defined rule; none exist in this application, so it carries nothing yet.
struct LinkRule {
  bool operator==(const LinkRule&) const = default;
};

struct LinkSettings {
  std::set<LinkType> types;
  ActivationModifier activationModifier = ActivationModifier::primary;
  std::vector<LinkRule> customRules;

  // Every type, the primary modifier, no rules.
  static LinkSettings standard();
  bool operator==(const LinkSettings&) const = default;
};

struct LinkContext {
  const vtbind::Terminal* terminal = nullptr; // compared by identity
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::optional<QString> cwd; // none when the program reported none
  bool operator==(const LinkContext&) const = default;
};

// Soft-wrapped rows joined into one text, with every code unit and every cell mapped back.
struct TerminalLogicalLine {
  QString text; // trailing white space removed
  std::vector<vtbind::Position> codeUnitCells;
  std::vector<vtbind::Position> cells; // reading order, spacer tails left out
  std::vector<std::optional<QString>> cellHyperlinks;
  std::vector<int> cellStartOffsets;
  std::vector<int> cellEndOffsets; // exclusive

  // The line holding `cell`; none outside the grid, past the row's last character or on a
  // spacer tail.
  static std::optional<TerminalLogicalLine> atPosition(const vtbind::Terminal& terminal,
                                                       vtbind::Position cell, std::int64_t cols,
                                                       std::int64_t rows);
  static std::vector<TerminalLogicalLine> visible(const vtbind::Terminal& terminal,
                                                  std::int64_t cols, std::int64_t rows);

  // Arguments out of range throw std::out_of_range naming the argument.
  [[nodiscard]] CellRange rangeForOffsets(int start, int end) const;
  [[nodiscard]] CellRange rangeForCellRange(int startCellIndex, int endCellIndex) const;
  [[nodiscard]] QString textForCellRange(int startCellIndex, int endCellIndex) const;
  [[nodiscard]] bool contains(vtbind::Position cell) const;
};

struct ActivatedLink {
  LinkType type = LinkType::text;
  QString text;
  std::optional<QUrl> uri;
  std::optional<LinkedFile> file;
  CellRange range;
  bool operator==(const ActivatedLink&) const = default;
};

struct LinkMatch {
  static constexpr std::int64_t kOsc8Priority = std::int64_t(1) << 30;
  static constexpr std::int64_t kOsc8Order = -2;
  static constexpr std::int64_t kTextPriority = -1;
  static constexpr std::int64_t kTextOrder = -1;

  std::int64_t priority = 0;
  std::int64_t order = 0;
  ActivatedLink link;

  [[nodiscard]] std::int64_t length() const { return link.range.sortLength(); }
  [[nodiscard]] bool contains(vtbind::Position cell) const;
  [[nodiscard]] bool visibleAt(vtbind::Position cell) const { return contains(cell); }
  [[nodiscard]] bool overlaps(const LinkMatch& other) const {
    return link.range.overlaps(other.link.range);
  }
  // Higher priority, then longer, then lower order, then earlier start wins; a match that
  // overlaps one already kept is dropped.
  static std::vector<LinkMatch> resolveOverlaps(std::vector<LinkMatch> matches);
  bool operator==(const LinkMatch&) const = default;
};

// Whether `cell` lies inside `range` in reading order.
bool rangeContains(const CellRange& range, vtbind::Position cell);

class LinkSnapshot {
public:
  LinkSnapshot() = default;
  LinkSnapshot(std::vector<LinkMatch> matches, std::optional<CellRange> highlight)
      : matches_(std::move(matches)), highlight_(highlight) {}

  static LinkSnapshot highlighted(const CellRange& range) { return {{}, range}; }
  [[nodiscard]] LinkSnapshot withHighlighted(const std::optional<CellRange>& range) const;

  [[nodiscard]] const std::vector<LinkMatch>& matches() const { return matches_; }
  [[nodiscard]] const std::optional<CellRange>& highlight() const { return highlight_; }
  [[nodiscard]] bool contains(vtbind::Position cell) const;
  [[nodiscard]] bool isHighlighted(vtbind::Position cell) const;
  [[nodiscard]] bool isEmpty() const { return matches_.empty() && !highlight_; }
  bool operator==(const LinkSnapshot&) const = default;

private:
  std::vector<LinkMatch> matches_;
  std::optional<CellRange> highlight_;
};

struct Osc8LinkDetector {
  static std::vector<LinkMatch> matches(const std::vector<TerminalLogicalLine>& lines);
};

struct TextLinkDetector {
  static constexpr int kMaxLineLength = 8192;
  static constexpr int kMaxMatchesPerLine = 256;
  static std::vector<LinkMatch> builtInMatches(const std::vector<TerminalLogicalLine>& lines,
                                               const std::optional<QString>& cwd);
};

struct LinkResolver {
  static std::optional<ActivatedLink> linkAt(const vtbind::Terminal& terminal,
                                             vtbind::Position cell, std::int64_t cols,
                                             const std::optional<QString>& cwd, std::int64_t rows,
                                             const std::set<LinkType>& types);
  static LinkSnapshot buildSnapshot(const vtbind::Terminal& terminal, std::int64_t cols,
                                    std::int64_t rows, const std::set<LinkType>& types);
  static std::vector<LinkMatch> matches(const std::vector<TerminalLogicalLine>& lines,
                                        const std::optional<QString>& cwd,
                                        const std::set<LinkType>& types);
};

class LinkInteraction {
public:
  explicit LinkInteraction(LinkSettings settings, HyperlinkStyle idleStyle = {});
  virtual ~LinkInteraction() = default;
  LinkInteraction(const LinkInteraction&) = delete;
  LinkInteraction& operator=(const LinkInteraction&) = delete;

  void update(std::optional<LinkContext> context, LinkSettings settings, HyperlinkStyle idleStyle);
  // The content or viewport changed: a press candidate survives, the hover does not.
  void invalidateContent();
  // Points are relative to the grid's top-left corner, in logical pixels.
  std::optional<CellRange> handleHover(QPointF point, const CellMetrics& metrics);
  std::optional<CellRange> refreshHover(const CellMetrics& metrics);
  void cancelHover();
  bool handlePress(QPointF point, const CellMetrics& metrics, PointerKind kind);
  std::optional<ActivatedLink> handleRelease(QPointF point, const CellMetrics& metrics);
  const LinkSnapshot& snapshot();
  // Forgets a press candidate and the hover.
  void clearInteraction();

  [[nodiscard]] const std::optional<LinkContext>& context() const { return context_; }
  [[nodiscard]] const LinkSettings& settings() const { return settings_; }
  [[nodiscard]] const HyperlinkStyle& idleStyle() const { return idleStyle_; }

protected:
  // Closed in this application for every pointer.
  [[nodiscard]] virtual bool canActivate(PointerKind /*kind*/) const { return false; }
  // Whether every visible link is shown while idle; never in this application.
  [[nodiscard]] virtual bool idleLinks() const { return false; }

private:
  struct PressCandidate {
    vtbind::Position cell;
    ActivatedLink link;
  };

  std::optional<CellRange> hoverAt(QPointF point, const CellMetrics& metrics);
  std::optional<ActivatedLink> linkAt(vtbind::Position cell) const;
  void clearHoverHit();
  LinkSnapshot buildSnapshot();

  std::optional<LinkContext> context_;
  LinkSettings settings_;
  HyperlinkStyle idleStyle_;
  std::optional<LinkSnapshot> idleSnapshot_;
  std::optional<LinkSnapshot> snapshot_;
  std::optional<QPointF> hoverPosition_;
  std::optional<vtbind::Position> hoverCell_;
  std::optional<CellRange> hovered_;
  std::optional<PressCandidate> pressCandidate_;
};

} // namespace client::termview
