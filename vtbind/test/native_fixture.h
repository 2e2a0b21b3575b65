// Test helpers: a NativeBindings over a copy of the engine's function table in which a test swaps
// single entries (to count calls or to stand in for a failing native side), installed as the
// process-wide bindings for the test's scope.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind::test {

// Counters that patched entries bump; reset by every fixture.
struct Calls {
  int vtWrite = 0;
  int terminalFree = 0;
  int scroll = 0;
  int terminalSet = 0;
  int terminalSetNull = 0;
  int styleReads = 0;
  int wideReads = 0;
  int graphemeBufReads = 0;
  int encodeCalls = 0;
  int pasteCalls = 0;
  int freed = 0;
};
inline Calls g_calls;

// The engine's table with counting wrappers around the calls that tests count.
inline ffi::Api countingApi() {
  ffi::Api api;
  api.ghostty_terminal_vt_write = [](GhosttyTerminal t, const uint8_t* d, size_t n) {
    ++g_calls.vtWrite;
    ::ghostty_terminal_vt_write(t, d, n);
  };
  api.ghostty_terminal_free = [](GhosttyTerminal t) {
    ++g_calls.terminalFree;
    ::ghostty_terminal_free(t);
  };
  api.ghostty_terminal_scroll_viewport = [](GhosttyTerminal t, GhosttyTerminalScrollViewport v) {
    ++g_calls.scroll;
    ::ghostty_terminal_scroll_viewport(t, v);
  };
  api.ghostty_terminal_set = [](GhosttyTerminal t, uint32_t o, const void* v) {
    ++g_calls.terminalSet;
    if (v == nullptr) {
      ++g_calls.terminalSetNull;
    }
    return ::ghostty_terminal_set(t, o, v);
  };
  api.ghostty_render_state_row_cells_get = [](GhosttyRenderStateRowCells c, uint32_t d, void* o) {
    if (d == GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_STYLE) {
      ++g_calls.styleReads;
    }
    if (d == GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF) {
      ++g_calls.graphemeBufReads;
    }
    return ::ghostty_render_state_row_cells_get(c, d, o);
  };
  api.ghostty_cell_get = [](GhosttyCell c, uint32_t d, void* o) {
    if (d == GHOSTTY_CELL_DATA_WIDE) {
      ++g_calls.wideReads;
    }
    return ::ghostty_cell_get(c, d, o);
  };
  return api;
}

class NativeTest : public ::testing::Test {
protected:
  explicit NativeTest(const ffi::Api& api = countingApi())
      : native_(std::make_unique<NativeBindings>(api)), override_(*native_) {
    g_calls = {};
  }

  std::unique_ptr<NativeBindings> native_;
  BindingsOverride override_;
};

inline std::string str(const Bytes& b) {
  return {b.begin(), b.end()};
}

} // namespace vtbind::test
