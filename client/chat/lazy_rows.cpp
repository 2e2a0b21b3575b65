#include "client/chat/lazy_rows.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace client::chat {

std::pair<double, double> shown_span(double top, double extent, double window_height,
                                     double margin) {
  const double first = std::max(top, -margin);
  const double last = std::min(top + extent, window_height + margin);
  if (last <= first)
    return {0, 0};
  return {first - top, last - top};
}

// Every look at the span happens on a frame or on a turn of the event loop of its own, never
// inside the bindings it feeds: the rows' height moves the item's, which moves the span.
void ViewportWindow::setItem(QQuickItem* item) {
  if (item == item_)
    return;
  for (const auto& c : std::as_const(itemConnections_))
    disconnect(c);
  itemConnections_.clear();
  item_ = item;
  if (item_) {
    itemConnections_ << connect(item_, &QQuickItem::heightChanged, this, &ViewportWindow::lookSoon)
                     << connect(item_, &QQuickItem::windowChanged, this, &ViewportWindow::follow);
  }
  follow(item_ ? item_->window() : nullptr);
  emit itemChanged();
}

void ViewportWindow::setMargin(double margin) {
  if (margin == margin_)
    return;
  margin_ = margin;
  emit marginChanged();
  lookSoon();
}

// The item's place in the window moves without a signal of its own (an outer list scrolls):
// every frame looks again, before the frame's layout.
void ViewportWindow::follow(QQuickWindow* window) {
  for (const auto& c : std::as_const(windowConnections_))
    disconnect(c);
  windowConnections_.clear();
  if (window) {
    shown_ = true;
    windowConnections_ << connect(window, &QQuickWindow::afterAnimating, this,
                                  &ViewportWindow::update)
                       << connect(window, &QWindow::heightChanged, this, &ViewportWindow::schedule);
  }
  // What was asked of the window the item left is asked of this one too.
  scheduled_ = false;
  lookSoon();
}

void ViewportWindow::schedule() {
  // A column made outside the window (a list's delegate, put in its place only after it is made)
  // is read for its height at once: it is laid out at once, as a plain column would be.
  if (item_ && !item_->window() && !shown_)
    lookNow();
  else
    lookSoon();
}

void ViewportWindow::lookSoon() {
  if (std::exchange(scheduled_, true))
    return;
  // Whichever comes first: a column made in a frame's layout is polished in that frame; one made
  // elsewhere (a binding, a model's change) need not wait for a frame.
  if (window())
    polish();
  QMetaObject::invokeMethod(this, &ViewportWindow::run, Qt::QueuedConnection);
}

void ViewportWindow::updatePolish() {
  if (scheduled_)
    run();
}

void ViewportWindow::lookNow() {
  if (looking_) {
    lookAgain_ = true;
    return;
  }
  looking_ = true;
  // Rows measured taller or shorter than estimated move the span's end: a few passes settle it.
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    lookAgain_ = false;
    update();
    emit layoutDue();
    if (!lookAgain_)
      break;
  }
  looking_ = false;
  // Still asking after the last pass: the rest waits for the next turn, as any other look.
  if (std::exchange(lookAgain_, false))
    lookSoon();
}

void ViewportWindow::run() {
  if (!std::exchange(scheduled_, false))
    return;
  update();
  emit layoutDue();
}

void ViewportWindow::update() {
  if (!item_)
    return;
  // Outside a window: as if the item's top were at the window's.
  std::pair<double, double> span{0, std::min(item_->height(), margin_)};
  if (QQuickWindow* window = item_->window()) {
    const QRectF r = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
    span = shown_span(r.top(), r.height(), window->height(), margin_);
  }
  if (span.first == top_ && span.second == bottom_)
    return;
  top_ = span.first;
  bottom_ = span.second;
  emit shownChanged();
  emit layoutDue();
}

int LazyRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant LazyRows::data(const QModelIndex& index, int role) const {
  if (!model_ ||
      !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  return model_->data(model_->index(first_ + index.row(), 0), role);
}

QHash<int, QByteArray> LazyRows::roleNames() const {
  return model_ ? model_->roleNames() : QHash<int, QByteArray>{};
}

void LazyRows::setModel(QAbstractItemModel* model) {
  if (model == model_)
    return;
  for (const auto& c : std::as_const(modelConnections_))
    disconnect(c);
  modelConnections_.clear();
  aboutToReset();
  model_ = model;
  estimateRole_ = -1;
  if (model_) {
    estimateRole_ = model_->roleNames().key("estimatedHeight", -1);
    using M = QAbstractItemModel;
    const auto top = [this](void (LazyRows::*handle)(int, int)) {
      return [this, handle](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid())
          (this->*handle)(first, last);
      };
    };
    modelConnections_ << connect(model_, &M::rowsAboutToBeInserted, this,
                                 top(&LazyRows::aboutToInsert))
                      << connect(model_, &M::rowsInserted, this, top(&LazyRows::inserted))
                      << connect(model_, &M::rowsAboutToBeRemoved, this,
                                 top(&LazyRows::aboutToRemove))
                      << connect(model_, &M::rowsRemoved, this, top(&LazyRows::removed))
                      << connect(model_, &M::dataChanged, this, &LazyRows::changed);
    // Rows that move are rare in the models shown here: all of them are shown again.
    modelConnections_ << connect(model_, &M::modelAboutToBeReset, this, &LazyRows::aboutToReset)
                      << connect(model_, &M::rowsAboutToBeMoved, this, &LazyRows::aboutToReset)
                      << connect(model_, &M::layoutAboutToBeChanged, this, &LazyRows::aboutToReset)
                      << connect(model_, &M::modelReset, this, &LazyRows::reset)
                      << connect(model_, &M::rowsMoved, this, &LazyRows::reset)
                      << connect(model_, &M::layoutChanged, this, &LazyRows::reset);
  }
  reset();
  emit modelChanged();
}

void LazyRows::setSpacing(double spacing) {
  if (spacing == spacing_)
    return;
  spacing_ = spacing;
  offsetsDirty_ = true;
  emit spacingChanged();
  schedule();
}

double LazyRows::estimate() const {
  return measuredCount_ > 0 ? measuredSum_ / measuredCount_ : kUnmeasuredHeight;
}

void LazyRows::updateOffsets() {
  if (!offsetsDirty_)
    return;
  offsetsDirty_ = false;
  const double guess = estimate();
  offsets_.resize(heights_.size() + 1);
  double y = 0;
  for (std::size_t i = 0; i < heights_.size(); ++i) {
    offsets_[i] = y;
    const Row& row = heights_[i];
    y += (row.measured ? row.height : row.estimate >= 0 ? row.estimate : guess) + spacing_;
  }
  if (!heights_.empty())
    y -= spacing_;
  offsets_.back() = y;
  if (y != height_) {
    height_ = y;
    emit heightChanged();
  }
}

double LazyRows::rowTop(int row) {
  updateOffsets();
  return offsets_[static_cast<std::size_t>(std::clamp(row, 0, total()))];
}

// With no row shown, no layout comes to measure the column: its estimated height is given at once,
// for a list that reads it before it places the column.
void LazyRows::countChanged() {
  emit totalChanged();
  if (items_.empty())
    updateOffsets();
  schedule();
}

void LazyRows::aboutToInsert(int first, int last) {
  const int shown = static_cast<int>(items_.size());
  // Inside the shown rows: they are shown too, until the next layout decides.
  changing_ = {0, -1};
  if (first > first_ && first < first_ + shown) {
    changing_ = {first - first_, last - first_};
    beginInsertRows({}, changing_.first, changing_.second);
  }
}

void LazyRows::inserted(int first, int last) {
  const int count = last - first + 1;
  heights_.insert(heights_.begin() + first, static_cast<std::size_t>(count), Row{});
  readEstimates(first, last);
  offsetsDirty_ = true;
  if (changing_.second >= changing_.first) {
    items_.insert(items_.begin() + changing_.first, static_cast<std::size_t>(count), nullptr);
    endInsertRows();
  } else if (first <= first_) {
    first_ += count;
  }
  changing_ = {0, -1};
  countChanged();
}

void LazyRows::aboutToRemove(int first, int last) {
  const int shown = static_cast<int>(items_.size());
  changing_ = {std::max(first, first_) - first_, std::min(last, first_ + shown - 1) - first_};
  if (changing_.second >= changing_.first)
    beginRemoveRows({}, changing_.first, changing_.second);
}

