// The rules of the terminal panes: the grid that fits a space, the terminal's box while another
// device sets the size, the mirror bar that shows only when a mismatch lasts, the header's
// texts, the ended terminal's banner, and the chat's embedded terminal (rows and footer).
//
//   naturalGrid({816, 416}, {8, 16})                 // 100 x 25
//   TerminalViewportState viewport;                  // QML sets binding, size and cell
//   viewport.barVisible();                           // after 400 ms of a lasting mismatch
#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include "client/chat/terminal_block.h"
#include "client/kit/scheduler.h"
#include "client/screens/terminal_binding.h"
#include "client/termview/config.h"
#include "client/termview/scroll_controller.h"

class QQuickItem;

namespace client::screens {

// The padding of the terminal inside its viewport, on every side.
inline constexpr double kViewportPadding = 8;

// The grid that fits `space` with cells of `cell` (width, height) inside the padding; a
// non-positive cell side gives 0 for that side.
[[nodiscard]] Grid naturalGrid(QSizeF space, QSizeF cell);

// The terminal's box in the viewport: its unscaled size and the factor that fits it into the
// space (at most 1: a smaller box sits at the top left, never scaled up). A mirrored grid is
// shown whole, however small that makes it: its rows are the rows the program drew, never
// wrapped at another width. It is held within the largest terminal.
struct TerminalBox {
  QSizeF size;
  double scale = 1;
  bool operator==(const TerminalBox&) const = default;
};
[[nodiscard]] TerminalBox terminalBox(QSizeF space, QSizeF cell, std::optional<Grid> mirrored);

// A box shown at this factor or less has text too small to read (a 13-pixel font drawn under 7
// pixels): the mirror bar says so beside its "Fit to this screen".
inline constexpr double kReadableScale = 0.5;
[[nodiscard]] bool tooSmallToRead(const TerminalBox& box);

[[nodiscard]] QString mismatchText(Grid remote, bool tooSmall = false);

// The worktree folder's name of a session working outside its project's folder.
[[nodiscard]] std::optional<QString> branchOf(const QString& workspacePath, const QString& cwd);

[[nodiscard]] QString terminalTitle(const QString& sessionTitle);

// The chat's embedded terminal.
using chat::terminalBlockFooter;
using chat::terminalBlockRows;

// The scrollbar beside a terminal: the share of the rows shown and where they start, both in
// 0..1 of all rows. The view scrolls between `minExtent` (the oldest rows) and `maxExtent` (the
// newest) and shows `viewport` pixels at a time; without rows to scroll the thumb fills the bar.
struct ScrollbarPlace {
  double size = 1;
  double position = 0;
  bool operator==(const ScrollbarPlace&) const = default;
};
[[nodiscard]] ScrollbarPlace scrollbarPlace(double pixels, double minExtent, double maxExtent,
                                            double viewport);
// Where the scrollbar is told the thumb is, given where it was told last (`given`) and where the
// rows now are: a hidden thumb that stays at the end keeps its place while output follows, since
// every move of an item, seen or not, costs the window a frame; it moves once it shows, once the
// rows leave the end, or when the bar appears or goes.
[[nodiscard]] ScrollbarPlace givenScrollbarPlace(ScrollbarPlace given, ScrollbarPlace now,
                                                 bool thumbShown);
// The scroll offset that puts the thumb's start at `position`, within the extents.
[[nodiscard]] double scrollOffsetAt(double position, double minExtent, double maxExtent,
                                    double viewport);

// The terminal colours of the app's theme.
[[nodiscard]] termview::TerminalTheme appTerminalTheme(bool dark, QColor background, QColor text);

// The viewport of a terminal session: measures the grid that fits, reports it to the binding,
// mirrors another device's size and shows the mirror bar once a mismatch has lasted 400 ms.
class TerminalViewportState : public QObject {
  Q_OBJECT
  Q_PROPERTY(client::screens::TerminalSessionBinding* binding READ binding WRITE setBinding NOTIFY
                 bindingChanged)
  Q_PROPERTY(double availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY inputChanged)
  Q_PROPERTY(
      double availableHeight READ availableHeight WRITE setAvailableHeight NOTIFY inputChanged)
  Q_PROPERTY(
      double devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY inputChanged)
  Q_PROPERTY(int naturalColumns READ naturalColumns NOTIFY layoutChanged)
  Q_PROPERTY(int naturalRows READ naturalRows NOTIFY layoutChanged)
  Q_PROPERTY(bool mismatch READ mismatch NOTIFY layoutChanged)
  Q_PROPERTY(bool barVisible READ barVisible NOTIFY barVisibleChanged)
  Q_PROPERTY(QString barText READ barText NOTIFY layoutChanged)
  Q_PROPERTY(bool tooSmall READ tooSmall NOTIFY layoutChanged)
  Q_PROPERTY(double boxWidth READ boxWidth NOTIFY layoutChanged)
  Q_PROPERTY(double boxHeight READ boxHeight NOTIFY layoutChanged)
  Q_PROPERTY(double boxScale READ boxScale NOTIFY layoutChanged)
  // Given to the terminal view: the scrollbar reads and moves the view's position through it.
  Q_PROPERTY(
      client::termview::TerminalScrollController* scrollController READ scrollController CONSTANT)
  // The scrollbar of the watched terminal view.
  Q_PROPERTY(double scrollSize READ scrollSize NOTIFY scrollChanged)
  Q_PROPERTY(double scrollPosition READ scrollPosition NOTIFY scrollChanged)
  // Whether the scrollbar's thumb is shown: a hidden one is not moved by output at the end.
  Q_PROPERTY(
      bool scrollbarShown READ scrollbarShown WRITE setScrollbarShown NOTIFY scrollbarShownChanged)

public:
  using CellMeasure = std::function<QSizeF(double devicePixelRatio, double fontSize)>;
  static constexpr std::chrono::milliseconds kBarDelay{400};
  static constexpr double kFontSize = 13;

