#include "client/termview/link_detection.h"

#include <algorithm>
#include <stdexcept>

#include <QRegularExpression>

#include "vtbind/bindings/result.h"

namespace client::termview {

std::string toString(LinkType value) {
  switch (value) {
  case LinkType::osc8:
    return "LinkType.osc8";
  case LinkType::text:
    return "LinkType.text";
  case LinkType::custom:
    return "LinkType.custom";
  }
  return "LinkType.?";
}

std::string toString(ActivationModifier value) {
  switch (value) {
  case ActivationModifier::primary:
    return "ActivationModifier.primary";
  }
  return "ActivationModifier.?";
}

LinkSettings LinkSettings::standard() {
  return LinkSettings{.types = {LinkType::osc8, LinkType::text, LinkType::custom},
                      .activationModifier = ActivationModifier::primary,
                      .customRules = {}};
}

namespace {

using vtbind::Position;

// Unicode white space, plus the byte-order mark that some programs leave behind.
bool isTrailingSpace(QChar c) {
  return c.isSpace() || c.unicode() == 0xFEFF;
}

// The cell, or none when it lies outside the grid; other failures pass through.
std::optional<vtbind::GridRef> cellRef(const vtbind::Terminal& terminal, std::int64_t row,
                                       std::int64_t col) {
  try {
    return vtbind::GridRef::at(terminal, Position{row, col}, vtbind::PointTag::viewport);
  } catch (const vtbind::InvalidValueException&) {
    return std::nullopt;
  }
}

// A row that does not exist does not wrap.
bool rowWraps(const vtbind::Terminal& terminal, std::int64_t row) {
  auto ref = cellRef(terminal, row, 0);
  return ref && ref->rowWrap();
}

class LineBuilder {
public:
  // Whether the row wraps into the next; none when the row does not exist.
  std::optional<bool> addRow(const vtbind::Terminal& terminal, std::int64_t row,
                             std::int64_t cols) {
    auto first = cellRef(terminal, row, 0);
    if (!first) {
      return std::nullopt;
    }
    const bool wraps = first->rowWrap();
    for (std::int64_t c = 0; c < cols; ++c) {
      auto ref = c == 0 ? first : cellRef(terminal, row, c);
      if (!ref) {
        break;
      }
      if (ref->wide() == vtbind::CellWide::spacerTail) {
        continue;
      }
      const Position position{row, c};
      line_.cellStartOffsets.push_back(int(line_.text.size()));
      line_.cells.push_back(position);
      auto target = ref->hyperlinkUri();
      line_.cellHyperlinks.push_back(target && !target->empty()
                                         ? std::optional(QString::fromStdString(*target))
                                         : std::nullopt);
      const auto codePoints = ref->graphemes();
      QString t;
      for (auto cp : codePoints) {
        const char32_t c32 = cp;
        t += QString::fromUcs4(&c32, 1);
      }
      if (t.isEmpty()) {
        t = QStringLiteral(" ");
      }
      line_.text += t;
      line_.codeUnitCells.insert(line_.codeUnitCells.end(), std::size_t(t.size()), position);
      line_.cellEndOffsets.push_back(int(line_.text.size()));
    }
    return wraps;
  }

  [[nodiscard]] bool hasCells() const { return !line_.cells.empty(); }

