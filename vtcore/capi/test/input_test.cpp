// Input the terminal's program receives (keys, mouse, focus, paste, size reports) and kitty
// graphics, through the C interface.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "fixture.h"

namespace vtcore {
namespace {

using Input = capi::test::CTerminal;

struct KeyCase {
  const char* name;
  const char* modes; // written to the terminal first
  uint32_t key;
  uint16_t mods;
  uint32_t action;
  const char* utf8; // nullptr for none
  uint32_t unshifted;
  std::string expected;
};

const std::vector<KeyCase> kKeys = {
    {"letter", "", GHOSTTY_KEY_A, 0, GHOSTTY_KEY_ACTION_PRESS, "a", 'a', "a"},
    {"release sends nothing", "", GHOSTTY_KEY_A, 0, GHOSTTY_KEY_ACTION_RELEASE, "a", 'a', ""},
    {"shifted letter", "", GHOSTTY_KEY_A, GHOSTTY_MODS_SHIFT, GHOSTTY_KEY_ACTION_PRESS, "A", 'a',
     "A"},
    {"ctrl letter", "", GHOSTTY_KEY_C, GHOSTTY_MODS_CTRL, GHOSTTY_KEY_ACTION_PRESS, nullptr, 'c',
     "\x03"},
    {"ctrl bracket", "", GHOSTTY_KEY_BRACKET_LEFT, GHOSTTY_MODS_CTRL, GHOSTTY_KEY_ACTION_PRESS,
     nullptr, '[', "\x1b"},
    {"alt letter", "\x1b[?1036h", GHOSTTY_KEY_B, GHOSTTY_MODS_ALT, GHOSTTY_KEY_ACTION_PRESS,
     "\xe2\x88\xab", 'b',
     "\x1b"
     "b"},
    {"enter", "", GHOSTTY_KEY_ENTER, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\r"},
    {"enter with newline mode", "\x1b[20h", GHOSTTY_KEY_ENTER, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr,
     0, "\r\n"},
    {"backspace", "", GHOSTTY_KEY_BACKSPACE, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\x7f"},
    {"shift tab", "", GHOSTTY_KEY_TAB, GHOSTTY_MODS_SHIFT, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0,
     "\x1b[Z"},
    {"arrow", "", GHOSTTY_KEY_ARROW_UP, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\x1b[A"},
    {"arrow in cursor key mode", "\x1b[?1h", GHOSTTY_KEY_ARROW_UP, 0, GHOSTTY_KEY_ACTION_PRESS,
     nullptr, 0, "\x1bOA"},
    {"ctrl arrow", "", GHOSTTY_KEY_ARROW_LEFT, GHOSTTY_MODS_CTRL, GHOSTTY_KEY_ACTION_PRESS, nullptr,
     0, "\x1b[1;5D"},
    {"delete", "", GHOSTTY_KEY_DELETE, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\x1b[3~"},
    {"shift page up", "", GHOSTTY_KEY_PAGE_UP, GHOSTTY_MODS_SHIFT, GHOSTTY_KEY_ACTION_PRESS,
     nullptr, 0, "\x1b[5;2~"},
    {"f1", "", GHOSTTY_KEY_F1, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\x1bOP"},
    {"f5", "", GHOSTTY_KEY_F5, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0, "\x1b[15~"},
    {"application keypad", "\x1b=", GHOSTTY_KEY_NUMPAD_5, 0, GHOSTTY_KEY_ACTION_PRESS, "5", '5',
     "\x1bOu"},
    {"modify other keys", "\x1b[>4;2m", GHOSTTY_KEY_I, GHOSTTY_MODS_CTRL, GHOSTTY_KEY_ACTION_PRESS,
     nullptr, 'i', "\x1b[27;5;105~"},
    {"kitty escape", "\x1b[>1u", GHOSTTY_KEY_ESCAPE, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0,
     "\x1b[27u"},
    {"kitty plain text stays text", "\x1b[>1u", GHOSTTY_KEY_A, 0, GHOSTTY_KEY_ACTION_PRESS, "a",
     'a', "a"},
    {"kitty ctrl letter", "\x1b[>1u", GHOSTTY_KEY_C, GHOSTTY_MODS_CTRL, GHOSTTY_KEY_ACTION_PRESS,
     nullptr, 'c', "\x1b[99;5u"},
    {"kitty release", "\x1b[>3u", GHOSTTY_KEY_A, 0, GHOSTTY_KEY_ACTION_RELEASE, "a", 'a',
     "\x1b[97;1:3u"},
    {"kitty all keys", "\x1b[>8u", GHOSTTY_KEY_A, 0, GHOSTTY_KEY_ACTION_PRESS, "a", 'a',
     "\x1b[97u"},
    {"kitty enter keeps cr", "\x1b[>1u", GHOSTTY_KEY_ENTER, 0, GHOSTTY_KEY_ACTION_PRESS, nullptr, 0,
     "\r"},
};

TEST_F(Input, KeyEncodings) {
  GhosttyKeyEncoder enc = nullptr;
  GhosttyKeyEvent ev = nullptr;
  ASSERT_EQ(ghostty_key_encoder_new(nullptr, &enc), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_key_event_new(nullptr, &ev), GHOSTTY_SUCCESS);
  for (const auto& k : kKeys) {
    make(10, 4, 1000);
    write(k.modes);
    ghostty_key_event_set_key(ev, k.key);
    ghostty_key_event_set_mods(ev, k.mods);
    ghostty_key_event_set_action(ev, k.action);
    ghostty_key_event_set_utf8(ev, k.utf8, k.utf8 ? std::strlen(k.utf8) : 0);
    ghostty_key_event_set_consumed_mods(ev, 0);
    ghostty_key_event_set_unshifted_codepoint(ev, k.unshifted);
    ghostty_key_event_set_composing(ev, false);
    ghostty_key_encoder_setopt_from_terminal(enc, t);
    char buf[128];
    size_t n = 0;
    ASSERT_EQ(ghostty_key_encoder_encode(enc, ev, buf, sizeof buf, &n), GHOSTTY_SUCCESS) << k.name;
    EXPECT_EQ(std::string(buf, n), k.expected) << k.name;
  }
  // Composition sends nothing; a short buffer reports the length needed.
  ghostty_key_event_set_composing(ev, true);
  size_t n = 0;
  char buf[4];
  ASSERT_EQ(ghostty_key_encoder_encode(enc, ev, buf, sizeof buf, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(n, 0u);
  ghostty_key_event_set_composing(ev, false);
  ghostty_key_event_set_key(ev, GHOSTTY_KEY_F5);
  ghostty_key_event_set_utf8(ev, nullptr, 0);
  EXPECT_EQ(ghostty_key_encoder_encode(enc, ev, buf, 2, &n), GHOSTTY_OUT_OF_SPACE);
  EXPECT_EQ(n, 5u);
  ghostty_key_event_free(ev);
  ghostty_key_encoder_free(enc);
}

struct MouseCase {
  const char* name;
  const char* modes;
  uint32_t action, button;
  uint16_t mods;
  float x, y;
  std::string expected;
};

const std::vector<MouseCase> kMouse = {
    {"no tracking", "", GHOSTTY_MOUSE_PRESS, GHOSTTY_MOUSE_BUTTON_LEFT, 0, 0, 0, ""},
    {"x10 byte form", "\x1b[?1000h", GHOSTTY_MOUSE_PRESS, GHOSTTY_MOUSE_BUTTON_LEFT, 0, 17, 33,
     "\x1b[M ##"},
    {"release byte form", "\x1b[?1000h", GHOSTTY_MOUSE_RELEASE, GHOSTTY_MOUSE_BUTTON_LEFT, 0, 17,
     33, "\x1b[M###"},
    {"sgr press with ctrl", "\x1b[?1000h\x1b[?1006h", GHOSTTY_MOUSE_PRESS,
     GHOSTTY_MOUSE_BUTTON_LEFT, GHOSTTY_MODS_CTRL, 17, 33, "\x1b[<16;3;3M"},
    {"sgr release", "\x1b[?1000h\x1b[?1006h", GHOSTTY_MOUSE_RELEASE, GHOSTTY_MOUSE_BUTTON_LEFT, 0,
     0, 0, "\x1b[<0;1;1m"},
    {"wheel", "\x1b[?1000h\x1b[?1006h", GHOSTTY_MOUSE_PRESS, GHOSTTY_MOUSE_BUTTON_FIVE, 0, 0, 0,
     "\x1b[<65;1;1M"},
    {"motion ignored in normal mode", "\x1b[?1000h\x1b[?1006h", GHOSTTY_MOUSE_MOTION,
     GHOSTTY_MOUSE_BUTTON_NONE, 0, 9, 0, ""},
    {"motion in any mode", "\x1b[?1003h\x1b[?1006h", GHOSTTY_MOUSE_MOTION,
     GHOSTTY_MOUSE_BUTTON_NONE, 0, 9, 0, "\x1b[<35;2;1M"},
    {"sgr pixels", "\x1b[?1003h\x1b[?1016h", GHOSTTY_MOUSE_PRESS, GHOSTTY_MOUSE_BUTTON_LEFT, 0, 20,
     40, "\x1b[<0;21;41M"},
    {"urxvt", "\x1b[?1000h\x1b[?1015h", GHOSTTY_MOUSE_PRESS, GHOSTTY_MOUSE_BUTTON_LEFT, 0, 0, 0,
     "\x1b[32;1;1M"},
};

TEST_F(Input, MouseEncodings) {
  GhosttyMouseEncoder enc = nullptr;
  GhosttyMouseEvent ev = nullptr;
  ASSERT_EQ(ghostty_mouse_encoder_new(nullptr, &enc), GHOSTTY_SUCCESS);
  ASSERT_EQ(ghostty_mouse_event_new(nullptr, &ev), GHOSTTY_SUCCESS);
  GhosttyMouseEncoderSize size{sizeof size, 80, 64, 8, 16, 0, 0, 0, 0};
  ghostty_mouse_encoder_setopt(enc, GHOSTTY_MOUSE_ENCODER_OPT_SIZE, &size);
  for (const auto& m : kMouse) {
    make(10, 4, 1000);
    write(m.modes);
    ghostty_mouse_encoder_setopt_from_terminal(enc, t);
    ghostty_mouse_event_set_action(ev, m.action);
    ghostty_mouse_event_set_button(ev, m.button);
    ghostty_mouse_event_set_mods(ev, m.mods);
    ghostty_mouse_event_set_position(ev, {m.x, m.y});
    char buf[128];
    size_t n = 0;
    ASSERT_EQ(ghostty_mouse_encoder_encode(enc, ev, buf, sizeof buf, &n), GHOSTTY_SUCCESS)
        << m.name;
    EXPECT_EQ(std::string(buf, n), m.expected) << m.name;
  }
  ghostty_mouse_event_free(ev);
  ghostty_mouse_encoder_free(enc);
}

TEST_F(Input, FocusPasteAndSizeReports) {
  char buf[64];
  size_t n = 0;
  ASSERT_EQ(ghostty_focus_encode(GHOSTTY_FOCUS_GAINED, buf, 8, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "\x1b[I");
  ASSERT_EQ(ghostty_focus_encode(GHOSTTY_FOCUS_LOST, buf, 8, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "\x1b[O");

  std::string text = "a\nb\x1b[201~c";
  ASSERT_EQ(ghostty_paste_encode(text.data(), text.size(), true, nullptr, 0, &n),
            GHOSTTY_OUT_OF_SPACE);
  std::vector<char> out(n);
  ASSERT_EQ(ghostty_paste_encode(text.data(), text.size(), true, out.data(), out.size(), &n),
            GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(out.data(), n), "\x1b[200~a\nb[201~c\x1b[201~");
  EXPECT_EQ(text, "a\nb\x1b[201~c");
  ASSERT_EQ(ghostty_paste_encode(text.data(), 3, false, buf, sizeof buf, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "a\rb");
  ASSERT_EQ(ghostty_paste_encode(nullptr, 0, false, nullptr, 0, &n), GHOSTTY_SUCCESS);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(ghostty_size_report_encode(GHOSTTY_SIZE_REPORT_MODE_2048, {24, 80, 9, 18}, buf, 64, &n),
            GHOSTTY_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "\x1b[48;24;80;432;720t");
}

// ---- Kitty graphics -----------------------------------------------------------------------

std::string base64(const std::vector<uint8_t>& d) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | d[i + 1] << 8 | d[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == d.size()) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == d.size()) {
    uint32_t v = uint32_t(d[i]) << 16 | d[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

struct Placement {
  uint32_t image;
  GhosttyKittyGraphicsPlacementRenderInfo info;
  GhosttyResult info_result;
};

std::vector<Placement> placements(GhosttyTerminal t) {
  GhosttyKittyGraphics g = nullptr;
  EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS, &g), GHOSTTY_SUCCESS);
  GhosttyKittyGraphicsPlacementIterator it = nullptr;
  ghostty_kitty_graphics_placement_iterator_new(nullptr, &it);
  EXPECT_EQ(ghostty_kitty_graphics_get(g, GHOSTTY_KITTY_GRAPHICS_DATA_PLACEMENT_ITERATOR, &it),
            GHOSTTY_SUCCESS);
  std::vector<Placement> out;
  while (ghostty_kitty_graphics_placement_next(it)) {
    Placement p{};
    ghostty_kitty_graphics_placement_get(it, GHOSTTY_KITTY_PLACEMENT_DATA_IMAGE_ID, &p.image);
    p.info.size = sizeof p.info;
    GhosttyKittyGraphicsImage img = ghostty_kitty_graphics_image(g, p.image);
    p.info_result = img ? ghostty_kitty_graphics_placement_render_info(it, img, t, &p.info)
                        : GHOSTTY_INVALID_VALUE;
    out.push_back(p);
  }
  ghostty_kitty_graphics_placement_iterator_free(it);
  return out;
}

TEST_F(Input, KittyImageIsStoredPlacedAndMeasured) {
  make(20, 5, 10000);
  ghostty_terminal_resize(t, 20, 5, 10, 20);
  std::vector<uint8_t> rgb(4 * 2 * 3, 0x7f);
  // Sent in two chunks; placed at the cursor; the cursor moves past it.
  std::string data = base64(rgb);
  write("\x1b[2;3H\x1b_Ga=T,f=24,s=4,v=2,i=7,m=1;" + data.substr(0, 16) + "\x1b\\");
  write("\x1b_Gm=0;" + data.substr(16) + "\x1b\\");
  EXPECT_EQ(take_replies(), "\x1b_Gi=7;OK\x1b\\");
  auto ps = placements(t);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].image, 7u);
  ASSERT_EQ(ps[0].info_result, GHOSTTY_SUCCESS);
  EXPECT_EQ(ps[0].info.pixel_width, 4u);
  EXPECT_EQ(ps[0].info.grid_cols, 1u);
  EXPECT_EQ(ps[0].info.viewport_row, 1);
  EXPECT_EQ(ps[0].info.viewport_col, 2);
  EXPECT_TRUE(ps[0].info.viewport_visible);
  uint16_t x = 0;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_X, &x);
  EXPECT_EQ(x, 3);

  GhosttyKittyGraphics g = nullptr;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS, &g);
  GhosttyKittyGraphicsImage img = ghostty_kitty_graphics_image(g, 7);
  ASSERT_NE(img, nullptr);
  uint32_t format = 9;
  size_t len = 0;
  ghostty_kitty_graphics_image_get(img, GHOSTTY_KITTY_IMAGE_DATA_FORMAT, &format);
  ghostty_kitty_graphics_image_get(img, GHOSTTY_KITTY_IMAGE_DATA_DATA_LEN, &len);
  EXPECT_EQ(format, uint32_t(GHOSTTY_KITTY_IMAGE_FORMAT_RGB));
  EXPECT_EQ(len, rgb.size());
  EXPECT_EQ(ghostty_kitty_graphics_image(g, 8), nullptr);

  // Scrolled up with its row, it starts above the viewport.
  write("\r\n\r\n\r\n\r\n\r\n\r\n");
  ps = placements(t);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].info.viewport_row, -2);
  EXPECT_FALSE(ps[0].info.viewport_visible);

  write("\x1b_Ga=d,d=I,i=7\x1b\\");
  EXPECT_TRUE(placements(t).empty());
  EXPECT_EQ(ghostty_kitty_graphics_image(g, 7), nullptr);
}

TEST_F(Input, KittyRejectsBombsFilesAndOverLimitImages) {
  // Compressed data that inflates past the declared size is refused.
  std::vector<uint8_t> big(1 << 20, 0);
  uLongf clen = compressBound(uLong(big.size()));
  std::vector<uint8_t> packed(clen);
  compress(packed.data(), &clen, big.data(), uLong(big.size()));
  packed.resize(clen);
  write("\x1b_Ga=t,f=32,o=z,s=2,v=2,i=1;" + base64(packed) + "\x1b\\");
  EXPECT_EQ(take_replies().substr(0, 14), "\x1b_Gi=1;EINVAL:");
  write("\x1b_Ga=t,t=f,i=2;L3RtcC94\x1b\\");
  EXPECT_EQ(take_replies().substr(0, 14), "\x1b_Gi=2;EINVAL:");
  write("\x1b_Ga=t,f=24,s=100000,v=100000,i=3;AAAA\x1b\\");
  EXPECT_EQ(take_replies().substr(0, 14), "\x1b_Gi=3;EINVAL:");

  // The storage limit evicts the oldest image first.
  uint64_t limit = 100;
  ghostty_terminal_set(t, GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT, &limit);
  std::vector<uint8_t> px(4 * 4 * 4, 1);
  write("\x1b_Ga=t,f=32,s=4,v=4,i=10,q=1;" + base64(px) + "\x1b\\");
  write("\x1b_Ga=t,f=32,s=4,v=4,i=11,q=1;" + base64(px) + "\x1b\\");
  GhosttyKittyGraphics g = nullptr;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS, &g);
  EXPECT_EQ(ghostty_kitty_graphics_image(g, 10), nullptr);
  EXPECT_NE(ghostty_kitty_graphics_image(g, 11), nullptr);
}

TEST_F(Input, KittyPngGoesThroughTheInstalledDecoder) {
  auto decode =
      +[](void*, const GhosttyAllocator* a, const uint8_t*, size_t, GhosttySysImage* out) {
        out->width = 1;
        out->height = 1;
        out->data_len = 4;
        out->data = static_cast<uint8_t*>(ghostty_alloc(a, 4));
        std::memset(out->data, 0xAB, 4);
        return true;
      };
  ghostty_sys_set(GHOSTTY_SYS_OPT_DECODE_PNG, reinterpret_cast<void*>(decode));
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
                              'I',  'H', 'D', 'R', 0,    0,    0,    1,    0, 0, 0, 1};
  write("\x1b_Ga=t,f=100,i=5;" + base64(png) + "\x1b\\");
  EXPECT_EQ(take_replies(), "\x1b_Gi=5;OK\x1b\\");
  GhosttyKittyGraphics g = nullptr;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_KITTY_GRAPHICS, &g);
  GhosttyKittyGraphicsImage img = ghostty_kitty_graphics_image(g, 5);
  ASSERT_NE(img, nullptr);
  const uint8_t* data = nullptr;
  ghostty_kitty_graphics_image_get(img, GHOSTTY_KITTY_IMAGE_DATA_DATA_PTR, &data);
  EXPECT_EQ(data[0], 0xAB);
  ghostty_sys_set(GHOSTTY_SYS_OPT_DECODE_PNG, nullptr);
}

} // namespace
} // namespace vtcore
