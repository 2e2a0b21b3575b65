// Fuzz target for the terminal engine: parses arbitrary output through the C interface, reads
// everything back (render state, selection text, formatters, kitty placements), and checks
// that the same bytes split at other points give the same screen.
#include "vtcore/capi/vt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Both calls use the null allocator, so a buffer the library hands out is copied into the string
// and then freed with its exact length. Failing to create a formatter aborts the run, while a
// failed or null format result comes back as an empty string.
std::string formatted(GhosttyTerminal t, uint32_t format) {
  GhosttyFormatterTerminalOptions o{};
  o.size = sizeof o;
  o.format = format;
  o.extra.size = sizeof o.extra;
  o.extra.screen.size = sizeof o.extra.screen;
  // With the cursor in the output, two screens with equal text but different cursor state can
  // compare as different.
  o.extra.screen.cursor = true;
  GhosttyFormatter f = nullptr;
  if (ghostty_formatter_terminal_new(nullptr, &f, t, o) != GHOSTTY_SUCCESS)
    std::abort();
  uint8_t* p = nullptr;
  size_t n = 0;
  std::string out;
  if (ghostty_formatter_format_alloc(f, nullptr, &p, &n) == GHOSTTY_SUCCESS && p) {
    out.assign(reinterpret_cast<char*>(p), n);
    ghostty_free(nullptr, p, n);
  }
  ghostty_formatter_free(f);
  return out;
}

// The values read are dropped: the point is to run every read path, and only an oversized grapheme
// cluster aborts. All handles are created and freed within the call, so it can be repeated after
// each resize.
void read_back(GhosttyTerminal t) {
  GhosttyRenderState state = nullptr;
  GhosttyRenderStateRowIterator rows = nullptr;
  GhosttyRenderStateRowCells cells = nullptr;
  ghostty_render_state_new(nullptr, &state);
  ghostty_render_state_row_iterator_new(nullptr, &rows);
  ghostty_render_state_row_cells_new(nullptr, &cells);
  ghostty_render_state_update(state, t);
  ghostty_render_state_get(state, GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR, &rows);
  while (ghostty_render_state_row_iterator_next(rows)) {
    ghostty_render_state_row_get(rows, GHOSTTY_RENDER_STATE_ROW_DATA_CELLS, &cells);
    while (ghostty_render_state_row_cells_next(cells)) {
      uint32_t n = 0;
      // The length is fetched and checked before the code points, because the next call gets only
      // a bare pointer and cannot know that cps holds 128 entries.
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN,
                                         &n);
      uint32_t cps[128];
      if (n > 128)
        std::abort(); // clusters are capped well below this
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF,
                                         cps);
      GhosttyStyle st{};
      st.size = sizeof st;
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE, &st);
    }
  }
  ghostty_render_state_row_cells_free(cells);
  ghostty_render_state_row_iterator_free(rows);
  ghostty_render_state_free(state);

  GhosttySelection all{};
  all.size = sizeof all;
  if (ghostty_terminal_select_all(t, &all) == GHOSTTY_SUCCESS) {
    GhosttySelectionFormatOptions o{sizeof o, GHOSTTY_FORMATTER_PLAIN, true, true, &all};
    uint8_t* p = nullptr;
    size_t n = 0;
    if (ghostty_terminal_selection_format_alloc(t, nullptr, o, &p, &n) == GHOSTTY_SUCCESS)
      ghostty_free(nullptr, p, n);
  }

  GhosttyKittyGraphics g = nullptr;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS, &g);
  GhosttyKittyGraphicsPlacementIterator it = nullptr;
  ghostty_kitty_graphics_placement_iterator_new(nullptr, &it);
  ghostty_kitty_graphics_get(g, GHOSTTY_KITTY_GRAPHICS_DATA_PLACEMENT_ITERATOR, &it);
  while (ghostty_kitty_graphics_placement_next(it)) {
    uint32_t id = 0;
    ghostty_kitty_graphics_placement_get(it, GHOSTTY_KITTY_PLACEMENT_DATA_IMAGE_ID, &id);
    // The lookup may give null for a placement's image id, and render info is asked for only when
    // there is an image.
    GhosttyKittyGraphicsImage img = ghostty_kitty_graphics_image(g, id);
    GhosttyKittyGraphicsPlacementRenderInfo info{};
    info.size = sizeof info;
    if (img)
      ghostty_kitty_graphics_placement_render_info(it, img, t, &info);
  }
  ghostty_kitty_graphics_placement_iterator_free(it);
}

GhosttyTerminal make(uint16_t cols, uint16_t rows) {
  GhosttyTerminal t = nullptr;
  if (ghostty_terminal_new(nullptr, &t, {cols, rows, 0, 64 * 1024}) != GHOSTTY_SUCCESS)
    std::abort();
  // The grid stays the same here; the call supplies the cell size of 8 by 16 pixels.
  ghostty_terminal_resize(t, cols, rows, 8, 16);
  size_t apc = 4096;
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES, &apc);
  // The unary plus turns the lambda into a plain function pointer, which the cast below needs. The
  // cast hides the signature from the compiler, so it must be kept in step with the callback type
  // by hand.
  auto sink = +[](GhosttyTerminal, void*, const uint8_t*, size_t) {};
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_WRITE_PTY, reinterpret_cast<void*>(sink));
  return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3)
    return 0;
  // The first bytes choose the grid and a split point.
  uint16_t cols = uint16_t(1 + data[0] % 40), rows = uint16_t(1 + data[1] % 12);
  // Here size still counts the three header bytes, and a size of 3 would mean modulo zero. With
  // size 10 and data[2] 20, split is 20 % 7 = 6, so the writes get 6 bytes and 1 byte.
  size_t split = size > 3 ? data[2] % (size - 3) : 0;
  data += 3;
  size -= 3;

  GhosttyTerminal whole = make(cols, rows);
  ghostty_terminal_vt_write(whole, data, size);
  GhosttyTerminal parts = make(cols, rows);
  ghostty_terminal_vt_write(parts, data, split);
  ghostty_terminal_vt_write(parts, data + split, size - split);
  if (formatted(whole, GHOSTTY_FORMATTER_VT) != formatted(parts, GHOSTTY_FORMATTER_VT))
    std::abort();
  read_back(whole);

  // Resizing in both directions must keep the engine consistent.
  ghostty_terminal_resize(whole, uint16_t(cols + 7), uint16_t(rows + 3), 8, 16);
  read_back(whole);
  // Halving starts from the original grid, and the added 1 keeps both sides above zero: 40 columns
  // go to 47 and then 21, 1 column to 8 and then 1.
  ghostty_terminal_resize(whole, uint16_t(1 + cols / 2), uint16_t(1 + rows / 2), 8, 16);
  read_back(whole);
  formatted(whole, GHOSTTY_FORMATTER_PLAIN);

  ghostty_terminal_free(parts);
  ghostty_terminal_free(whole);
  return 0;
}
