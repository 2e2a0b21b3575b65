#include "client/kit/placement.h"

#include <algorithm>
#include <cmath>

namespace client::kit {

namespace {

constexpr double kEdge = 4;
constexpr double kGap = 4;

// std::clamp with an empty range keeps the lower bound instead of being undefined.
double clamp_low_wins(double v, double lo, double hi) {
  return std::max(lo, std::min(v, hi));
}

std::optional<double> usable_width(double w) {
  return std::isfinite(w) && w > 0 ? std::optional(w) : std::nullopt;
}

} // namespace

QSizeF tooltip_max_size(QSizeF overlay) {
  return {std::max(0.0, std::min(320.0, overlay.width() - 2 * kEdge)),
          std::max(0.0, overlay.height() - 2 * kEdge)};
}

QPointF tooltip_position(QSizeF overlay, QSizeF bubble, QRectF anchor) {
  const double x = clamp_low_wins(anchor.center().x() - bubble.width() / 2, kEdge,
                                  std::max(kEdge, overlay.width() - bubble.width() - kEdge));
  const double above = anchor.top() - kGap - bubble.height();
  const double y = above >= kEdge ? above
                                  : clamp_low_wins(anchor.bottom() + kGap, kEdge,
                                                   overlay.height() - bubble.height() - kEdge);
  return {x, y};
}

QPointF popover_position(QSizeF window, QSizeF popover, QRectF anchor, EdgeAlign align) {
  double y = anchor.bottom() + kGap;
  if (y < 0 || y + popover.height() > window.height()) {
    const double above = anchor.top() - kGap - popover.height();
    if (above >= 0) {
      y = above;
    }
  }
  const double x = align == EdgeAlign::right ? anchor.right() - popover.width() : anchor.left();
  return {clamp_low_wins(x, 0, window.width() - popover.width()), y};
}

double select_menu_max_height(std::optional<QRectF> trigger, double screen_height) {
  if (!trigger) {
    return kSelectMenuMaxHeight;
  }
  const double below = screen_height - trigger->top() - trigger->height() - 8;
  const double above = trigger->top() - 8;
  return std::max(32.0, std::min(kSelectMenuMaxHeight, std::max(below, above)));
}

double select_initial_offset(int selected, int item_count, double max_height) {
  if (selected < 1) {
    return 0;
  }
  const double content = item_count * kSelectRowHeight;
  const double visible = std::min(max_height, content);
  const double offset = selected * kSelectRowHeight - (visible - kSelectRowHeight) / 2;
  return clamp_low_wins(offset, 0, std::max(0.0, content - visible));
}

double window_controls_offset(bool full_screen) {
  return full_screen ? 9 : 86;
}

double window_chrome_inset(int controls, bool sidebar_collapsed, bool full_screen) {
  if (!sidebar_collapsed || controls <= 0) {
    return 0;
  }
  return controls * 28.0 + (controls - 1) * 2.0 + window_controls_offset(full_screen) + 8 + 1 + 8;
}

double split_page_sidebar_width(std::optional<double> reported, std::optional<double> stored) {
  const double w = reported.value_or(stored.value_or(266));
  return std::clamp(w, 220.0, 360.0);
}

double centred_content_top(double available, double height, double factor,
                           std::optional<double> held) {
  const double centred = std::max(0.0, (available - height) / 2 * factor);
  if (!held) {
    return centred;
  }
  return std::max(0.0, std::min(*held, available - height));
}

double Placement::splitPageSidebarWidth(double reported, double stored) const {
  return split_page_sidebar_width(usable_width(reported), usable_width(stored));
}

int Placement::indexOf(const QVariantList& values, const QVariant& value) const {
  const auto it = std::find(values.begin(), values.end(), value);
  return it == values.end() ? -1 : static_cast<int>(it - values.begin());
}

} // namespace client::kit
#include "moc_placement.cpp"
