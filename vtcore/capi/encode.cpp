// Input encoders: keys (xterm-style and the kitty keyboard protocol), mouse reports, focus,
// paste and size reports.
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "vtcore/capi/common.h"
#include "vtcore/utf8.h"

using namespace vtcore;
using namespace vtcore::capi;

namespace {

// Copies an encoding into the caller's buffer: all of it or, when it does not fit, nothing
// but the needed length.
GhosttyResult emit(std::string_view s, char* buf, size_t cap, size_t* out_len) {
  // A null `buf` with `cap` 0 is allowed and works as a length query: a non-empty encoding then
  // returns GHOSTTY_OUT_OF_SPACE with the needed size in `out_len`.
  if (!out_len || (!buf && cap))
    return GHOSTTY_INVALID_VALUE;
  *out_len = s.size();
  // The length is stored before this check because the caller needs it to size the retry.
  if (s.size() > cap)
    return GHOSTTY_OUT_OF_SPACE;
  // An empty encoding may come with a null `buf`, which must not reach memcpy even for zero bytes.
  if (!s.empty())
    std::memcpy(buf, s.data(), s.size());
  return GHOSTTY_SUCCESS;
}

std::string num(long v) {
  return std::to_string(v);
}

} // namespace

// ---- Keys -------------------------------------------------------------------------------------

struct GhosttyKeyEventImpl {
  uint32_t key = GHOSTTY_KEY_UNIDENTIFIED;
  uint32_t action = GHOSTTY_KEY_ACTION_PRESS;
  uint16_t mods = 0, consumed = 0;
  // 0 means the host gave none; the encoders then take the first code point of `utf8` as the key's
  // character.
  uint32_t unshifted = 0;
  bool composing = false;
  // Borrowed, not copied: the host's bytes must stay valid until the last encode call that uses
  // this event.
  const char* utf8 = nullptr;
  size_t utf8_len = 0;
};

// A copy of the terminal modes that matter for keys. Nonzero `kitty_flags` sends every event
// through kitty_encode, which reads none of the other fields; they count for legacy_encode alone.
struct GhosttyKeyEncoderImpl {
  bool cursor_keys = false;
  bool keypad_application = false;
  bool alt_sends_escape = true;
  bool backarrow_sends_bs = false;
  bool lnm = false;
  int modify_other_keys = 0;
  uint8_t kitty_flags = 0;
};

