#include "client/chat/lazy_rows.h"

#include <algorithm>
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
    itemConnections_ << connect(item_, &QQuickItem::heightChanged, this, &ViewportWindow::schedule)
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
  schedule();
}

void ViewportWindow::setModel(QAbstractItemModel* model) {
  if (model == model_)
    return;
  for (const auto& c : std::as_const(modelConnections_))
    disconnect(c);
  modelConnections_.clear();
  model_ = model;
  if (model_) {
    modelConnections_
        << connect(model_, &QAbstractItemModel::rowsInserted, this, &ViewportWindow::schedule)
        << connect(model_, &QAbstractItemModel::rowsRemoved, this, &ViewportWindow::schedule)
        << connect(model_, &QAbstractItemModel::modelReset, this, &ViewportWindow::schedule);
  }
  emit modelChanged();
}

// The item's place in the window moves without a signal of its own (an outer list scrolls):
// every frame looks again, before the frame's layout.
void ViewportWindow::follow(QQuickWindow* window) {
  for (const auto& c : std::as_const(windowConnections_))
    disconnect(c);
  windowConnections_.clear();
  if (window) {
    windowConnections_ << connect(window, &QQuickWindow::afterAnimating, this,
                                  &ViewportWindow::update)
                       << connect(window, &QWindow::heightChanged, this, &ViewportWindow::schedule);
  }
  schedule();
}

void ViewportWindow::schedule() {
  if (std::exchange(scheduled_, true))
    return;
  QMetaObject::invokeMethod(this, &ViewportWindow::run, Qt::QueuedConnection);
}

void ViewportWindow::run() {
  scheduled_ = false;
  update();
  emit layoutDue();
}

void ViewportWindow::update() {
  if (!item_)
    return;
  std::pair<double, double> span{0, item_->height()};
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
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
      role != PieceRole)
    return {};
  return pieces_[index.row()];
}

QHash<int, QByteArray> CodePiecesModel::roleNames() const {
  return {{PieceRole, "piece"}};
}

void CodePiecesModel::setCode(const QString& code) {
  if (code == code_)
    return;
  code_ = code;
  QStringList next = code_pieces(code);
  const qsizetype shared = std::min(next.size(), pieces_.size());
  for (qsizetype i = 0; i < shared; ++i) {
    if (next[i] == pieces_[i])
      continue;
    pieces_[i] = next[i];
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {PieceRole});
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