  TerminalLogicalLine finish() {
    auto n = line_.text.size();
    while (n > 0 && isTrailingSpace(line_.text[n - 1])) {
      --n;
    }
    std::size_t k = 0;
    for (std::size_t i = line_.cells.size(); i > 0; --i) {
      if (line_.cellStartOffsets[i - 1] < n) {
        k = i;
        break;
      }
    }
    TerminalLogicalLine line = std::move(line_);
    line_ = {};
    line.text.truncate(n);
    line.codeUnitCells.resize(std::size_t(n));
    line.cells.resize(k);
    line.cellHyperlinks.resize(k);
    line.cellStartOffsets.resize(k);
    line.cellEndOffsets.resize(k);
    return line;
  }

private:
  TerminalLogicalLine line_;
};

bool before(const Position& a, const Position& b) {
  return a.row < b.row || (a.row == b.row && a.col < b.col);
}

} // namespace

std::optional<TerminalLogicalLine> TerminalLogicalLine::atPosition(const vtbind::Terminal& terminal,
                                                                   Position cell, std::int64_t cols,
                                                                   std::int64_t rows) {
  if (rows <= 0 || cols <= 0 || cell.row < 0 || cell.row >= rows || cell.col < 0 ||
      cell.col >= cols) {
    return std::nullopt;
  }
  std::int64_t first = cell.row;
  while (first > 0 && rowWraps(terminal, first - 1)) {
    --first;
  }
  std::int64_t last = cell.row;
  while (last < rows - 1 && rowWraps(terminal, last)) {
    ++last;
  }
  LineBuilder builder;
  for (auto row = first; row <= last; ++row) {
    if (!builder.addRow(terminal, row, cols)) {
      return std::nullopt;
    }
  }
  if (!builder.hasCells()) {
    return std::nullopt;
  }
  auto line = builder.finish();
  if (!line.contains(cell)) {
    return std::nullopt;
  }
  return line;
}

std::vector<TerminalLogicalLine> TerminalLogicalLine::visible(const vtbind::Terminal& terminal,
                                                              std::int64_t cols,
                                                              std::int64_t rows) {
  std::vector<TerminalLogicalLine> lines;
  if (rows <= 0 || cols <= 0) {
    return lines;
  }
  LineBuilder builder;
  for (std::int64_t row = 0; row < rows; ++row) {
    const auto wraps = builder.addRow(terminal, row, cols);
    if (!wraps) {
      break;
    }
    if (!*wraps) {
      lines.push_back(builder.finish());
    }
  }
  if (builder.hasCells()) {
    lines.push_back(builder.finish());
  }
  return lines;
}

CellRange TerminalLogicalLine::rangeForOffsets(int start, int end) const {
  if (start < 0 || start >= int(codeUnitCells.size())) {
    throw std::out_of_range("start");
  }
  if (end <= start || end > int(codeUnitCells.size())) {
    throw std::out_of_range("end");
  }
  return CellRange{codeUnitCells[std::size_t(start)], codeUnitCells[std::size_t(end - 1)],
                   vtbind::PointTag::viewport};
}

namespace {

void checkCellIndices(const TerminalLogicalLine& line, int start, int end) {
  if (start < 0 || start >= int(line.cells.size())) {
    throw std::out_of_range("startCellIndex");
  }
  if (end < start || end >= int(line.cells.size())) {
    throw std::out_of_range("endCellIndex");
  }
}

} // namespace

CellRange TerminalLogicalLine::rangeForCellRange(int startCellIndex, int endCellIndex) const {
  checkCellIndices(*this, startCellIndex, endCellIndex);
  return CellRange{cells[std::size_t(startCellIndex)], cells[std::size_t(endCellIndex)],
                   vtbind::PointTag::viewport};
}

QString TerminalLogicalLine::textForCellRange(int startCellIndex, int endCellIndex) const {
  checkCellIndices(*this, startCellIndex, endCellIndex);
  const int from = cellStartOffsets[std::size_t(startCellIndex)];
  // The last cell may have been cut at the line's trailing white space.
  const int to = std::min(cellEndOffsets[std::size_t(endCellIndex)], int(text.size()));
  return text.mid(from, to - from);
}

bool TerminalLogicalLine::contains(Position cell) const {
  return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

bool rangeContains(const CellRange& range, Position cell) {
  return !before(cell, range.start) && !before(range.end, cell);
}

bool LinkMatch::contains(Position cell) const {
  return rangeContains(link.range, cell);
}

std::vector<LinkMatch> LinkMatch::resolveOverlaps(std::vector<LinkMatch> matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const LinkMatch& a, const LinkMatch& b) {
    if (a.priority != b.priority) {
      return a.priority > b.priority;
    }
    if (a.length() != b.length()) {
      return a.length() > b.length();
    }
    if (a.order != b.order) {
      return a.order < b.order;
    }
    if (a.link.range.start.row != b.link.range.start.row) {
      return a.link.range.start.row < b.link.range.start.row;
    }
    return a.link.range.start.col < b.link.range.start.col;
  });
  std::vector<LinkMatch> kept;
  for (auto& match : matches) {
    const bool clash = std::any_of(kept.begin(), kept.end(),
                                   [&](const LinkMatch& k) { return k.overlaps(match); });
    if (!clash) {
      kept.push_back(std::move(match));
    }
  }
  return kept;
}

LinkSnapshot LinkSnapshot::withHighlighted(const std::optional<CellRange>& range) const {
  if (highlight_ == range) {
    return *this;
  }
  if (matches_.empty() && !range) {
    return {};
  }
  return {matches_, range};
}

bool LinkSnapshot::contains(Position cell) const {
  return std::any_of(matches_.begin(), matches_.end(),
                     [&](const LinkMatch& m) { return m.contains(cell); });
}

