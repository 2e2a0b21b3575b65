// What makes long content cheap: the span of an item that the window shows (widened by a
// margin), for views that build only the rows inside it, and a code block's lines in pieces, so a
// long block is laid out and highlighted a piece at a time and a growing block lays out only its
// last piece again.
//
//   VaroViewportWindow { id: shown; item: root; margin: 1000; model: rows.model }
//   // shown.top, shown.bottom; onLayoutDue: lay the rows out
//   VaroCodePieces { code: block.code }                           // rows: `piece`, a few lines
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <utility>

namespace client::chat {

// The part of an item `extent` tall, its top at `top` in a window `window_height` tall, that lies
// within `margin` of the window, in the item's own coordinates; {0, 0} when none does.
[[nodiscard]] std::pair<double, double> shown_span(double top, double extent, double window_height,
                                                   double margin);

class ViewportWindow : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroViewportWindow)
  Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
  Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY marginChanged)
  // The shown span in the item's coordinates; the whole item while it is in no window.
  Q_PROPERTY(double top READ top NOTIFY shownChanged)
  Q_PROPERTY(double bottom READ bottom NOTIFY shownChanged)
  // The rows shown in the span: a change of them makes a layout due, once every view of the
  // model has taken the change in.
  Q_PROPERTY(QAbstractItemModel* model READ model WRITE setModel NOTIFY modelChanged)

public:
  using QObject::QObject;

  [[nodiscard]] QQuickItem* item() const { return item_; }
  void setItem(QQuickItem* item);
  [[nodiscard]] double margin() const { return margin_; }
  void setMargin(double margin);
  [[nodiscard]] double top() const { return top_; }
  [[nodiscard]] double bottom() const { return bottom_; }
  [[nodiscard]] QAbstractItemModel* model() const { return model_; }
  void setModel(QAbstractItemModel* model);
  // Looks again on the next turn of the event loop, then says `layoutDue`: for changes met
  // inside a layout or a binding (the rows' own sizes), which must not be answered there.
  Q_INVOKABLE void schedule();

signals:
  void itemChanged();
  void marginChanged();
  void shownChanged();
  void modelChanged();
  // The span was looked at again: the rows may be laid out now (never inside a binding).
  void layoutDue();

private:
  void follow(QQuickWindow* window);
  void update();
  void run();

  QPointer<QQuickItem> item_;
  QList<QMetaObject::Connection> itemConnections_;
  QList<QMetaObject::Connection> windowConnections_;
  QPointer<QAbstractItemModel> model_;
  QList<QMetaObject::Connection> modelConnections_;
  bool scheduled_ = false;
  double margin_ = 0;
  double top_ = 0;
  double bottom_ = 0;
};

// Lines per piece of a code block: enough that a screen holds a few pieces, few enough that a
// piece lays out and highlights quickly.
inline constexpr int kCodePieceLines = 50;

// A code block's text in pieces of `kCodePieceLines` lines (the last may be shorter), without
// the newline between two pieces.
[[nodiscard]] QStringList code_pieces(const QString& code);

class CodePiecesModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroCodePieces)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)

public:
  enum Role { PieceRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  [[nodiscard]] QString code() const { return code_; }
  // Pieces equal to the last ones keep their rows untouched; a changed piece changes in place.
  void setCode(const QString& code);

signals:
  void codeChanged();

private:
  QString code_;
  QStringList pieces_;
};

} // namespace client::chat
