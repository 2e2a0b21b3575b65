// The C interface of the terminal engine, reached through one table of function pointers.
//
// The engine is linked in, so every entry starts out as the engine's own function; a test copies
// the table and swaps single entries to stand in for a native side that fails or to count calls:
//
//   ffi::Api api;                                  // the engine's functions
//   api.ghostty_terminal_vt_write = &counting_write;
//   NativeBindings fake(api);
#pragma once

#include "vtcore/capi/vt.h"

namespace vtbind::ffi {

struct Api {
  // This entry and `ghostty_free` are swapped independently. A test that brings its own allocator
  // has to replace both, since a block from one allocator must not be given to another one's free.
  decltype(&::ghostty_alloc) ghostty_alloc = &::ghostty_alloc;
  decltype(&::ghostty_cell_get) ghostty_cell_get = &::ghostty_cell_get;
  decltype(&::ghostty_focus_encode) ghostty_focus_encode = &::ghostty_focus_encode;
  decltype(&::ghostty_formatter_format_alloc) ghostty_formatter_format_alloc =
      &::ghostty_formatter_format_alloc;
  decltype(&::ghostty_formatter_free) ghostty_formatter_free = &::ghostty_formatter_free;
  decltype(&::ghostty_formatter_terminal_new) ghostty_formatter_terminal_new =
      &::ghostty_formatter_terminal_new;
  decltype(&::ghostty_free) ghostty_free = &::ghostty_free;
  decltype(&::ghostty_grid_ref_cell) ghostty_grid_ref_cell = &::ghostty_grid_ref_cell;
  decltype(&::ghostty_grid_ref_graphemes) ghostty_grid_ref_graphemes =
      &::ghostty_grid_ref_graphemes;
  decltype(&::ghostty_grid_ref_hyperlink_uri) ghostty_grid_ref_hyperlink_uri =
      &::ghostty_grid_ref_hyperlink_uri;
  decltype(&::ghostty_grid_ref_row) ghostty_grid_ref_row = &::ghostty_grid_ref_row;
  decltype(&::ghostty_grid_ref_style) ghostty_grid_ref_style = &::ghostty_grid_ref_style;
  decltype(&::ghostty_key_encoder_encode) ghostty_key_encoder_encode =
      &::ghostty_key_encoder_encode;
  decltype(&::ghostty_key_encoder_free) ghostty_key_encoder_free = &::ghostty_key_encoder_free;
  decltype(&::ghostty_key_encoder_new) ghostty_key_encoder_new = &::ghostty_key_encoder_new;
  // Takes the terminal's handle as well as the encoder's. `KeyEncoder::sync` is meant to run right
  // before every encode, so expect this call as often as the encoding itself.
  decltype(&::ghostty_key_encoder_setopt_from_terminal) ghostty_key_encoder_setopt_from_terminal =
      &::ghostty_key_encoder_setopt_from_terminal;
  decltype(&::ghostty_key_event_free) ghostty_key_event_free = &::ghostty_key_event_free;
  // A handle made by a new entry later goes to the matching free entry. Swapping only this one for
  // a fake would pass the fake's handle to the engine's free, so swap the pair. When creation
  // fails, the wrapper's constructor throws before its release routine exists, and free is not
  // called.
  decltype(&::ghostty_key_event_new) ghostty_key_event_new = &::ghostty_key_event_new;
  decltype(&::ghostty_key_event_set_action) ghostty_key_event_set_action =
      &::ghostty_key_event_set_action;
  decltype(&::ghostty_key_event_set_composing) ghostty_key_event_set_composing =
      &::ghostty_key_event_set_composing;
  decltype(&::ghostty_key_event_set_consumed_mods) ghostty_key_event_set_consumed_mods =
      &::ghostty_key_event_set_consumed_mods;
  decltype(&::ghostty_key_event_set_key) ghostty_key_event_set_key = &::ghostty_key_event_set_key;
  decltype(&::ghostty_key_event_set_mods) ghostty_key_event_set_mods =
      &::ghostty_key_event_set_mods;
  decltype(&::ghostty_key_event_set_unshifted_codepoint) ghostty_key_event_set_unshifted_codepoint =
      &::ghostty_key_event_set_unshifted_codepoint;
  decltype(&::ghostty_key_event_set_utf8) ghostty_key_event_set_utf8 =
      &::ghostty_key_event_set_utf8;
  decltype(&::ghostty_kitty_graphics_get) ghostty_kitty_graphics_get =
      &::ghostty_kitty_graphics_get;
  decltype(&::ghostty_kitty_graphics_image) ghostty_kitty_graphics_image =
      &::ghostty_kitty_graphics_image;
  decltype(&::ghostty_kitty_graphics_image_get) ghostty_kitty_graphics_image_get =
      &::ghostty_kitty_graphics_image_get;
  decltype(&::ghostty_kitty_graphics_placement_get) ghostty_kitty_graphics_placement_get =
      &::ghostty_kitty_graphics_placement_get;
  decltype(&::ghostty_kitty_graphics_placement_iterator_free)
      ghostty_kitty_graphics_placement_iterator_free =
          &::ghostty_kitty_graphics_placement_iterator_free;
  // The placement iterator has its own new and free entries; the next entry moves it on, and the
  // get and render info entries read the placement it stands on.
  decltype(&::ghostty_kitty_graphics_placement_iterator_new)
      ghostty_kitty_graphics_placement_iterator_new =
          &::ghostty_kitty_graphics_placement_iterator_new;
  decltype(&::ghostty_kitty_graphics_placement_next) ghostty_kitty_graphics_placement_next =
      &::ghostty_kitty_graphics_placement_next;
  decltype(&::ghostty_kitty_graphics_placement_render_info)
      ghostty_kitty_graphics_placement_render_info =
          &::ghostty_kitty_graphics_placement_render_info;
  decltype(&::ghostty_mouse_encoder_encode) ghostty_mouse_encoder_encode =
      &::ghostty_mouse_encoder_encode;
  decltype(&::ghostty_mouse_encoder_free) ghostty_mouse_encoder_free =
      &::ghostty_mouse_encoder_free;
  decltype(&::ghostty_mouse_encoder_new) ghostty_mouse_encoder_new = &::ghostty_mouse_encoder_new;
  // General options go through this entry, while the tracking mode and report format are copied by
  // the `_from_terminal` entry below. Swapping one leaves the other with the engine.
  decltype(&::ghostty_mouse_encoder_setopt) ghostty_mouse_encoder_setopt =
      &::ghostty_mouse_encoder_setopt;
  decltype(&::ghostty_mouse_encoder_setopt_from_terminal)
      ghostty_mouse_encoder_setopt_from_terminal = &::ghostty_mouse_encoder_setopt_from_terminal;
  decltype(&::ghostty_mouse_event_free) ghostty_mouse_event_free = &::ghostty_mouse_event_free;
  decltype(&::ghostty_mouse_event_new) ghostty_mouse_event_new = &::ghostty_mouse_event_new;
  decltype(&::ghostty_mouse_event_set_action) ghostty_mouse_event_set_action =
      &::ghostty_mouse_event_set_action;
  decltype(&::ghostty_mouse_event_set_button) ghostty_mouse_event_set_button =
      &::ghostty_mouse_event_set_button;
  decltype(&::ghostty_mouse_event_set_mods) ghostty_mouse_event_set_mods =
      &::ghostty_mouse_event_set_mods;
  decltype(&::ghostty_mouse_event_set_position) ghostty_mouse_event_set_position =
      &::ghostty_mouse_event_set_position;
  decltype(&::ghostty_paste_encode) ghostty_paste_encode = &::ghostty_paste_encode;
  decltype(&::ghostty_render_state_colors_get) ghostty_render_state_colors_get =
      &::ghostty_render_state_colors_get;
  decltype(&::ghostty_render_state_free) ghostty_render_state_free = &::ghostty_render_state_free;
  decltype(&::ghostty_render_state_get) ghostty_render_state_get = &::ghostty_render_state_get;
  decltype(&::ghostty_render_state_new) ghostty_render_state_new = &::ghostty_render_state_new;
  // Row cells and the row iterator are separate native objects, each with its own new, next and
  // free entries, besides those of the render state itself.
  decltype(&::ghostty_render_state_row_cells_free) ghostty_render_state_row_cells_free =
      &::ghostty_render_state_row_cells_free;
  decltype(&::ghostty_render_state_row_cells_get) ghostty_render_state_row_cells_get =
      &::ghostty_render_state_row_cells_get;
  decltype(&::ghostty_render_state_row_cells_new) ghostty_render_state_row_cells_new =
      &::ghostty_render_state_row_cells_new;
  decltype(&::ghostty_render_state_row_cells_next) ghostty_render_state_row_cells_next =
      &::ghostty_render_state_row_cells_next;
  decltype(&::ghostty_render_state_row_get) ghostty_render_state_row_get =
      &::ghostty_render_state_row_get;
  decltype(&::ghostty_render_state_row_iterator_free) ghostty_render_state_row_iterator_free =
      &::ghostty_render_state_row_iterator_free;
  decltype(&::ghostty_render_state_row_iterator_new) ghostty_render_state_row_iterator_new =
      &::ghostty_render_state_row_iterator_new;
  decltype(&::ghostty_render_state_row_iterator_next) ghostty_render_state_row_iterator_next =
      &::ghostty_render_state_row_iterator_next;
  decltype(&::ghostty_render_state_row_set) ghostty_render_state_row_set =
      &::ghostty_render_state_row_set;
  decltype(&::ghostty_render_state_set) ghostty_render_state_set = &::ghostty_render_state_set;
  decltype(&::ghostty_render_state_update) ghostty_render_state_update =
      &::ghostty_render_state_update;
  // Not to be confused with `ghostty_render_state_row_get` above: the names are close, but they
  // are two entries, and swapping one does not affect the other.
  decltype(&::ghostty_row_get) ghostty_row_get = &::ghostty_row_get;
  decltype(&::ghostty_selection_gesture_event) ghostty_selection_gesture_event =
      &::ghostty_selection_gesture_event;
  decltype(&::ghostty_selection_gesture_event_free) ghostty_selection_gesture_event_free =
      &::ghostty_selection_gesture_event_free;
  decltype(&::ghostty_selection_gesture_event_new) ghostty_selection_gesture_event_new =
      &::ghostty_selection_gesture_event_new;
  decltype(&::ghostty_selection_gesture_event_set) ghostty_selection_gesture_event_set =
      &::ghostty_selection_gesture_event_set;
  // The gesture and the gesture event are two objects with a free entry each, so a test that
  // counts releases has to watch both.
  decltype(&::ghostty_selection_gesture_free) ghostty_selection_gesture_free =
      &::ghostty_selection_gesture_free;
  decltype(&::ghostty_selection_gesture_new) ghostty_selection_gesture_new =
      &::ghostty_selection_gesture_new;
  decltype(&::ghostty_selection_gesture_reset) ghostty_selection_gesture_reset =
      &::ghostty_selection_gesture_reset;
  decltype(&::ghostty_size_report_encode) ghostty_size_report_encode =
      &::ghostty_size_report_encode;
  decltype(&::ghostty_sys_set) ghostty_sys_set = &::ghostty_sys_set;
  decltype(&::ghostty_terminal_free) ghostty_terminal_free = &::ghostty_terminal_free;
  decltype(&::ghostty_terminal_get) ghostty_terminal_get = &::ghostty_terminal_get;
  decltype(&::ghostty_terminal_grid_ref) ghostty_terminal_grid_ref = &::ghostty_terminal_grid_ref;
  decltype(&::ghostty_terminal_mode_get) ghostty_terminal_mode_get = &::ghostty_terminal_mode_get;
  decltype(&::ghostty_terminal_mode_set) ghostty_terminal_mode_set = &::ghostty_terminal_mode_set;
  decltype(&::ghostty_terminal_new) ghostty_terminal_new = &::ghostty_terminal_new;
  decltype(&::ghostty_terminal_resize) ghostty_terminal_resize = &::ghostty_terminal_resize;
  decltype(&::ghostty_terminal_scroll_viewport) ghostty_terminal_scroll_viewport =
      &::ghostty_terminal_scroll_viewport;
  decltype(&::ghostty_terminal_select_all) ghostty_terminal_select_all =
      &::ghostty_terminal_select_all;
  decltype(&::ghostty_terminal_selection_adjust) ghostty_terminal_selection_adjust =
      &::ghostty_terminal_selection_adjust;
  // Selections are opaque on this side, so whether two of them are the same is a question for the
  // engine.
  decltype(&::ghostty_terminal_selection_equal) ghostty_terminal_selection_equal =
      &::ghostty_terminal_selection_equal;
  decltype(&::ghostty_terminal_selection_format_alloc) ghostty_terminal_selection_format_alloc =
      &::ghostty_terminal_selection_format_alloc;
  decltype(&::ghostty_terminal_set) ghostty_terminal_set = &::ghostty_terminal_set;
  decltype(&::ghostty_terminal_vt_write) ghostty_terminal_vt_write = &::ghostty_terminal_vt_write;
};

} // namespace vtbind::ffi