bool LinkSnapshot::isHighlighted(Position cell) const {
  if (!highlight_ || !rangeContains(*highlight_, cell)) {
    return false;
  }
  return matches_.empty() || contains(cell);
}

std::vector<LinkMatch> Osc8LinkDetector::matches(const std::vector<TerminalLogicalLine>& lines) {
  std::vector<LinkMatch> found;
  for (const auto& line : lines) {
    std::optional<QString> current;
    int runStart = -1;
    auto emitRun = [&](int s, int e) {
      const QUrl url(*current, QUrl::StrictMode);
      found.push_back(
          LinkMatch{.priority = LinkMatch::kOsc8Priority,
                    .order = LinkMatch::kOsc8Order,
                    .link = ActivatedLink{.type = LinkType::osc8,
                                          .text = line.textForCellRange(s, e),
                                          .uri = url.isValid() ? std::optional(url) : std::nullopt,
                                          .file = std::nullopt,
                                          .range = line.rangeForCellRange(s, e)}});
    };
    for (int i = 0; i < int(line.cellHyperlinks.size()); ++i) {
      const auto& target = line.cellHyperlinks[std::size_t(i)];
      if (target == current) {
        continue;
      }
      if (current && runStart >= 0) {
        emitRun(runStart, i - 1);
      }
      runStart = target ? i : -1;
      current = target;
    }
    if (current && runStart >= 0) {
      emitRun(runStart, int(line.cellHyperlinks.size()) - 1);
    }
  }
  return found;
}

std::vector<LinkMatch>
TextLinkDetector::builtInMatches(const std::vector<TerminalLogicalLine>& lines,
                                 const std::optional<QString>& cwd) {
  std::vector<LinkMatch> found;
  for (const auto& line : lines) {
    if (line.text.isEmpty() || line.text.size() > kMaxLineLength) {
      continue;
    }
    auto it = TextLinkPatterns::link().globalMatch(line.text);
    for (int seen = 0; seen < kMaxMatchesPerLine && it.hasNext(); ++seen) {
      const auto match = it.next();
      const QString m = match.captured(0);
      const auto s = int(match.capturedStart(0));
      const QString candidate = LinkPathResolver::parseTextUri(m)
                                    ? LinkPathResolver::trimTrailingPunctuation(m)
                                    : LinkPathResolver::trimTrailingPathProse(m);
      if (candidate.isEmpty()) {
        continue;
      }
      const auto e = s + int(candidate.size());
      found.push_back(
          LinkMatch{.priority = LinkMatch::kTextPriority,
                    .order = LinkMatch::kTextOrder,
                    .link = ActivatedLink{.type = LinkType::text,
                                          .text = line.text.mid(s, e - s),
                                          .uri = LinkPathResolver::parseTextUri(candidate),
                                          .file = LinkPathResolver::parseFile(candidate, cwd),
                                          .range = line.rangeForOffsets(s, e)}});
    }
  }
  return found;
}

std::vector<LinkMatch> LinkResolver::matches(const std::vector<TerminalLogicalLine>& lines,
                                             const std::optional<QString>& cwd,
                                             const std::set<LinkType>& types) {
  std::vector<LinkMatch> all;
  if (types.contains(LinkType::osc8)) {
    auto osc8 = Osc8LinkDetector::matches(lines);
    all.insert(all.end(), osc8.begin(), osc8.end());
  }
  if (types.contains(LinkType::text)) {
    auto text = TextLinkDetector::builtInMatches(lines, cwd);
    all.insert(all.end(), text.begin(), text.end());
  }
  return LinkMatch::resolveOverlaps(std::move(all));
}

std::optional<ActivatedLink> LinkResolver::linkAt(const vtbind::Terminal& terminal, Position cell,
                                                  std::int64_t cols,
                                                  const std::optional<QString>& cwd,
                                                  std::int64_t rows,
                                                  const std::set<LinkType>& types) {
  if (types.empty()) {
    return std::nullopt;
  }
  auto line = TerminalLogicalLine::atPosition(terminal, cell, cols, rows);
  if (!line) {
    return std::nullopt;
  }
  for (const auto& match : matches({*line}, cwd, types)) {
    if (match.contains(cell)) {
      return match.link;
    }
  }
  return std::nullopt;
}

LinkSnapshot LinkResolver::buildSnapshot(const vtbind::Terminal& terminal, std::int64_t cols,
                                         std::int64_t rows, const std::set<LinkType>& types) {
  return {matches(TerminalLogicalLine::visible(terminal, cols, rows), std::nullopt, types),
          std::nullopt};
}