void LazyRows::removed(int first, int last) {
  heights_.erase(heights_.begin() + first, heights_.begin() + last + 1);
  offsetsDirty_ = true;
  const bool shown = changing_.second >= changing_.first;
  if (shown)
    items_.erase(items_.begin() + changing_.first, items_.begin() + changing_.second + 1);
  first_ -= std::max(0, std::min(last, first_ - 1) - first + 1);
  if (shown)
    endRemoveRows();
  changing_ = {0, -1};
  countChanged();
}

void LazyRows::changed(const QModelIndex& top_left, const QModelIndex& bottom_right,
                       const QList<int>& roles) {
  if (estimateRole_ >= 0 && (roles.isEmpty() || roles.contains(estimateRole_))) {
    readEstimates(top_left.row(), bottom_right.row());
    offsetsDirty_ = true;
    schedule();
  }
  const int shown = static_cast<int>(items_.size());
  const int from = std::max(top_left.row(), first_);
  const int to = std::min(bottom_right.row(), first_ + shown - 1);
  if (from <= to)
    emit dataChanged(index(from - first_), index(to - first_), roles);
}

void LazyRows::aboutToReset() {
  beginResetModel();
}

void LazyRows::reset() {
  items_.clear();
  first_ = 0;
  measuredCount_ = 0;
  measuredSum_ = 0;
  heights_.assign(model_ ? static_cast<std::size_t>(model_->rowCount()) : 0, Row{});
  readEstimates(0, total() - 1);
  endResetModel();
  offsetsDirty_ = true;
  countChanged();
}

void LazyRows::readEstimates(int first, int last) {
  if (estimateRole_ < 0)
    return;
  for (int i = std::max(first, 0); i <= last && i < total(); ++i) {
    bool ok = false;
    const double estimate = model_->index(i, 0).data(estimateRole_).toDouble(&ok);
    heights_[static_cast<std::size_t>(i)].estimate = ok ? estimate : -1;
  }
}

void LazyRows::take(int index, QQuickItem* item) {
  if (!item || index < 0 || index >= static_cast<int>(items_.size()))
    return;
  items_[static_cast<std::size_t>(index)] = item;
  item->setY(rowTop(first_ + index));
  connect(item, &QQuickItem::heightChanged, this, [this, item] { measure(item); });
  measure(item);
}

void LazyRows::measure(QQuickItem* item) {
  const auto slot = std::ranges::find_if(
      items_, [item](const QPointer<QQuickItem>& shown) { return shown == item; });
  if (slot == items_.end())
    return;
  Row& row = heights_[static_cast<std::size_t>(first_ + std::distance(items_.begin(), slot))];
  if (row.measured && row.height == item->height())
    return;
  if (!row.measured && measuredCount_ < kEstimateRows) {
    ++measuredCount_;
    measuredSum_ += item->height();
  }
  row = {item->height(), true};
  offsetsDirty_ = true;
  schedule();
}

void LazyRows::place(double top, double bottom) {
  top_ = top;
  bottom_ = bottom;
  relayout();
}

void LazyRows::schedule() {
  if (isSignalConnected(QMetaMethod::fromSignal(&LazyRows::layoutWanted))) {
    emit layoutWanted();
    return;
  }
  if (std::exchange(scheduled_, true))
    return;
  QMetaObject::invokeMethod(this, &LazyRows::relayout, Qt::QueuedConnection);
}

void LazyRows::relayout() {
  scheduled_ = false;
  updateOffsets();
  // The rows that reach into [top, bottom]: from the first row ending below the top (the next
  // row's top less the spacing) to the last row starting above the bottom.
  int from = 0;
  int to = 0;
  if (bottom_ > top_ && !heights_.empty()) {
    from =
        static_cast<int>(std::upper_bound(offsets_.begin() + 1, offsets_.end(), top_ + spacing_) -
                         offsets_.begin()) -
        1;
    to = static_cast<int>(std::lower_bound(offsets_.begin(), offsets_.end() - 1, bottom_) -
                          offsets_.begin());
  }
  int shown = static_cast<int>(items_.size());
  if (to <= from || to <= first_ || from >= first_ + shown) {
    // Nothing shared with the rows shown before: all of them go.
    if (shown > 0) {
      beginRemoveRows({}, 0, shown - 1);
      items_.clear();
      endRemoveRows();
      shown = 0;
    }
    first_ = from;
  } else {
    if (first_ + shown > to) {
      beginRemoveRows({}, to - first_, shown - 1);
      items_.resize(static_cast<std::size_t>(to - first_));
      endRemoveRows();
      shown = to - first_;
    }
    if (from > first_) {
      beginRemoveRows({}, 0, from - first_ - 1);
      items_.erase(items_.begin(), items_.begin() + (from - first_));
      shown -= from - first_;
      first_ = from;
      endRemoveRows();
    }
  }
  if (from < first_ && to > from) {
    const int count = first_ - from;
    beginInsertRows({}, 0, count - 1);
    first_ = from;
    items_.insert(items_.begin(), static_cast<std::size_t>(count), nullptr);
    shown += count;
    endInsertRows();
  }
  if (first_ + shown < to) {
    beginInsertRows({}, shown, to - first_ - 1);
    items_.resize(static_cast<std::size_t>(to - first_));
    endInsertRows();
  }
  // Measuring the new items may have moved the rows after them.
  updateOffsets();
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (QQuickItem* item = items_[i])
      item->setY(offsets_[first_ + i]);
}

