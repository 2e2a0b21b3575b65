// Test fixture: a terminal made through the C interface, with its replies collected.
#pragma once

#include "vtcore/capi/vt.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vtcore::capi::test {

class CTerminal : public ::testing::Test {
protected:
  void SetUp() override { make(10, 4, 100000); }
  void TearDown() override {
    if (t)
      ghostty_terminal_free(t);
  }

  void make(uint16_t cols, uint16_t rows, uint64_t scrollback) {
    if (t)
      ghostty_terminal_free(t);
    GhosttyTerminalOptions o{cols, rows, 0, scrollback};
    ASSERT_EQ(ghostty_terminal_new(nullptr, &t, o), GHOSTTY_SUCCESS);
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_USERDATA, this);
    auto write_pty = +[](GhosttyTerminal, void* ud, const uint8_t* d, size_t n) {
      static_cast<CTerminal*>(ud)->replies.append(reinterpret_cast<const char*>(d), n);
    };
    ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_WRITE_PTY, reinterpret_cast<void*>(write_pty));
  }

  void write(std::string_view s) {
    ghostty_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  std::string take_replies() {
    std::string r;
    r.swap(replies);
    return r;
  }

  GhosttyGridRef ref(uint16_t x, uint32_t y, uint32_t tag = GHOSTTY_POINT_ACTIVE) {
    GhosttyPoint p{};
    p.tag = tag;
    p.value.coordinate = {x, y};
    GhosttyGridRef r{};
    r.size = sizeof r;
    EXPECT_EQ(ghostty_terminal_grid_ref(t, p, &r), GHOSTTY_SUCCESS);
    return r;
  }

  static std::string take(uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<char*>(p), n);
    ghostty_free(nullptr, p, n);
    return s;
  }

  GhosttyTerminal t = nullptr;
  std::string replies;
};

} // namespace vtcore::capi::test
