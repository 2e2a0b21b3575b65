#include "client/chat/markdown_interaction.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHoverEvent>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>

namespace client::chat {

CodeCopy::~CodeCopy() {
  if (reset_)
    kit::scheduler().cancel(*reset_);
}

void CodeCopy::copy(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard())
    clipboard->setText(text);
  if (reset_)
    kit::scheduler().cancel(*reset_);
  set_copied(true);
  reset_ = kit::scheduler().schedule(kCopiedFor, [this] {
    reset_.reset();
    set_copied(false);
  });
}

void CodeCopy::set_copied(bool copied) {
  if (copied == copied_)
    return;
  copied_ = copied;
  emit copied_changed();
}

std::optional<std::pair<int, int>> link_range(const QTextDocument& document, int position,
                                              const QString& href) {
  if (href.isEmpty())
    return std::nullopt;
  const auto href_at = [&](int at) -> QString {
    if (at < 0)
      return {};
    const QTextBlock block = document.findBlock(at);
    if (!block.isValid())
      return {};
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid() && at >= f.position() && at < f.position() + f.length())
        return f.charFormat().isAnchor() ? f.charFormat().anchorHref() : QString();
    }
    return {};
  };
  int at = position;
  if (href_at(at) != href)
    at = position - 1;
  if (href_at(at) != href)
    return std::nullopt;
  int start = at, end = at + 1;
  while (href_at(start - 1) == href)
    --start;
  while (href_at(end) == href)
    ++end;
  return std::pair{start, end};
}

void LinkHover::set_target(QQuickItem* target) {
  if (target == target_)
    return;
  if (target_)
    target_->removeEventFilter(this);
  target_ = target;
  if (target_)
    target_->installEventFilter(this);
  emit target_changed();
}

bool LinkHover::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_ &&
      (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverMove))
    pointer_ = static_cast<QHoverEvent*>(event)->position();
  return false;
}

QRectF LinkHover::bounds(const QString& link, const QPointF& point) const {
  if (!target_)
    return {};
  auto* handle = target_->property("textDocument").value<QQuickTextDocument*>();
  if (!handle || !handle->textDocument())
    return {};
  int position = -1;
  QMetaObject::invokeMethod(target_.data(), "positionAt", Q_RETURN_ARG(int, position),
                            Q_ARG(qreal, point.x()), Q_ARG(qreal, point.y()));
  const auto range = link_range(*handle->textDocument(), position, link);
  if (!range)
    return {};
  // Cursor rectangles at every position from the first character to just past the last: their
  // union covers each line the link wraps onto.
  QRectF united;
  for (int p = range->first; p <= range->second; ++p) {
    QRectF r;
    QMetaObject::invokeMethod(target_.data(), "positionToRectangle", Q_RETURN_ARG(QRectF, r),
                              Q_ARG(int, p));
    united = united.isNull() ? r : united.united(r);
  }
  if (united.isNull())
    return {};
  return QRectF(target_->mapToGlobal(united.topLeft()), target_->mapToGlobal(united.bottomRight()));
}

void LinkHover::update(const QString& link) {
  if (link == link_)
    return;
  if (!link_.isEmpty())
    emit hovered(std::exchange(link_, QString()), {}, false);
  link_ = link;
  if (!link.isEmpty())
    emit hovered(link, bounds(link, pointer_), true);
}

} // namespace client::chat
#include "moc_markdown_interaction.cpp"
