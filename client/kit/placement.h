// Placement arithmetic of the kit's overlays and shell pieces, as pure functions: where a
// tooltip bubble or a popover goes, how tall a select menu may be and where it starts
// scrolled, how far headers step aside for the window controls. `Placement` hands them to QML.
#pragma once

#include <cmath>
#include <optional>
#include <span>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace client::kit {

// The largest box a tooltip bubble may take in an overlay of `overlay` size.
QSizeF tooltip_max_size(QSizeF overlay);
// The bubble's top-left corner for a bubble of `bubble` size and the anchor rectangle.
QPointF tooltip_position(QSizeF overlay, QSizeF bubble, QRectF anchor);

enum class EdgeAlign { left, right };
// A popover below its anchor with a 4-pixel gap, or above it when it would run past the
// window's top or bottom below and fits whole above; aligned to the anchor's left or right edge,
// then shifted sideways only as far as the window needs.
QPointF popover_position(QSizeF window, QSizeF popover, QRectF anchor, EdgeAlign align);

inline constexpr double kSelectRowHeight = 32;
inline constexpr double kSelectMenuMaxHeight = 320;
// The menu's height limit from the trigger's place on the screen (none: not laid out yet).
double select_menu_max_height(std::optional<QRectF> trigger_on_screen, double screen_height);
// The scroll offset that puts the selected row (index, -1 for none) in the menu's middle.
double select_initial_offset(int selected, int item_count, double max_height);

// Width that the window controls take from page headers while the sidebar is collapsed.
double window_chrome_inset(int controls, bool sidebar_collapsed, bool full_screen);
// Where the window controls start, from the window's left edge.
double window_controls_offset(bool full_screen);
// The split page's sidebar width: the last reported, else the stored one, else 266, clamped.
double split_page_sidebar_width(std::optional<double> reported, std::optional<double> stored);

// The top of centred content of `height` in `available` height, its free half-height scaled by
// `factor` (1 centred, below 1 raised). Once placed (`held`, its top so far) it keeps its top as
// it grows or shrinks, so a control does not move under the pointer, and rises only as far as
// it must to stay whole on screen.
double centred_content_top(double available, double height, double factor,
                           std::optional<double> held);

class Placement : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE QSizeF tooltipMaxSize(QSizeF overlay) const { return tooltip_max_size(overlay); }
  Q_INVOKABLE QPointF tooltipPosition(QSizeF overlay, QSizeF bubble, QRectF anchor) const {
    return tooltip_position(overlay, bubble, anchor);
  }
  Q_INVOKABLE QPointF popoverPosition(QSizeF window, QSizeF popover, QRectF anchor,
                                      bool alignRight) const {
    return popover_position(window, popover, anchor,
                            alignRight ? EdgeAlign::right : EdgeAlign::left);
  }
  // `triggerValid` false: the trigger has no laid-out box yet.
  Q_INVOKABLE double selectMenuMaxHeight(bool triggerValid, QRectF trigger,
                                         double screenHeight) const {
    return select_menu_max_height(triggerValid ? std::optional(trigger) : std::nullopt,
                                  screenHeight);
  }
  Q_INVOKABLE double selectInitialOffset(int selected, int count, double maxHeight) const {
    return select_initial_offset(selected, count, maxHeight);
  }
  Q_INVOKABLE double windowChromeInset(int controls, bool collapsed, bool fullScreen) const {
    return window_chrome_inset(controls, collapsed, fullScreen);
  }
  // A NaN or non-positive width counts as none.
  Q_INVOKABLE double splitPageSidebarWidth(double reported, double stored) const;
  // `held` NaN: not placed yet.
  Q_INVOKABLE double centredContentTop(double available, double height, double factor,
                                       double held) const {
    return centred_content_top(available, height, factor,
                               std::isfinite(held) ? std::optional(held) : std::nullopt);
  }
  // The index of the first of `values` equal to `value`, else -1.
  Q_INVOKABLE int indexOf(const QVariantList& values, const QVariant& value) const;
};

} // namespace client::kit