namespace {

// Bits of `kitty_flags`, so they combine: 10 asks for event types and for all keys as escape
// codes.
enum KittyFlag : uint8_t {
  kDisambiguate = 1,
  kReportEvents = 2,
  kReportAlternates = 4,
  kReportAllKeys = 8,
  kReportText = 16,
};

// xterm's modifier parameter: 1 + shift(1) + alt(2) + ctrl(4) + meta(8).
int xterm_mods(uint16_t m) {
  // The sum is returned without the leading 1, so callers can test for 0 (no modifiers) and add 1
  // when printing: ctrl+shift is 5 here and 6 in the sequence.
  int v = 0;
  if (m & GHOSTTY_MODS_SHIFT)
    v |= 1;
  if (m & GHOSTTY_MODS_ALT)
    v |= 2;
  if (m & GHOSTTY_MODS_CTRL)
    v |= 4;
  if (m & GHOSTTY_MODS_SUPER)
    v |= 8;
  return v;
}

// Lock states count here but not in the legacy form: with Caps Lock on, arrow up becomes ESC [ 1 ;
// 65 A, from 64 + 1.
int kitty_mods(uint16_t m) {
  int v = xterm_mods(m);
  if (m & GHOSTTY_MODS_CAPS_LOCK)
    v |= 64;
  if (m & GHOSTTY_MODS_NUM_LOCK)
    v |= 128;
  return v;
}

// A key that sends a fixed sequence: CSI <number> ~ or CSI 1 ; mods <letter> forms.
struct Functional {
  int number;       // 1 for letter forms
  char final;       // '~' or a letter
  bool ss3 = false; // unmodified form uses SS3 in cursor-key mode or always (F1-F4)
};

// Returns nullopt for keys without a fixed sequence, which tells both encoders to go on to their
// text and control handling.
std::optional<Functional> functional(uint32_t key) {
  switch (key) {
  case GHOSTTY_KEY_ARROW_UP:
    return Functional{1, 'A', true};
  case GHOSTTY_KEY_ARROW_DOWN:
    return Functional{1, 'B', true};
  case GHOSTTY_KEY_ARROW_RIGHT:
    return Functional{1, 'C', true};
  case GHOSTTY_KEY_ARROW_LEFT:
    return Functional{1, 'D', true};
  case GHOSTTY_KEY_HOME:
    return Functional{1, 'H', true};
  case GHOSTTY_KEY_END:
    return Functional{1, 'F', true};
  case GHOSTTY_KEY_INSERT:
    return Functional{2, '~'};
  case GHOSTTY_KEY_DELETE:
    return Functional{3, '~'};
  case GHOSTTY_KEY_PAGE_UP:
    return Functional{5, '~'};
  case GHOSTTY_KEY_PAGE_DOWN:
    return Functional{6, '~'};
  case GHOSTTY_KEY_F1:
    return Functional{1, 'P', true};
  case GHOSTTY_KEY_F2:
    return Functional{1, 'Q', true};
  case GHOSTTY_KEY_F3:
    return Functional{1, 'R', true};
  case GHOSTTY_KEY_F4:
    return Functional{1, 'S', true};
  default:
    break;
  }
  // The numbers have gaps (16, 22, 27 and 30 are skipped), hence a table instead of arithmetic. It
  // is indexed by distance from F5, so F12 is entry 7, which is 24. Its 16 entries must match the
  // F5 to F20 range tested below, and those key constants must stay consecutive.
  static constexpr int kF5[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  if (key >= GHOSTTY_KEY_F5 && key <= GHOSTTY_KEY_F20)
    return Functional{kF5[key - GHOSTTY_KEY_F5], '~'};
  return std::nullopt;
}

// Kitty protocol numbers of keys that have no text.
int kitty_code(uint32_t key) {
  // A result of 0 means the key has no number of its own and is identified by its character
  // instead.
  switch (key) {
  case GHOSTTY_KEY_ESCAPE:
    return 27;
  case GHOSTTY_KEY_ENTER:
    return 13;
  case GHOSTTY_KEY_TAB:
    return 9;
  case GHOSTTY_KEY_BACKSPACE:
    return 127;
  case GHOSTTY_KEY_CAPS_LOCK:
    return 57358;
  case GHOSTTY_KEY_SCROLL_LOCK:
    return 57359;
  case GHOSTTY_KEY_NUM_LOCK:
    return 57360;
  case GHOSTTY_KEY_PRINT_SCREEN:
    return 57361;
  case GHOSTTY_KEY_PAUSE:
    return 57362;
  case GHOSTTY_KEY_CONTEXT_MENU:
    return 57363;
  case GHOSTTY_KEY_NUMPAD_DECIMAL:
    return 57409;
  case GHOSTTY_KEY_NUMPAD_DIVIDE:
    return 57410;
  case GHOSTTY_KEY_NUMPAD_MULTIPLY:
    return 57411;
  case GHOSTTY_KEY_NUMPAD_SUBTRACT:
    return 57412;
  case GHOSTTY_KEY_NUMPAD_ADD:
    return 57413;
  case GHOSTTY_KEY_NUMPAD_ENTER:
    return 57414;
  case GHOSTTY_KEY_NUMPAD_EQUAL:
    return 57415;
  case GHOSTTY_KEY_SHIFT_LEFT:
    return 57441;
  case GHOSTTY_KEY_CONTROL_LEFT:
    return 57442;
  case GHOSTTY_KEY_ALT_LEFT:
    return 57443;
  case GHOSTTY_KEY_META_LEFT:
    return 57444;
  case GHOSTTY_KEY_SHIFT_RIGHT:
    return 57447;
  case GHOSTTY_KEY_CONTROL_RIGHT:
    return 57448;
  case GHOSTTY_KEY_ALT_RIGHT:
    return 57449;
  case GHOSTTY_KEY_META_RIGHT:
    return 57450;
  default:
    break;
  }
  // Relies on the digit keys being consecutive: keypad 5 gives 57399 + 5 = 57404.
  if (key >= GHOSTTY_KEY_NUMPAD_0 && key <= GHOSTTY_KEY_NUMPAD_9)
    return 57399 + int(key - GHOSTTY_KEY_NUMPAD_0);
  if (key >= GHOSTTY_KEY_F13 && key <= GHOSTTY_KEY_F25)
    return 57376 + int(key - GHOSTTY_KEY_F13);
  return 0;
}

// Pressed alone, these keys send nothing in the legacy form, and nothing in the kitty form unless
// all keys are to be reported.
bool is_modifier_key(uint32_t key) {
  switch (key) {
  case GHOSTTY_KEY_SHIFT_LEFT:
  case GHOSTTY_KEY_SHIFT_RIGHT:
  case GHOSTTY_KEY_CONTROL_LEFT:
  case GHOSTTY_KEY_CONTROL_RIGHT:
  case GHOSTTY_KEY_ALT_LEFT:
  case GHOSTTY_KEY_ALT_RIGHT:
  case GHOSTTY_KEY_META_LEFT:
  case GHOSTTY_KEY_META_RIGHT:
  case GHOSTTY_KEY_CAPS_LOCK:
  case GHOSTTY_KEY_NUM_LOCK:
    return true;
  default:
    return false;
  }
}

// Keypad keys in application keypad mode: SS3 and this letter.
char keypad_letter(uint32_t key) {
  // Digits map to 'p' through 'y', so keypad 5 gives 'u'.
  if (key >= GHOSTTY_KEY_NUMPAD_0 && key <= GHOSTTY_KEY_NUMPAD_9)
    return char('p' + (key - GHOSTTY_KEY_NUMPAD_0));
  switch (key) {
  case GHOSTTY_KEY_NUMPAD_ENTER:
    return 'M';
  case GHOSTTY_KEY_NUMPAD_ADD:
    return 'k';
  case GHOSTTY_KEY_NUMPAD_SUBTRACT:
    return 'm';
  case GHOSTTY_KEY_NUMPAD_MULTIPLY:
    return 'j';
  case GHOSTTY_KEY_NUMPAD_DIVIDE:
    return 'o';
  case GHOSTTY_KEY_NUMPAD_DECIMAL:
    return 'n';
  case GHOSTTY_KEY_NUMPAD_EQUAL:
    return 'X';
  case GHOSTTY_KEY_NUMPAD_SEPARATOR:
  case GHOSTTY_KEY_NUMPAD_COMMA:
    return 'l';
  default:
    // 0 marks a key without a keypad letter; legacy_encode tests the result as a truth value.
    return 0;
  }
}

// The control character that ctrl plus this (unshifted) character sends, or -1.
int control_char(uint32_t c) {
  // Letters give their place in the alphabet in either case, so ctrl+c is 3. Since 0 (NUL) is a
  // real result, for ctrl+space among others, "none" has to be -1.
  if (c >= 'a' && c <= 'z')
    return int(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z')
    return int(c - 'A' + 1);
  switch (c) {
  case ' ':
  case '@':
  case '2':
    return 0;
  case '[':
  case '3':
    return 27;
  case '\\':
  case '4':
    return 28;
  case ']':
  case '5':
    return 29;
  case '^':
  case '6':
    return 30;
  case '_':
  case '-':
  case '7':
  case '/':
    return 31;
  case '8':
  case '?':
    return 127;
  default:
    return -1;
  }
}

// Decodes the leading UTF-8 sequence without validating its continuation bytes. Empty input and a
// sequence cut short both give 0, which callers take as "no character". For C3 A9 the result is 3
// << 6 | 0x29 = 233.
uint32_t first_codepoint(std::string_view s) {
  if (s.empty())
    return 0;
  // Going through uint8_t matters where char is signed: a byte such as 0xC3 would otherwise widen
  // to a huge value and fail the range tests.
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[i])); };
  uint32_t c = b(0);
  if (c < 0x80)
    return c;
  if (c < 0xE0 && s.size() >= 2)
    return (c & 0x1F) << 6 | (b(1) & 0x3F);
  if (c < 0xF0 && s.size() >= 3)
    return (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  if (s.size() >= 4)
    return (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  return 0;
}

// Tries the key in a fixed order: keys with a fixed sequence, then keys known by their character,
// then keys with a protocol number. An empty result means there is nothing to send, which is not
// an error.
std::string kitty_encode(const GhosttyKeyEncoderImpl& enc, const GhosttyKeyEventImpl& ev) {
  std::string_view text(ev.utf8 ? ev.utf8 : "", ev.utf8 ? ev.utf8_len : 0);
  const uint8_t f = enc.kitty_flags;
  const bool release = ev.action == GHOSTTY_KEY_ACTION_RELEASE;
  const bool repeat = ev.action == GHOSTTY_KEY_ACTION_REPEAT;
  if (release && !(f & kReportEvents))
    return "";
  if (is_modifier_key(ev.key) && !(f & kReportAllKeys))
    return "";
  const uint16_t mods = ev.mods;
  const int km = kitty_mods(mods);
  // Modifiers that stop a key from counting as plain typing. Shift is left out because its effect
  // already shows in the text.
  const bool strong = mods & (GHOSTTY_MODS_CTRL | GHOSTTY_MODS_ALT | GHOSTTY_MODS_SUPER);

  // A press carries no mark, a repeat adds :2 and a release :3. The mark hangs on the modifier
  // field, so that field must be written first even when no modifier is held.
  auto event_suffix = [&](std::string& s) {
    if ((f & kReportEvents) && (release || repeat))
      s += ":" + num(release ? 3 : 2);
  };
  // Builds CSI code ; modifiers ; text and the final byte, leaving out trailing fields that are
  // not needed. Releasing `a` with event reporting on gives ESC [ 97 ; 1:3 u.
  auto csi_number = [&](int code, char final, const std::string& extra_code = {},
                        const std::string& text_field = {}) {
    std::string s = "\x1b[" + num(code) + extra_code;
    bool need_mods = km != 0 || ((f & kReportEvents) && (release || repeat));
    // Text is the third field, so the modifier field has to be filled even without modifiers: `a`
    // with its text reported is ESC [ 97 ; 1 ; 97 u.
    if (need_mods || !text_field.empty()) {
      s += ";" + num(km + 1);
      event_suffix(s);
    }
    if (!text_field.empty())
      s += ";" + text_field;
    s += final;
    return s;
  };

  if (auto fn = functional(ev.key)) {
    if (fn->final == '~')
      return csi_number(fn->number, '~');
    std::string s = "\x1b[";
    // Letter forms drop the leading 1 when no modifier field follows, which csi_number cannot do:
    // arrow up is ESC [ A, but ctrl+up is ESC [ 1 ; 5 A.
    bool need_mods = km != 0 || ((f & kReportEvents) && (release || repeat));
    if (need_mods) {
      s += "1;" + num(km + 1);
      event_suffix(s);
    }
    return s + fn->final;
  }

  int code = kitty_code(ev.key);
  bool keypad = ev.key >= GHOSTTY_KEY_NUMPAD_0 && ev.key <= GHOSTTY_KEY_NUMPAD_PAGE_DOWN;
  // Keypad keys that produced text are handled like ordinary characters unless all keys are
  // reported, so keypad 5 with text "5" types 5. Keypad Enter (57414) is excepted and keeps its
  // number.
  if (code == 0 || (keypad && !(f & kReportAllKeys) && !text.empty() && code != 57414)) {
    uint32_t base = ev.unshifted ? ev.unshifted : first_codepoint(text);
    // The key code is that of the unshifted key, so an ASCII capital is lowered: 'A' (65) becomes
    // 97.
    if (base >= 'A' && base <= 'Z')
      base += 32;
    // With neither an unshifted code point nor decodable text there is no code to put into a CSI u
    // sequence.
    if (base == 0)
      return std::string(text);
    // Plain text stays text unless every key is to be reported.
    if (!(f & kReportAllKeys) && !strong && !release) {
      return std::string(text);
    }
    std::string alt;
    // Adds the shifted character after a colon when it differs from the base: ctrl+shift+a with
    // text "A" becomes ESC [ 97:65 ; 6 u.
    if ((f & kReportAlternates) && (mods & GHOSTTY_MODS_SHIFT)) {
      uint32_t shifted = first_codepoint(text);
      if (shifted && shifted != base)
        alt = ":" + num(shifted);
    }
    std::string tf;
    if ((f & kReportAllKeys) && (f & kReportText) && !text.empty() && !release) {
      std::string cps;
      // Lists the text as decimal code points joined by colons, so "é!" gives 233:33. The byte
      // step is derived from the decoded value; a cut-off tail decodes to 0, still advances by one
      // byte and so cannot stall the loop.
      for (size_t i = 0; i < text.size();) {
        uint32_t cp = first_codepoint(text.substr(i));
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // Control characters, and the 0 of a failed decode, are kept out of the text field.
        if (cp >= 0x20)
          cps += (cps.empty() ? "" : ":") + num(cp);
        i += n;
      }
      tf = cps;
    }
    return csi_number(int(base), 'u', alt, tf);
  }
  // Enter, Tab and Backspace keep their legacy bytes when nothing else is asked for.
  if (!(f & kReportAllKeys) && km == 0 && !release && (code == 13 || code == 9 || code == 127)) {
    return code == 13 ? "\r" : code == 9 ? "\t" : "\x7f";
  }
  // Escape comes here even without modifiers, as ESC [ 27 u, because a bare ESC byte looks like
  // the start of a sequence. Ctrl+Enter gives ESC [ 13 ; 5 u.
  return csi_number(code, 'u');
}

// The first matching rule wins: fixed sequences, application keypad, the named control keys,
// modifyOtherKeys, ctrl, alt, and last the plain text. Releases have no form here and give an
// empty string.
std::string legacy_encode(const GhosttyKeyEncoderImpl& enc, const GhosttyKeyEventImpl& ev) {
  if (ev.action == GHOSTTY_KEY_ACTION_RELEASE)
    return "";
  std::string_view text(ev.utf8 ? ev.utf8 : "", ev.utf8 ? ev.utf8_len : 0);
  const uint16_t mods = ev.mods;
  const int m = xterm_mods(mods);
  const bool alt = mods & GHOSTTY_MODS_ALT;
  const bool ctrl = mods & GHOSTTY_MODS_CTRL;
  const bool shift = mods & GHOSTTY_MODS_SHIFT;
  // Empty unless alt is held and the option is on, so later branches can prepend it
  // unconditionally.
  const std::string esc = alt && enc.alt_sends_escape ? "\x1b" : "";

  if (auto fn = functional(ev.key)) {
    // Any modifier forces the CSI form, whatever the cursor-key mode. The 1 of the letter keys
    // fills the first field: ctrl+up is ESC [ 1 ; 5 A, ctrl+Delete is ESC [ 3 ; 5 ~.
    if (m != 0)
      return "\x1b[" + num(fn->number) + ";" + num(m + 1) + fn->final;
    if (fn->final == '~')
      return "\x1b[" + num(fn->number) + "~";
    // Letters from 'P' up are F1 to F4, which use SS3 regardless of mode; arrows, Home and End use
    // it only in cursor-key mode. The '~' keys must have returned by now, since '~' also sorts
    // above 'P'.
    bool ss3 = fn->final >= 'P' ? true : enc.cursor_keys;
    return std::string(ss3 ? "\x1bO" : "\x1b[") + fn->final;
  }
  // Num Lock overrides application mode so that the keypad types digits. This test has to precede
  // the switch, or keypad Enter would be sent as a plain return instead of ESC O M.
  if (char k = keypad_letter(ev.key);
      k && enc.keypad_application && !(mods & GHOSTTY_MODS_NUM_LOCK))
    return std::string("\x1bO") + k;
  switch (ev.key) {
  case GHOSTTY_KEY_ENTER:
  case GHOSTTY_KEY_NUMPAD_ENTER:
    return esc + (enc.lnm ? "\r\n" : "\r");
  case GHOSTTY_KEY_TAB:
    if (shift)
      return "\x1b[Z";
    return esc + "\t";
  case GHOSTTY_KEY_BACKSPACE:
    if (ctrl)
      return esc + "\x08";
    return esc + (enc.backarrow_sends_bs ? "\x08" : "\x7f");
  case GHOSTTY_KEY_ESCAPE:
    return esc + "\x1b";
  default:
    break;
  }
  if (is_modifier_key(ev.key))
    return "";
  uint32_t base = ev.unshifted ? ev.unshifted : first_codepoint(text);
  if (enc.modify_other_keys == 2 && (ctrl || alt) && base) {
    // The text is preferred over the base key because it reflects shift. Ctrl+a without text gives
    // ESC [ 27 ; 5 ; 97 ~.
    uint32_t cp = text.empty() ? base : first_codepoint(text);
    return "\x1b[27;" + num(m + 1) + ";" + num(cp) + "~";
  }
  if (ctrl && base) {
    int c = control_char(base);
    // The counted string constructor keeps the NUL of ctrl+space, which a C string would drop.
    // Keys without a control character fall through to the alt and text rules.
    if (c >= 0)
      return esc + std::string(1, char(c));
  }
  if (alt && enc.alt_sends_escape && base) {
    // Option-composed characters are not sent; the key's own character is, after ESC.
    std::string out = "\x1b";
    // ASCII text is sent as it is. If Option+a composed "å", whose first byte is above 0x7F, the
    // base key is sent instead, giving ESC a.
    if (!text.empty() && uint8_t(text[0]) < 0x80) {
      out += text;
    } else {
      uint32_t cp = base;
      // Replacing the composed text loses the effect of shift, so it is reapplied, for ASCII
      // letters only.
      if (shift && cp >= 'a' && cp <= 'z')
        cp -= 32;
      utf8::append(out, cp);
    }
    return out;
  }
  return std::string(text);
}

} // namespace

// The allocator argument is ignored: the object comes from plain new and must be released with
// ghostty_key_encoder_free. The nothrow form turns a failed allocation into a result code, with
// `*out` set to null.
extern "C" GhosttyResult ghostty_key_encoder_new(const GhosttyAllocator*, GhosttyKeyEncoder* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyKeyEncoderImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_key_encoder_free(GhosttyKeyEncoder e) {
  delete e;
}

// Copies the modes as they are now and keeps no link to the terminal, so it has to be called again
// after the modes change. It overwrites every encoder field, defaults included.
extern "C" void ghostty_key_encoder_setopt_from_terminal(GhosttyKeyEncoder e,
                                                         GhosttyTerminal terminal) {
  if (!e || !terminal)
    return;
  const Terminal& t = *term(terminal);
  e->cursor_keys = t.mode(kModeCursorKeys);
  e->keypad_application = t.mode(kModeKeypadApplication);
  // Either mode is enough to turn the ESC prefix on.
  e->alt_sends_escape = t.mode(kModeMetaSendsEscape) || t.mode(kModeAltSendsEscape);
  e->backarrow_sends_bs = t.mode(kModeBackarrowSendsBs);
  e->lnm = t.mode(kModeLnm);
  e->modify_other_keys = t.modify_other_keys();
  e->kitty_flags = t.kitty_keyboard_flags();
}

extern "C" GhosttyResult ghostty_key_encoder_encode(GhosttyKeyEncoder e, GhosttyKeyEvent ev,
                                                    char* buf, size_t cap, size_t* out_len) {
  if (!e || !ev)
    return GHOSTTY_INVALID_VALUE;
  std::string s;
  // During composition the event succeeds with length 0. The encoder and event are only read here,
  // so a retry after GHOSTTY_OUT_OF_SPACE gives the same bytes.
  if (!ev->composing)
    s = e->kitty_flags ? kitty_encode(*e, *ev) : legacy_encode(*e, *ev);
  return emit(s, buf, cap, out_len);
}

extern "C" GhosttyResult ghostty_key_event_new(const GhosttyAllocator*, GhosttyKeyEvent* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyKeyEventImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_key_event_free(GhosttyKeyEvent e) {
  delete e;
}
extern "C" void ghostty_key_event_set_key(GhosttyKeyEvent e, uint32_t key) {
  // Key numbers out of range are stored as unidentified, so such events are still encoded from
  // their text or unshifted code point.
  if (e)
    e->key = key < GHOSTTY_KEY_COUNT ? key : uint32_t(GHOSTTY_KEY_UNIDENTIFIED);
}
extern "C" void ghostty_key_event_set_action(GhosttyKeyEvent e, uint32_t action) {
  // The value is not checked; the encoders compare it only with release and repeat, so anything
  // else acts as a press.
  if (e)
    e->action = action;
}
extern "C" void ghostty_key_event_set_mods(GhosttyKeyEvent e, uint16_t mods) {
  if (e)
    e->mods = mods;
}
extern "C" void ghostty_key_event_set_consumed_mods(GhosttyKeyEvent e, uint16_t mods) {
  if (e)
    e->consumed = mods;
}
extern "C" void ghostty_key_event_set_unshifted_codepoint(GhosttyKeyEvent e, uint32_t cp) {
  if (e)
    e->unshifted = cp;
}
extern "C" void ghostty_key_event_set_composing(GhosttyKeyEvent e, bool composing) {
  if (e)
    e->composing = composing;
}
extern "C" void ghostty_key_event_set_utf8(GhosttyKeyEvent e, const char* utf8, size_t len) {
  if (!e)
    return;
  e->utf8 = utf8;
  // A null pointer clears the text, and the length is forced to 0 to match.
  e->utf8_len = utf8 ? len : 0;
}

// ---- Mouse ------------------------------------------------------------------------------------

struct GhosttyMouseEventImpl {
  uint32_t action = GHOSTTY_MOUSE_PRESS;
  uint32_t button = GHOSTTY_MOUSE_BUTTON_NONE;
  uint16_t mods = 0;
  GhosttyMousePosition position{0, 0};
};

// Besides its settings this holds state from one event to the next, so events must be encoded in
// the order they happen.
struct GhosttyMouseEncoderImpl {
  uint32_t tracking = GHOSTTY_MOUSE_TRACKING_NONE;
  uint32_t format = GHOSTTY_MOUSE_FORMAT_X10;
  GhosttyMouseEncoderSize size{sizeof(GhosttyMouseEncoderSize), 0, 0, 1, 1, 0, 0, 0, 0};
  uint32_t held = 0; // button held down, for motion reports
  // Position of the last motion that passed the tracking filter, in cells or, for the pixel
  // format, in pixels. A press or release that passes the filter clears it.
  std::optional<std::pair<int, int>> last_motion;
};

namespace {

int button_code(uint32_t b) {
  switch (b) {
  case GHOSTTY_MOUSE_BUTTON_LEFT:
    return 0;
  case GHOSTTY_MOUSE_BUTTON_MIDDLE:
    return 1;
  case GHOSTTY_MOUSE_BUTTON_RIGHT:
    return 2;
  case GHOSTTY_MOUSE_BUTTON_FOUR:
    return 64;
  case GHOSTTY_MOUSE_BUTTON_FIVE:
    return 65;
  case GHOSTTY_MOUSE_BUTTON_SIX:
    return 66;
  case GHOSTTY_MOUSE_BUTTON_SEVEN:
    return 67;
  case GHOSTTY_MOUSE_BUTTON_EIGHT:
  case GHOSTTY_MOUSE_BUTTON_NINE:
  case GHOSTTY_MOUSE_BUTTON_TEN:
  case GHOSTTY_MOUSE_BUTTON_ELEVEN:
    // Extra buttons count up from 128, so button nine is 129; this needs the four constants to be
    // consecutive.
    return 128 + int(b - GHOSTTY_MOUSE_BUTTON_EIGHT);
  default:
    // 3 is the protocol's "no button" code.
    return 3;
  }
}

bool is_wheel(uint32_t b) {
  return b >= GHOSTTY_MOUSE_BUTTON_FOUR && b <= GHOSTTY_MOUSE_BUTTON_SEVEN;
}

// Updates the held button and last position in `enc` as well as building the report. An empty
// string means that the current mode does not report this event.
std::string mouse_encode(GhosttyMouseEncoderImpl& enc, const GhosttyMouseEventImpl& ev) {
  if (enc.tracking == GHOSTTY_MOUSE_TRACKING_NONE)
    return "";
  const auto& sz = enc.size;
  // A cell size of 0 is read as 1 to keep the divisions below valid.
  uint32_t cw = sz.cell_width ? sz.cell_width : 1, ch = sz.cell_height ? sz.cell_height : 1;
  // Points inside the left or top padding are clamped to 0 and count as the first column or row.
  double px = std::max(0.0, double(ev.position.x) - sz.padding_left);
  double py = std::max(0.0, double(ev.position.y) - sz.padding_top);
  // At least one column and row, since `cols - 1` is unsigned and would wrap at 0. With an 800
  // pixel screen, 10 pixel cells and no padding, x = 805 is limited to column 79.
  uint32_t cols = std::max<uint32_t>(1, sz.screen_width / cw);
  uint32_t rows = std::max<uint32_t>(1, sz.screen_height / ch);
  int col = int(std::min<double>(px / cw, cols - 1));
  int row = int(std::min<double>(py / ch, rows - 1));
  // A screen size of 0 means unknown: the limit above would pin every position to cell 0, so it is
  // undone.
  if (sz.screen_width == 0)
    col = int(px / cw);
  if (sz.screen_height == 0)
    row = int(py / ch);

  bool press = ev.action == GHOSTTY_MOUSE_PRESS;
  bool release = ev.action == GHOSTTY_MOUSE_RELEASE;
  bool motion = ev.action == GHOSTTY_MOUSE_MOTION;
  // Done before the mode filter so the held button stays right even for events that are not
  // reported. Wheel steps are not buttons that stay down and must not replace a held one during a
  // drag.
  if (press && !is_wheel(ev.button))
    enc.held = ev.button;
  // Releasing some other button leaves the held one in place: after pressing left and then right,
  // releasing left keeps right.
  if (release && ev.button == enc.held)
    enc.held = GHOSTTY_MOUSE_BUTTON_NONE;

  // X10 reports presses only, normal mode adds releases, and button mode adds motion while a
  // button is held; the remaining mode lets everything through.
  switch (enc.tracking) {
  case GHOSTTY_MOUSE_TRACKING_X10:
    if (!press)
      return "";
    break;
  case GHOSTTY_MOUSE_TRACKING_NORMAL:
    if (motion)
      return "";
    break;
  case GHOSTTY_MOUSE_TRACKING_BUTTON:
    if (motion && enc.held == GHOSTTY_MOUSE_BUTTON_NONE)
      return "";
    break;
  default:
    break;
  }
  bool pixels = enc.format == GHOSTTY_MOUSE_FORMAT_SGR_PIXELS;
  if (motion) {
    std::pair<int, int> at = pixels ? std::pair{int(px), int(py)} : std::pair{col, row};
    // Motion within the same cell (or pixel) is reported once. Because clicks reset the position,
    // the first motion after one is reported even if the pointer has not left the cell.
    if (enc.last_motion == at)
      return "";
    enc.last_motion = at;
  } else {
    enc.last_motion.reset();
  }
  if (release && is_wheel(ev.button))
    return "";

  int cb;
  // Motion adds 32 to the button code: a left drag is 32, movement with nothing held is 3 + 32 =
  // 35.
  if (motion)
    cb = (enc.held != GHOSTTY_MOUSE_BUTTON_NONE ? button_code(enc.held) : 3) + 32;
  else
    cb = button_code(ev.button);
  bool sgr = enc.format == GHOSTTY_MOUSE_FORMAT_SGR || pixels;
  // The older formats cannot say which button was released and use 3 for all; SGR keeps the button
  // and marks the release with a final 'm'.
  if (release && !sgr)
    cb = 3;
  // X10 reports carry no modifiers.
  if (enc.tracking != GHOSTTY_MOUSE_TRACKING_X10) {
    if (ev.mods & GHOSTTY_MODS_SHIFT)
      cb += 4;
    if (ev.mods & GHOSTTY_MODS_ALT)
      cb += 8;
    if (ev.mods & GHOSTTY_MODS_CTRL)
      cb += 16;
  }
  // Reported positions start at 1.
  int x = pixels ? int(px) + 1 : col + 1;
  int y = pixels ? int(py) + 1 : row + 1;
  switch (enc.format) {
  case GHOSTTY_MOUSE_FORMAT_SGR:
  case GHOSTTY_MOUSE_FORMAT_SGR_PIXELS:
    // Ctrl and a left press in zero-based column 4, row 2 give ESC [ < 16 ; 5 ; 3 M.
    return "\x1b[<" + num(cb) + ";" + num(x) + ";" + num(y) + (release ? "m" : "M");
  case GHOSTTY_MOUSE_FORMAT_URXVT:
    return "\x1b[" + num(cb + 32) + ";" + num(x) + ";" + num(y) + "M";
  case GHOSTTY_MOUSE_FORMAT_UTF8: {
    // 2015 + 32 = 2047, the largest code point that UTF-8 stores in two bytes.
    if (x > 2015 || y > 2015)
      return "";
    std::string s = "\x1b[M";
    utf8::append(s, uint32_t(cb + 32));
    utf8::append(s, uint32_t(x + 32));
    utf8::append(s, uint32_t(y + 32));
    return s;
  }
  default:
    // The byte form cannot express positions past 223.
    if (x > 223 || y > 223)
      return "";
    // `cb` fits a byte as well: its maximum is 131 + 32 + 28 = 191, or 223 with the offset.
    return std::string("\x1b[M") + char(cb + 32) + char(x + 32) + char(y + 32);
  }
}

} // namespace

extern "C" GhosttyResult ghostty_mouse_encoder_new(const GhosttyAllocator*,
                                                   GhosttyMouseEncoder* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyMouseEncoderImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_mouse_encoder_free(GhosttyMouseEncoder e) {
  delete e;
}

extern "C" void ghostty_mouse_encoder_setopt(GhosttyMouseEncoder e, uint32_t option,
                                             const void* value) {
  if (!e || !value)
    return;
  switch (option) {
  case GHOSTTY_MOUSE_ENCODER_OPT_TRACKING:
    // `value` must point to a uint32_t here and for the format; larger numbers are stored as 4.
    e->tracking = std::min<uint32_t>(*static_cast<const uint32_t*>(value), 4);
    break;
  case GHOSTTY_MOUSE_ENCODER_OPT_FORMAT:
    e->format = std::min<uint32_t>(*static_cast<const uint32_t*>(value), 4);
    break;
  case GHOSTTY_MOUSE_ENCODER_OPT_SIZE: {
    auto* s = static_cast<const GhosttyMouseEncoderSize*>(value);
    // A record that announces less than the full size is ignored and the previous size stays in
    // force.
    if (s->size >= sizeof(GhosttyMouseEncoderSize))
      e->size = *s;
    break;
  }
  default:
    break;
  }
}

extern "C" void ghostty_mouse_encoder_setopt_from_terminal(GhosttyMouseEncoder e,
                                                           GhosttyTerminal terminal) {
  if (!e || !terminal)
    return;
  const Terminal& t = *term(terminal);
  // Several modes can be set at once, so the one that reports most wins. The size, held button and
  // last position are left alone.
  e->tracking = t.mode(kModeMouseAny)      ? GHOSTTY_MOUSE_TRACKING_ANY
                : t.mode(kModeMouseButton) ? GHOSTTY_MOUSE_TRACKING_BUTTON
                : t.mode(kModeMouseNormal) ? GHOSTTY_MOUSE_TRACKING_NORMAL
                : t.mode(kModeMouseX10)    ? GHOSTTY_MOUSE_TRACKING_X10
                                           : GHOSTTY_MOUSE_TRACKING_NONE;
  e->format = t.mode(kModeMouseSgrPixels) ? GHOSTTY_MOUSE_FORMAT_SGR_PIXELS
              : t.mode(kModeMouseSgr)     ? GHOSTTY_MOUSE_FORMAT_SGR
              : t.mode(kModeMouseUrxvt)   ? GHOSTTY_MOUSE_FORMAT_URXVT
              : t.mode(kModeMouseUtf8)    ? GHOSTTY_MOUSE_FORMAT_UTF8
                                          : GHOSTTY_MOUSE_FORMAT_X10;
}

extern "C" GhosttyResult ghostty_mouse_encoder_encode(GhosttyMouseEncoder e, GhosttyMouseEvent ev,
                                                      char* buf, size_t cap, size_t* out_len) {
  if (!e || !ev)
    return GHOSTTY_INVALID_VALUE;
  // Encoding updates the held button; a retry with a larger buffer must see the same state.
  GhosttyMouseEncoderImpl before = *e;
  std::string s = mouse_encode(*e, *ev);
  GhosttyResult r = emit(s, buf, cap, out_len);
  // Without this a motion event would match its own saved position on the retry and encode to
  // nothing. A report that is empty succeeds and keeps the new state.
  if (r == GHOSTTY_OUT_OF_SPACE)
    *e = before;
  return r;
}

extern "C" GhosttyResult ghostty_mouse_event_new(const GhosttyAllocator*, GhosttyMouseEvent* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyMouseEventImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void ghostty_mouse_event_free(GhosttyMouseEvent e) {
  delete e;
}
extern "C" void ghostty_mouse_event_set_action(GhosttyMouseEvent e, uint32_t action) {
  if (e)
    e->action = action;
}
extern "C" void ghostty_mouse_event_set_button(GhosttyMouseEvent e, uint32_t button) {
  if (e)
    e->button = button;
}
extern "C" void ghostty_mouse_event_set_mods(GhosttyMouseEvent e, uint16_t mods) {
  if (e)
    e->mods = mods;
}
extern "C" void ghostty_mouse_event_set_position(GhosttyMouseEvent e,
                                                 GhosttyMousePosition position) {
  if (e)
    e->position = position;
}

// ---- Focus, paste, size reports -----------------------------------------------------------------

extern "C" GhosttyResult ghostty_focus_encode(uint32_t event, char* buf, size_t cap,
                                              size_t* out_len) {
  if (event > GHOSTTY_FOCUS_LOST)
    return GHOSTTY_INVALID_VALUE;
  return emit(event == GHOSTTY_FOCUS_GAINED ? "\x1b[I" : "\x1b[O", buf, cap, out_len);
}

extern "C" GhosttyResult ghostty_paste_encode(char* data, size_t len, bool bracketed, char* buf,
                                              size_t cap, size_t* out_len) {
  // Null data is accepted with length 0; a bracketed empty paste still sends both markers.
  if (!data && len)
    return GHOSTTY_INVALID_VALUE;
  std::string out;
  std::string_view in(data ? data : "", len);
  if (bracketed) {
    // An ESC inside the paste could end the bracket early and run as a command.
    out = "\x1b[200~";
    for (char c : in)
      if (c != '\x1b')
        out += c;
    out += "\x1b[201~";
  } else {
    // Without brackets a newline is typed as Enter.
    for (size_t i = 0; i < in.size(); ++i) {
      // The CR of a CR LF pair is skipped and its LF then becomes the CR, so "a\r\nb" sends one
      // Enter, not two. A lone CR passes unchanged.
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
        continue;
      out += in[i] == '\n' ? '\r' : in[i];
    }
  }
  return emit(out, buf, cap, out_len);
}

extern "C" GhosttyResult ghostty_size_report_encode(uint32_t style, GhosttySizeReportSize size,
                                                    char* buf, size_t cap, size_t* out_len) {
  std::string s;
  long rows = size.rows, cols = size.columns;
  // Heights come before widths in each report. With 24 rows, 80 columns and cells 8 wide and 16
  // high, mode 2048 gives ESC [ 48 ; 24 ; 80 ; 384 ; 640 t.
  switch (style) {
  case GHOSTTY_SIZE_REPORT_MODE_2048:
    s = "\x1b[48;" + num(rows) + ";" + num(cols) + ";" + num(rows * size.cell_height) + ";" +
        num(cols * size.cell_width) + "t";
    break;
  case GHOSTTY_SIZE_REPORT_CSI_14_T:
    s = "\x1b[4;" + num(rows * size.cell_height) + ";" + num(cols * size.cell_width) + "t";
    break;
  case GHOSTTY_SIZE_REPORT_CSI_16_T:
    s = "\x1b[6;" + num(size.cell_height) + ";" + num(size.cell_width) + "t";
    break;
  case GHOSTTY_SIZE_REPORT_CSI_18_T:
    s = "\x1b[8;" + num(rows) + ";" + num(cols) + "t";
    break;
  default:
    // Returns before emit, so `out_len` is not written for an unknown style.
    return GHOSTTY_INVALID_VALUE;
  }
  return emit(s, buf, cap, out_len);
}
