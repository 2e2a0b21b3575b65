// Size arithmetic of the multi-pane split layout: panes sized in pixels or as fractions of the
// room the pixel panes leave, each with a minimum and an optional maximum in pixels, and the
// resize steps a divider drag makes. Pure values; `PaneController` (pane_controller.h) holds the
// state and notifies the layout.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace client::kit {

struct PaneSize {
  enum class Kind : std::uint8_t { pixel, fraction };
  Kind kind;
  double value;
  static PaneSize pixel(double px) { return {Kind::pixel, px}; }
  static PaneSize fraction(double f) { return {Kind::fraction, f}; }
  bool is_pixel() const { return kind == Kind::pixel; }
  bool operator==(const PaneSize&) const = default;
};

struct PaneEntry {
  std::string id;
  PaneSize size;
  double min_size;                // pixels
  std::optional<double> max_size; // pixels; none: unbounded
};

// An unknown pane id in a resize step.
struct PaneNotFound {
  std::string id;
  std::string to_string() const { return "Pane " + id + " not found"; }
};

struct PaneSizes {
  std::map<std::string, double> pixel;
  std::map<std::string, double> fraction;
  std::map<std::string, double> over_max;
  std::map<std::string, double> under_min;
};

struct ResizeContext {
  double total;
  double thickness;
  int dividers;
  double fraction_sum;
  double pixel_sum;
  double free_space() const { return total - pixel_sum - thickness * dividers; }
};

namespace resize_calculator {

ResizeContext build_context(const std::vector<PaneEntry>& entries, const PaneSizes& sizes,
                            double total, double thickness);
double to_pixels(PaneSize size, const ResizeContext& ctx);
inline double min_pixels(const PaneEntry& e) {
  return e.min_size;
}
inline double max_pixels(const PaneEntry& e) {
  return e.max_size.value_or(std::numeric_limits<double>::infinity());
}
// The new fractions of two fraction panes after a drag of `delta` pixels on their divider.
void apply_fractional_delta(const PaneEntry& before, const PaneEntry& after, double delta,
                            const ResizeContext& ctx, PaneSizes& sizes);
// One step of a divider drag (the pane after the divider comes first, as callers pass it).
std::expected<void, PaneNotFound> resize(const std::vector<PaneEntry>& entries, PaneSizes& sizes,
                                         const std::string& after_id, const std::string& before_id,
                                         double total, double delta, double thickness);
// A pane's size for layout: its stored pixels, else its stored fraction, else its default.
PaneSize effective_size(const PaneEntry& e, const PaneSizes& sizes);
// The flexible share of a fraction pane: the whole part of fraction x 100 (0 when negative or
// not finite).
int flex_weight(double fraction);

} // namespace resize_calculator
} // namespace client::kit
