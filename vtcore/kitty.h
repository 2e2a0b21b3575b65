// Images sent with the kitty graphics protocol: storage with a byte limit, placements pinned
// to rows, and the render geometry of each placement on the current viewport.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vtcore/page.h"

namespace vtcore {

class Terminal;
struct KittyCommand;

// RGBA pixels, row by row, from a PNG file.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Process-wide settings of the host.
struct SysSettings {
  // Decodes a PNG file; none when it cannot. Without it, PNG images are refused.
  std::function<std::optional<DecodedPng>(std::span<const uint8_t>)> decode_png;
};
SysSettings& sys_settings();

// Pixel formats of stored images, numbered as the host reads them.
enum ImageFormat : uint32_t { kImageRgb = 0, kImageRgba = 1 };

struct KittyImage {
  uint32_t id = 0;
  uint32_t number = 0;
  uint32_t width = 0, height = 0;
  uint32_t format = kImageRgba;
  std::vector<uint8_t> data;
  uint64_t serial = 0; // age, for eviction
};

struct KittyPlacement {
  uint32_t image_id = 0;
  uint32_t placement_id = 0;
  bool alternate = false;
  uint64_t abs = 0; // pinned row
  uint16_t col = 0;
  uint32_t x_offset = 0, y_offset = 0;
  uint32_t source_x = 0, source_y = 0, source_w = 0, source_h = 0;
  uint32_t columns = 0, rows = 0;
  int32_t z = 0;
  bool is_virtual = false;
  uint64_t serial = 0; // drawing order among equal z
};

class KittyStore {
public:
  explicit KittyStore(Terminal& t);
  ~KittyStore();

  // One APC body after its 'G'.
  void command(std::string_view body);

  void set_storage_limit(uint64_t bytes);
  uint64_t storage_limit() const { return limit_; }
  uint64_t used_bytes() const { return used_; }

  const KittyImage* image(uint32_t id) const;
  // Placements of the active screen, in drawing order (z, then age).
  std::vector<const KittyPlacement*> placements() const;

  // Render geometry of a placement on the current viewport; false when it cannot be drawn.
  struct RenderInfo {
    uint32_t pixel_width, pixel_height, grid_cols, grid_rows;
    int32_t viewport_col, viewport_row;
    bool visible;
    uint32_t source_x, source_y, source_w, source_h;
  };
  bool render_info(const KittyPlacement& p, const KittyImage& img, RenderInfo& out) const;

  void clear_visible();
  void clear_all();
  void on_screen_switch();
  // Placements move with their rows when the grid is re-wrapped.
  void collect_pins(bool alternate, std::vector<Grid::Pos>& out) const;
  void apply_pins(bool alternate, const std::vector<Grid::Pos>& in, size_t first);

  static constexpr uint64_t kDefaultLimit = 64ull * 1024 * 1024;
  // Largest image accepted, in pixels, whatever the storage limit.
  static constexpr uint64_t kMaxPixels = 10000ull * 10000ull;

private:
  struct Pending; // a chunked transmission in progress
  void finish(const KittyCommand& c, std::vector<uint8_t> data);
  void place(const KittyCommand& c, bool silent = false);
  void remove(const KittyCommand& c);
  void fail(uint32_t id, uint32_t number, char quiet, std::string_view error);
  void ok(uint32_t id, uint32_t number, uint32_t placement, char quiet);
  void evict();

  Terminal& term_;
  std::map<uint32_t, KittyImage> images_;
  std::vector<KittyPlacement> placements_;
  uint64_t limit_ = kDefaultLimit;
  uint64_t used_ = 0;
  uint64_t serial_ = 0;
  uint32_t next_auto_id_ = 1u << 31; // ids for images sent without one
  std::unique_ptr<Pending> pending_;
};

} // namespace vtcore
