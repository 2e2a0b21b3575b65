// What makes long content cheap: the span of an item that the window shows (widened by a
// margin), the rows of a model that lie in that span (built, placed and measured as a column),
// and a code block's lines in pieces, so a long block is laid out and highlighted a piece at a
// time and a growing block lays out only its last piece again.
//
//   VaroViewportWindow { id: shown; item: root; margin: 1000 }
//   // onLayoutDue: rows.place(shown.shownTop, shown.shownBottom)
//   VaroLazyRows { id: rows; model: blocks }  // Repeater { model: rows; onItemAdded: rows.take }
//   VaroCodePieces { code: block.code }       // rows: `piece`, a few lines
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <utility>
#include <vector>

namespace client::chat {

// The part of an item `extent` tall, its top at `top` in a window `window_height` tall, that lies
// within `margin` of the window, in the item's own coordinates; {0, 0} when none does.
[[nodiscard]] std::pair<double, double> shown_span(double top, double extent, double window_height,
                                                   double margin);

// An item of no size of its own, so that the span is looked at while the window polishes its
// items: rows built for a column that was made in this frame's layout are built, placed and
// measured in the same frame, as a list's own rows would be.
class ViewportWindow : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroViewportWindow)
  Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
  Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY marginChanged)
  // The shown span in the item's coordinates; while the item is in no window, as if its top were
  // at the window's, down to `margin`. (Not `top` and `bottom`: those are an item's anchor
  // lines.)
  Q_PROPERTY(double shownTop READ shownTop NOTIFY shownChanged)
  Q_PROPERTY(double shownBottom READ shownBottom NOTIFY shownChanged)

public:
  explicit ViewportWindow(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  [[nodiscard]] QQuickItem* item() const { return item_; }
  void setItem(QQuickItem* item);
  [[nodiscard]] double margin() const { return margin_; }
  void setMargin(double margin);
  [[nodiscard]] double shownTop() const { return top_; }
  [[nodiscard]] double shownBottom() const { return bottom_; }
  // Looks again when the window next polishes its items or on the next turn of the event loop,
  // whichever comes first, then says `layoutDue`: for changes met inside a layout or a binding
  // (the rows' own sizes), which must not be answered there. An item never yet in a window (a
  // list's delegate, whose height the list reads before it places it) is looked at at once.
  Q_INVOKABLE void schedule();

protected:
  void updatePolish() override;

signals:
  void itemChanged();
  void marginChanged();
  void shownChanged();
  // The span was looked at again: the rows may be laid out now (never inside a binding).
  void layoutDue();

private:
  void follow(QQuickWindow* window);
  void update();
  void run();
  // At once, again until the rows built stop asking (a few passes at most).
  void lookNow();
  void lookSoon();

  QPointer<QQuickItem> item_;
  QList<QMetaObject::Connection> itemConnections_;
  QList<QMetaObject::Connection> windowConnections_;
  bool scheduled_ = false;
  // Once in a window, looks wait for its frames.
  bool shown_ = false;
  bool looking_ = false;
  bool lookAgain_ = false;
  double margin_ = 0;
  double top_ = 0;
  double bottom_ = 0;
};