QStringList code_pieces(const QString& code) {
  QStringList pieces;
  qsizetype start = 0;
  int lines = 0;
  for (qsizetype i = 0; i < code.size(); ++i) {
    if (code[i] != u'\n' || ++lines < kCodePieceLines)
      continue;
    pieces << code.mid(start, i - start);
    start = i + 1;
    lines = 0;
  }
  if (start < code.size() || pieces.isEmpty() || code.endsWith(u'\n'))
    pieces << code.mid(start);
  return pieces;
}

int CodePiecesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(pieces_.size());
}

QVariant CodePiecesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const QString& piece = pieces_[index.row()];
  if (role == PieceRole)
    return piece;
  if (role == LinesBeforeRole)
    return linesBefore(index.row());
  // Without a line height yet, no estimate: the rows count at the mean of those measured.
  if (role == EstimatedHeightRole && lineHeight_ > 0)
    return static_cast<double>(piece.count(u'\n') + 1) * lineHeight_;
  return {};
}

QHash<int, QByteArray> CodePiecesModel::roleNames() const {
  return {{PieceRole, "piece"},
          {EstimatedHeightRole, "estimatedHeight"},
          {LinesBeforeRole, "linesBefore"}};
}

QString CodePiecesModel::linesBefore(qsizetype row) const {
  constexpr qsizetype per_run = kCodeHighlightLines / kCodePieceLines;
  const qsizetype first = row - row % per_run;
  return first == row ? QString() : pieces_.mid(first, row - first).join(u'\n');
}

void CodePiecesModel::setLineHeight(double height) {
  if (height == lineHeight_)
    return;
  lineHeight_ = height;
  if (!pieces_.isEmpty())
    emit dataChanged(index(0), index(rowCount() - 1), {EstimatedHeightRole});
  emit lineHeightChanged();
}

void CodePiecesModel::setLanguage(const QString& language) {
  if (language == language_)
    return;
  language_ = language;
  emit languageChanged();
}

void CodePiecesModel::setCode(const QString& code) {
  if (code == code_)
    return;
  code_ = code;
  QStringList next = code_pieces(code);
  const qsizetype shared = std::min(next.size(), pieces_.size());
  constexpr qsizetype per_run = kCodeHighlightLines / kCodePieceLines;
  // The rows after a changed one in its run were highlighted after its old lines.
  qsizetype stale_until = -1;
  for (qsizetype i = 0; i < shared; ++i) {
    const bool stale = i < stale_until;
    if (next[i] == pieces_[i]) {
      if (stale)
        emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {LinesBeforeRole});
      continue;
    }
    // Only what the row's view reads again: a row that grew by a line keeps the lines before it,
    // and a line that grew keeps the row's height.
    QList<int> roles{PieceRole};
    if (next[i].count(u'\n') != pieces_[i].count(u'\n'))
      roles << EstimatedHeightRole;
    if (stale)
      roles << LinesBeforeRole;
    pieces_[i] = next[i];
    stale_until = i - i % per_run + per_run;
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), roles);
  }
  if (next.size() < pieces_.size()) {
    beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(pieces_.size()) - 1);
    pieces_.resize(next.size());
    endRemoveRows();
  } else if (next.size() > pieces_.size()) {
    beginInsertRows({}, static_cast<int>(pieces_.size()), static_cast<int>(next.size()) - 1);
    pieces_.append(next.mid(pieces_.size()));
    endInsertRows();
  }
  emit codeChanged();
}

} // namespace client::chat
#include "moc_lazy_rows.cpp"