  explicit TerminalViewportState(QObject* parent = nullptr);
  // Tests give exact cells.
  TerminalViewportState(CellMeasure measure, QObject* parent = nullptr);
  ~TerminalViewportState() override;

  [[nodiscard]] TerminalSessionBinding* binding() const { return binding_; }
  void setBinding(TerminalSessionBinding* binding);
  [[nodiscard]] double availableWidth() const { return space_.width(); }
  void setAvailableWidth(double w);
  [[nodiscard]] double availableHeight() const { return space_.height(); }
  void setAvailableHeight(double h);
  [[nodiscard]] double devicePixelRatio() const { return ratio_; }
  void setDevicePixelRatio(double ratio);

  [[nodiscard]] int naturalColumns() const { return natural_.cols; }
  [[nodiscard]] int naturalRows() const { return natural_.rows; }
  [[nodiscard]] bool mismatch() const { return mismatch_; }
  [[nodiscard]] bool barVisible() const { return barVisible_; }
  [[nodiscard]] QString barText() const;
  [[nodiscard]] bool tooSmall() const { return mismatch_ && tooSmallToRead(box_); }
  [[nodiscard]] double boxWidth() const { return box_.size.width(); }
  [[nodiscard]] double boxHeight() const { return box_.size.height(); }
  [[nodiscard]] double boxScale() const { return box_.scale; }

  // Gives the view the app's terminal colours and the font size the grid is measured with. The
  // brightness comes with the call: a handler of a theme change may run before any binding.
  Q_INVOKABLE void applyTheme(QQuickItem* terminalView, bool dark, const QColor& background,
                              const QColor& text) const;
  Q_INVOKABLE void fit();

  [[nodiscard]] termview::TerminalScrollController* scrollController() const {
    return scrollController_;
  }
  [[nodiscard]] double scrollSize() const { return scroll_.size; }
  [[nodiscard]] double scrollPosition() const { return scroll_.position; }
  [[nodiscard]] bool scrollbarShown() const { return scrollbarShown_; }
  void setScrollbarShown(bool shown);
  // Follows the scroll controller's position, read after each frame of the view's window has
  // been laid out.
  Q_INVOKABLE void watchScroll(QQuickItem* terminalView);
  // The scrollbar dragged: the view shows the rows from `position` (0..1 of all rows).
  Q_INVOKABLE void scrollTo(double position);

signals:
  void bindingChanged();
  void inputChanged();
  void layoutChanged();
  void barVisibleChanged();
  void scrollChanged();
  void scrollbarShownChanged();

private:
  void relayout();
  void syncBar(bool wanted);
  void setBarVisible(bool visible);
  void readScroll();
  void followWindow();

  CellMeasure measure_;
  kit::Scheduler* scheduler_;
  QPointer<TerminalSessionBinding> binding_;
  QMetaObject::Connection remoteConnection_;
  QMetaObject::Connection exitConnection_;
  QSizeF space_;
  double ratio_ = 1;
  QSizeF cell_;
  Grid natural_;
  bool mismatch_ = false;
  bool barVisible_ = false;
  kit::Scheduler::Handle barTimer_ = 0;
  TerminalBox box_;
  QPointer<QQuickItem> scrolled_;
  QMetaObject::Connection frameConnection_;
  termview::TerminalScrollController* scrollController_;
  // What the scrollbar was told, and where the rows are.
  ScrollbarPlace scroll_;
  ScrollbarPlace rows_;
  bool scrollbarShown_ = false;
};

} // namespace client::screens