// The rows of `model` that lie in a span of a column of them all, as a model of their own: a
// view builds these alone (a Repeater over it) and hands each item it made to `take`, which
// places it and follows its height. A row keeps its item while it stays in the span, and keeps
// its measured height when it leaves, so the column's height and every row's place change only
// where a row's content changed; rows never built count at the mean height of the first rows
// measured (a later mean would move every row after them at once). A source that knows what its
// rows will take before they are built (a code piece, its lines) says so in a role named
// `estimatedHeight`, and its rows never built count at that instead: a first look at a long
// block then builds the few rows the span holds, not the many that guesses of 24 px would put
// there.
class LazyRows : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroLazyRows)
  Q_PROPERTY(QAbstractItemModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
  // The column's height: measured rows at their height, the others estimated.
  Q_PROPERTY(double height READ height NOTIFY heightChanged)
  // Rows of `model`.
  Q_PROPERTY(int total READ total NOTIFY totalChanged)

public:
  // What a row never measured counts as until rows were.
  static constexpr double kUnmeasuredHeight = 24;
  // Rows whose mean height sets the estimate of those never measured.
  static constexpr int kEstimateRows = 20;

  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  [[nodiscard]] QAbstractItemModel* model() const { return model_; }
  void setModel(QAbstractItemModel* model);
  [[nodiscard]] double spacing() const { return spacing_; }
  void setSpacing(double spacing);
  [[nodiscard]] double height() const { return height_; }
  [[nodiscard]] int total() const { return static_cast<int>(heights_.size()); }
  // The row of `model` shown as this model's first row.
  [[nodiscard]] int first() const { return first_; }
  // Where row `row` of `model` stands in the column.
  [[nodiscard]] double rowTop(int row);

  // Shows the rows within [top, bottom] of the column, building and dropping rows only at the
  // ends of those shown before.
  Q_INVOKABLE void place(double top, double bottom);
  // The item a view made for this model's row `index`.
  Q_INVOKABLE void take(int index, QQuickItem* item);

signals:
  void modelChanged();
  void spacingChanged();
  void heightChanged();
  void totalChanged();
  // The rows must be laid out again: whoever places them answers with `place` when it may (a
  // column's ViewportWindow, in the window's polish); without a receiver they are laid out on
  // the next turn of the event loop.
  void layoutWanted();

private:
  struct Row {
    double height = 0;
    bool measured = false;
    // The source's estimate of a row never measured; below 0 when it gives none.
    double estimate = -1;
  };
  // Reads the source's estimates of rows [first, last].
  void readEstimates(int first, int last);
  // The source's changes, told to this model's views before and after they happen, as a proxy
  // must: a view reads the rows as they were until the change is over.
  void aboutToInsert(int first, int last);
  void inserted(int first, int last);
  void aboutToRemove(int first, int last);
  void removed(int first, int last);
  void aboutToReset();
  void changed(const QModelIndex& top_left, const QModelIndex& bottom_right,
               const QList<int>& roles);
  void reset();
  void measure(QQuickItem* item);
  void schedule();
  void relayout();
  void updateOffsets();
  // After rows came or went: says so and looks again.
  void countChanged();
  double estimate() const;

  QPointer<QAbstractItemModel> model_;
  // The source's `estimatedHeight` role; -1 without one.
  int estimateRole_ = -1;
  QList<QMetaObject::Connection> modelConnections_;
  std::vector<Row> heights_;
  // offsets_[i] is the top of row i; offsets_.back() the column's height.
  std::vector<double> offsets_;
  bool offsetsDirty_ = true;
  // The shown rows' items, one slot per row of this model (empty until the view hands it over).
  std::vector<QPointer<QQuickItem>> items_;
  int first_ = 0;
  // The shown rows of a change under way, as `from` and `to` of this model; `to` < `from` for
  // none.
  std::pair<int, int> changing_{0, -1};
  int measuredCount_ = 0;
  double measuredSum_ = 0;
  double spacing_ = 0;
  double height_ = 0;
  double top_ = 0;
  double bottom_ = 0;
  bool scheduled_ = false;
};

// Lines per row of a code block (a view of its own each): few enough that building a row (its
// view made, its lines laid out and drawn) fits in a frame beside the rest of a scroll on the
// software scene graph.
inline constexpr int kCodePieceLines = 25;
// Lines highlighted together, a whole number of rows: a row is highlighted after the lines before
// it in its run, so a comment or a string open across the border of two rows keeps its colour,
// and the colours do not depend on how many lines a row holds.
inline constexpr int kCodeHighlightLines = 2 * kCodePieceLines;

// A code block's text in pieces of `kCodePieceLines` lines (the last may be shorter), without
// the newline between two pieces.
[[nodiscard]] QStringList code_pieces(const QString& code);

// Roles: a row's lines, the lines before them in their highlighted run (`linesBefore`, empty for
// the first row of a run) and `estimatedHeight`.
class CodePiecesModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroCodePieces)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  // The height of one laid out line, for the pieces' `estimatedHeight` (their lines times it).
  Q_PROPERTY(double lineHeight READ lineHeight WRITE setLineHeight NOTIFY lineHeightChanged)
  // The language the block's fence names, for its highlighting.
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)

public:
  enum Role { PieceRole = Qt::UserRole + 1, EstimatedHeightRole, LinesBeforeRole };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  [[nodiscard]] QString code() const { return code_; }
  // Pieces equal to the last ones keep their rows untouched; a changed piece changes in place.
  void setCode(const QString& code);
  [[nodiscard]] double lineHeight() const { return lineHeight_; }
  void setLineHeight(double height);
  [[nodiscard]] QString language() const { return language_; }
  void setLanguage(const QString& language);

signals:
  void codeChanged();
  void lineHeightChanged();
  void languageChanged();

private:
  QString code_;
  QString language_;
  QStringList pieces_;
  double lineHeight_ = 0;

  [[nodiscard]] QString linesBefore(qsizetype row) const;
};

} // namespace client::chat
