/*
 * Copies code to the clipboard with a flag that clears itself after a delay, and finds where a
 * hovered link lies in the window. For a link, the event filter stores the pointer's place from
 * the target's hover events, and update then passes it to bounds. There the point becomes a text
 * position, link_range widens it to the link's characters, and their caret rectangles are united.
 * The place therefore has to be stored before update runs.
 */
#include "client/chat/markdown_interaction.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QHoverEvent>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace client::chat {

// The scheduled callback uses this object, so it must not outlive it.
CodeCopy::~CodeCopy() {
  if (reset_)
    kit::scheduler().cancel(*reset_);
}

void CodeCopy::copy(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard())
    clipboard->setText(text);
  // Without this, an earlier copy's timer would clear the mark too soon: copies at 0 and 1000 ms
  // clear it at 2700 ms, not 1700.
  if (reset_)
    kit::scheduler().cancel(*reset_);
  set_copied(true);
  reset_ = kit::scheduler().schedule(kCopiedFor, [this] {
    // The spent handle goes before the signal, so a handler that copies again keeps its new one.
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
  // Plain characters and places outside the document also yield an empty address, so the loops
  // below would not stop for one.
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
  // For a link on characters 5 to 8 and position 9, `at` is 8 and the result is {5, 9}.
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
  // The event is only observed; the target still receives it.
  return false;
}

namespace {

// Where the caret would stand before `position`, in the document's coordinates.
QRectF caret_rect(QTextDocument& document, int position) {
  const QTextBlock block = document.findBlock(position);
  const QTextLayout* layout = block.layout();
  if (!block.isValid() || layout == nullptr)
    return {};
  const int inBlock = position - block.position();
  const QTextLine line = layout->lineForTextPosition(inBlock);
  if (!line.isValid())
    return {};
  // Line positions are relative to their block, so the block's corner is added.
  const QPointF origin = document.documentLayout()->blockBoundingRect(block).topLeft();
  return {origin.x() + line.cursorToX(inBlock), origin.y() + line.y(), 1, line.height()};
}

} // namespace

QRectF LinkHover::bounds(const QString& link, const QPointF& point) const {
  if (!target_ || !document_ || !document_->textDocument())
    return {};
  auto& document = *document_->textDocument();
  const int position = document.documentLayout()->hitTest(point, Qt::FuzzyHit);
  const auto range = link_range(document, position, link);
  if (!range)
    return {};
  // Caret rectangles at every position from the first character to just past the last: their
  // union covers each line the link wraps onto.
  QRectF united;
  for (int p = range->first; p <= range->second; ++p) {
    const QRectF r = caret_rect(document, p);
    united = united.isNull() ? r : united.united(r);
  }
  if (united.isNull())
    return {};
  // In the window's coordinates, where tooltips are placed.
  return target_->mapRectToScene(united);
}

void LinkHover::update(const QString& link) {
  if (link == link_)
    return;
  // Moving straight between links reports leaving the old one first. `link_` is emptied before the
  // signal, so a handler reading it sees no link.
  if (!link_.isEmpty())
    emit hovered(std::exchange(link_, QString()), {}, false);
  link_ = link;
  if (!link.isEmpty())
    emit hovered(link, bounds(link, pointer_), true);
}

} // namespace client::chat
#include "moc_markdown_interaction.cpp"
