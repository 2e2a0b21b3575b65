/*
 * Moves one divider of a split layout and keeps the outcome in the maps of `PaneSizes`, keyed by
 * pane id. `resize` sums the panes into a `ResizeContext`, then either changes one pixel pane or
 * trades fraction between the two neighbours. A stored size takes the place of the entry's default
 * when the sums are made. Limits are in pixels, so the fractional path converts them through the
 * free space before comparing.
 */
#include "client/kit/resize_calculator.h"

#include <algorithm>
#include <cmath>

namespace client::kit::resize_calculator {

namespace {

const PaneEntry* find(const std::vector<PaneEntry>& entries, const std::string& id) {
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const PaneEntry& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// Stored pixels make a pane count as a pixel pane even when its entry declares a fraction.
bool is_pixel_pane(const PaneEntry& e, const PaneSizes& sizes) {
  return sizes.pixel.contains(e.id) || e.size.is_pixel();
}

template <class Map> std::optional<double> lookup(const Map& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? std::nullopt : std::optional(it->second);
}

// Resizes a pixel pane, remembering for the rest of the drag how far past a limit it would
// have gone, so that dragging back moves it again only from the limit onwards.
void resize_pixel_pane(const PaneEntry& e, double delta, PaneSizes& sizes) {
  // The overshoot, if there is one, is the true drag position. With a maximum of 360 and a width
  // of 340, +40 stores 360 and remembers 380; -10 gives 370, still shown as 360; a further -20
  // gives 350 and the pane moves again.
  const double start = lookup(sizes.over_max, e.id)
                           .or_else([&] { return lookup(sizes.under_min, e.id); })
                           .or_else([&] { return lookup(sizes.pixel, e.id); })
                           .value_or(e.size.value);
  const double width = start + delta;
  const double lo = min_pixels(e);
  const double hi = max_pixels(e);
  if (width > hi) {
    sizes.over_max[e.id] = width;
    sizes.under_min.erase(e.id);
    sizes.pixel[e.id] = hi;
  } else if (width < lo) {
    sizes.under_min[e.id] = width;
    sizes.over_max.erase(e.id);
    sizes.pixel[e.id] = lo;
  } else {
    sizes.over_max.erase(e.id);
    sizes.under_min.erase(e.id);
    sizes.pixel[e.id] = std::clamp(width, lo, hi);
  }
}

} // namespace

ResizeContext build_context(const std::vector<PaneEntry>& entries, const PaneSizes& sizes,
                            double total, double thickness) {
  ResizeContext ctx{total, thickness, static_cast<int>(entries.size()) - 1, 0, 0};
  for (const auto& e : entries) {
    if (e.size.is_pixel()) {
      ctx.pixel_sum += lookup(sizes.pixel, e.id).value_or(e.size.value);
    } else {
      ctx.fraction_sum += lookup(sizes.fraction, e.id).value_or(e.size.value);
    }
  }
  return ctx;
}

double to_pixels(PaneSize size, const ResizeContext& ctx) {
  if (size.is_pixel()) {
    return size.value;
  }
  const double free = ctx.free_space();
  // For a total of 1000, one divider of 1 and 300 pixels taken, the free space is 699, and a
  // fraction of 1 out of a sum of 2 gets 349.5.
  return free > 0 ? size.value / ctx.fraction_sum * free : 0;
}

void apply_fractional_delta(const PaneEntry& a, const PaneEntry& b, double delta,
                            const ResizeContext& ctx, PaneSizes& sizes) {
  const double fa = lookup(sizes.fraction, a.id).value_or(a.size.value);
  const double fb = lookup(sizes.fraction, b.id).value_or(b.size.value);
  const double d = ctx.free_space();
  if (d <= 0) {
    return;
  }
  const double unit = ctx.fraction_sum / d;
  // Both panes' limits become one range for the change in `a`. With 600 free, a sum of 2,
  // fractions of 1 each and minimums of 200, `unit` is 1/300 and the range without maximums is
  // -0.333 to 0.333. A drag of 150 asks for 0.5 and gets 0.333, so the panes end at 400 and 200
  // pixels.
  const double lo = std::max(min_pixels(a) * unit - fa, fb - max_pixels(b) * unit);
  const double hi = std::min(max_pixels(a) * unit - fa, fb - min_pixels(b) * unit);
  // Not `std::clamp`, which requires lo <= hi: limits that contradict each other can cross the
  // range, and then `lo` wins.
  const double change = std::max(lo, std::min(delta * unit, hi));
  // What one pane gains the other loses, so the fraction sum stays the same and the other panes
  // keep their widths.
  sizes.fraction[a.id] = fa + change;
  sizes.fraction[b.id] = fb - change;
}

std::expected<void, PaneNotFound> resize(const std::vector<PaneEntry>& entries, PaneSizes& sizes,
                                         const std::string& after_id, const std::string& before_id,
                                         double total, double delta, double thickness) {
  // A zero step returns before the ids are looked up, so it succeeds even for unknown panes.
  if (delta == 0) {
    return {};
  }
  const PaneEntry* before = find(entries, before_id);
  if (before == nullptr) {
    return std::unexpected(PaneNotFound{before_id});
  }
  const PaneEntry* after = find(entries, after_id);
  if (after == nullptr) {
    return std::unexpected(PaneNotFound{after_id});
  }
  const ResizeContext ctx = build_context(entries, sizes, total, thickness);
  if (is_pixel_pane(*before, sizes)) {
    resize_pixel_pane(*before, delta, sizes);
  } else if (is_pixel_pane(*after, sizes)) {
    const double current = lookup(sizes.pixel, before->id).value_or(to_pixels(before->size, ctx));
    // The fraction pane's limits cap the step before the pixel pane takes the opposite change:
    // from 699 with a minimum of 480, -300 becomes -219 and the other pane is asked to grow by
    // 219. The inner `max` keeps the upper bound from falling below the lower one, as `std::clamp`
    // requires.
    const double clamped = std::clamp(current + delta, min_pixels(*before),
                                      std::max(min_pixels(*before), max_pixels(*before)));
    resize_pixel_pane(*after, -(clamped - current), sizes);
  } else {
    apply_fractional_delta(*before, *after, delta, ctx, sizes);
  }
  return {};
}

PaneSize effective_size(const PaneEntry& e, const PaneSizes& sizes) {
  if (const auto px = lookup(sizes.pixel, e.id)) {
    return PaneSize::pixel(*px);
  }
  if (const auto f = lookup(sizes.fraction, e.id)) {
    return PaneSize::fraction(*f);
  }
  return e.size;
}

int flex_weight(double fraction) {
  // Converting NaN or infinity to int is undefined, so those values are caught before the cast.
  if (!std::isfinite(fraction) || fraction < 0) {
    return 0;
  }
  return static_cast<int>(std::floor(fraction * 100));
}

} // namespace client::kit::resize_calculator