LinkInteraction::LinkInteraction(LinkSettings settings, HyperlinkStyle idleStyle)
    : settings_(std::move(settings)), idleStyle_(std::move(idleStyle)) {}

void LinkInteraction::update(std::optional<LinkContext> context, LinkSettings settings,
                             HyperlinkStyle idleStyle) {
  const bool contextChanged = context != context_;
  const bool matchingChanged =
      settings.types != settings_.types || settings.customRules != settings_.customRules;
  context_ = std::move(context);
  settings_ = std::move(settings);
  idleStyle_ = std::move(idleStyle);
  if (contextChanged || matchingChanged) {
    idleSnapshot_.reset();
    snapshot_.reset();
    clearInteraction();
  }
}

void LinkInteraction::invalidateContent() {
  idleSnapshot_.reset();
  snapshot_.reset();
  cancelHover();
}

std::optional<CellRange> LinkInteraction::handleHover(QPointF point, const CellMetrics& metrics) {
  hoverPosition_ = point;
  return hoverAt(point, metrics);
}

std::optional<CellRange> LinkInteraction::refreshHover(const CellMetrics& metrics) {
  if (!hoverPosition_) {
    return hovered_;
  }
  return hoverAt(*hoverPosition_, metrics);
}

void LinkInteraction::cancelHover() {
  hoverPosition_.reset();
  clearHoverHit();
}

void LinkInteraction::clearHoverHit() {
  hoverCell_.reset();
  if (hovered_) {
    hovered_.reset();
    snapshot_.reset();
  }
}

void LinkInteraction::clearInteraction() {
  pressCandidate_.reset();
  cancelHover();
}

std::optional<CellRange> LinkInteraction::hoverAt(QPointF point, const CellMetrics& metrics) {
  if (!canActivate(PointerKind::mouse)) {
    clearHoverHit();
    return std::nullopt;
  }
  const auto cell = metrics.cellAt(point);
  if (cell == hoverCell_) {
    return hovered_;
  }
  const auto link = linkAt(cell);
  hoverCell_ = cell;
  const std::optional<CellRange> range =
      link ? std::optional(link->range) : std::optional<CellRange>();
  if (range == hovered_) {
    return range;
  }
  hovered_ = range;
  snapshot_.reset();
  return range;
}

bool LinkInteraction::handlePress(QPointF point, const CellMetrics& metrics, PointerKind kind) {
  pressCandidate_.reset();
  if (!canActivate(kind)) {
    return false;
  }
  const auto cell = metrics.cellAt(point);
  auto link = linkAt(cell);
  if (!link) {
    return false;
  }
  pressCandidate_ = PressCandidate{cell, std::move(*link)};
  return true;
}

std::optional<ActivatedLink> LinkInteraction::handleRelease(QPointF point,
                                                            const CellMetrics& metrics) {
  auto candidate = std::exchange(pressCandidate_, std::nullopt);
  if (!candidate || metrics.cellAt(point) != candidate->cell) {
    return std::nullopt;
  }
  return std::move(candidate->link);
}

std::optional<ActivatedLink> LinkInteraction::linkAt(Position cell) const {
  if (!context_ || !context_->terminal || context_->rows <= 0 || context_->cols <= 0 ||
      cell.row < 0 || cell.row >= context_->rows || cell.col < 0 || cell.col >= context_->cols) {
    return std::nullopt;
  }
  return LinkResolver::linkAt(*context_->terminal, cell, context_->cols, context_->cwd,
                              context_->rows, settings_.types);
}

const LinkSnapshot& LinkInteraction::snapshot() {
  if (!snapshot_) {
    if (!context_ || !context_->terminal || context_->rows < 1 || context_->cols < 1) {
      snapshot_.emplace();
    } else {
      snapshot_ = buildSnapshot();
    }
  }
  return *snapshot_;
}

LinkSnapshot LinkInteraction::buildSnapshot() {
  if (settings_.types.empty()) {
    return {};
  }
  if (idleLinks()) {
    if (!idleSnapshot_) {
      idleSnapshot_ = LinkResolver::buildSnapshot(*context_->terminal, context_->cols,
                                                  context_->rows, settings_.types);
    }
    return idleSnapshot_->withHighlighted(hovered_);
  }
  if (hovered_) {
    return LinkSnapshot::highlighted(*hovered_);
  }
  return {};
}

} // namespace client::termview
