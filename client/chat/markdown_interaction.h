// What a reader does with rendered markdown: copying a code block (with a check mark for a
// while) and resting the pointer on a link (its address and its bounds on the screen go to the
// caller, who shows a tooltip).
//
//   VaroCodeCopy { id: copy }                  // copy.copy(code); icon: copy.copied ? check : copy
//   VaroLinkHover { id: hover; target: textEdit; document: textEdit.textDocument
//                   onHovered: (link, bounds, inside) => ... }
//   TextEdit { onLinkHovered: (link) => hover.update(link) }
#pragma once

#include "client/kit/scheduler.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <utility>

class QQuickTextDocument;
class QTextDocument;

namespace client::chat {

class CodeCopy : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroCodeCopy)
  Q_PROPERTY(bool copied READ copied NOTIFY copied_changed)
public:
  static constexpr std::chrono::milliseconds kCopiedFor{1700};

  explicit CodeCopy(QObject* parent = nullptr) : QObject(parent) {}
  ~CodeCopy() override;
  bool copied() const { return copied_; }
  // Puts `text` on the clipboard; the check mark stays until 1700 ms after the last copy.
  Q_INVOKABLE void copy(const QString& text);

signals:
  void copied_changed();

private:
  void set_copied(bool copied);
  bool copied_ = false;
  std::optional<kit::Scheduler::Handle> reset_;
};

// The characters [start, end) of the link with address `href` that covers the character at
// `position` or the one before it (a pointer on a character's right half is nearer the next
// position); runs of the same address in other formats (bold, code) belong to the same link.
[[nodiscard]] std::optional<std::pair<int, int>> link_range(const QTextDocument& document,
                                                            int position, const QString& href);

class LinkHover : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroLinkHover)
  // A TextEdit without padding, whose hover events give the pointer's place, and its document,
  // whose layout gives the link's characters' places.
  Q_PROPERTY(QQuickItem* target READ target WRITE set_target NOTIFY target_changed)
  Q_PROPERTY(QQuickTextDocument* document MEMBER document_ NOTIFY document_changed)
  Q_PROPERTY(QString link READ link NOTIFY hovered)
public:
  explicit LinkHover(QObject* parent = nullptr) : QObject(parent) {}
  QQuickItem* target() const { return target_; }
  void set_target(QQuickItem* target);
  QString link() const { return link_; }

  // The link under the pointer ("" when none), as the target reports it; the pointer's place
  // comes from the target's own hover events, seen before the target handles them.
  Q_INVOKABLE void update(const QString& link);
  // The link's bounds in the window's coordinates (where tooltips are placed), or an empty
  // rectangle when it covers no character.
  [[nodiscard]] QRectF bounds(const QString& link, const QPointF& point) const;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

signals:
  void target_changed();
  void document_changed();
  // `bounds` is empty when the pointer left the link (`inside` false).
  void hovered(const QString& link, const QRectF& bounds, bool inside);

private:
  QPointer<QQuickItem> target_;
  QPointer<QQuickTextDocument> document_;
  QString link_;
  QPointF pointer_;
};

} // namespace client::chat
