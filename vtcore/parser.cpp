#include "vtcore/parser.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vtcore {
namespace {

using State = Parser::State;

// What a byte does in a state other than the ground state.
enum class Action : uint8_t {
  Ignore,
  Execute,
  Collect,
  Marker,
  Param,
  EscDispatch,
  CsiDispatch,
  Hook,
  Put,
  EndString, // ESC inside a string: dispatch it, then start an escape sequence
  OscBel,
  ToGround, // a non-ASCII byte cuts a sequence short and is read again as text
};

struct Transition {
  Action action;
  State next;
};

constexpr int kStates = int(State::ApcString) + 1;
using Table = std::array<std::array<Transition, 256>, kStates>;

constexpr Table build_table() {
  Table t{};
  auto range = [&](State s, int lo, int hi, Action a, State next) {
    for (int b = lo; b <= hi; ++b)
      t[int(s)][b] = {a, next};
  };
  auto c0 = [&](State s, Action a) {
    range(s, 0x00, 0x17, a, s);
    range(s, 0x19, 0x19, a, s);
    range(s, 0x1C, 0x1F, a, s);
  };
  for (int s = 0; s < kStates; ++s) {
    State st = State(s);
    range(st, 0x00, 0xFF, Action::Ignore, st);
    if (st == State::OscString || st == State::DcsPassthrough || st == State::ApcString) {
      range(st, 0x80, 0xFF, Action::Put, st);
    } else if (st != State::SosPmString && st != State::DcsIgnore) {
      range(st, 0x80, 0xFF, Action::ToGround, State::Ground);
    }
  }

  c0(State::Escape, Action::Execute);
  range(State::Escape, 0x20, 0x2F, Action::Collect, State::EscapeIntermediate);
  range(State::Escape, 0x30, 0x7E, Action::EscDispatch, State::Ground);
  t[int(State::Escape)]['P'] = {Action::Ignore, State::DcsEntry};
  t[int(State::Escape)]['X'] = {Action::Ignore, State::SosPmString};
  t[int(State::Escape)]['^'] = {Action::Ignore, State::SosPmString};
  t[int(State::Escape)]['_'] = {Action::Ignore, State::ApcString};
  t[int(State::Escape)]['['] = {Action::Ignore, State::CsiEntry};
  t[int(State::Escape)][']'] = {Action::Ignore, State::OscString};

  c0(State::EscapeIntermediate, Action::Execute);
  range(State::EscapeIntermediate, 0x20, 0x2F, Action::Collect, State::EscapeIntermediate);
  range(State::EscapeIntermediate, 0x30, 0x7E, Action::EscDispatch, State::Ground);

  c0(State::CsiEntry, Action::Execute);
  range(State::CsiEntry, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiEntry, 0x30, 0x3B, Action::Param, State::CsiParam);
  range(State::CsiEntry, 0x3C, 0x3F, Action::Marker, State::CsiParam);
  range(State::CsiEntry, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  c0(State::CsiParam, Action::Execute);
  range(State::CsiParam, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiParam, 0x30, 0x3B, Action::Param, State::CsiParam);
  range(State::CsiParam, 0x3C, 0x3F, Action::Ignore, State::CsiIgnore);
  range(State::CsiParam, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  c0(State::CsiIntermediate, Action::Execute);
  range(State::CsiIntermediate, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiIntermediate, 0x30, 0x3F, Action::Ignore, State::CsiIgnore);
  range(State::CsiIntermediate, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  c0(State::CsiIgnore, Action::Execute);
  range(State::CsiIgnore, 0x40, 0x7E, Action::Ignore, State::Ground);

  range(State::DcsEntry, 0x20, 0x2F, Action::Collect, State::DcsIntermediate);
  range(State::DcsEntry, 0x30, 0x3B, Action::Param, State::DcsParam);
  range(State::DcsEntry, 0x3C, 0x3F, Action::Marker, State::DcsParam);
  range(State::DcsEntry, 0x40, 0x7E, Action::Hook, State::DcsPassthrough);

  range(State::DcsParam, 0x20, 0x2F, Action::Collect, State::DcsIntermediate);
  range(State::DcsParam, 0x30, 0x3B, Action::Param, State::DcsParam);
  range(State::DcsParam, 0x3C, 0x3F, Action::Ignore, State::DcsIgnore);
  range(State::DcsParam, 0x40, 0x7E, Action::Hook, State::DcsPassthrough);

  range(State::DcsIntermediate, 0x20, 0x2F, Action::Collect, State::DcsIntermediate);
  range(State::DcsIntermediate, 0x30, 0x3F, Action::Ignore, State::DcsIgnore);
  range(State::DcsIntermediate, 0x40, 0x7E, Action::Hook, State::DcsPassthrough);

  range(State::DcsPassthrough, 0x20, 0x7E, Action::Put, State::DcsPassthrough);
  range(State::OscString, 0x20, 0x7F, Action::Put, State::OscString);
  t[int(State::OscString)][0x07] = {Action::OscBel, State::Ground};
  range(State::ApcString, 0x20, 0x7E, Action::Put, State::ApcString);

  // Anywhere: CAN and SUB abort, ESC starts over (ending a string first).
  for (int s = 0; s < kStates; ++s) {
    State st = State(s);
    bool string = st == State::OscString || st == State::DcsPassthrough || st == State::ApcString ||
                  st == State::SosPmString || st == State::DcsIgnore;
    t[s][0x18] = {string ? Action::Ignore : Action::Execute, State::Ground};
    t[s][0x1A] = {string ? Action::Ignore : Action::Execute, State::Ground};
    t[s][0x1B] = {string ? Action::EndString : Action::Ignore, State::Escape};
  }
  return t;
}

constexpr Table kTable = build_table();

bool is_string_state(State s) {
  return s == State::OscString || s == State::DcsPassthrough || s == State::ApcString ||
         s == State::SosPmString || s == State::DcsIgnore;
}

// True when any of the 8 bytes is outside the printable ASCII range 0x20-0x7E.
inline bool has_non_printable(uint64_t w) {
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  uint64_t below = (w - k01 * 0x20) & ~w & k80;
  uint64_t del = w ^ (k01 * 0x7F);
  uint64_t is_del = (del - k01) & ~del & k80;
  return ((w & k80) | below | is_del) != 0;
}

inline bool printable(uint8_t b) {
  return uint8_t(b - 0x20) < 0x5F;
}

} // namespace

void Parser::reset() {
  state_ = State::Ground;
  clear_sequence();
  str_.clear();
  utf8_need_ = 0;
}

void Parser::clear_sequence() {
  // Values past `count` are never read, so only the counters are reset.
  params_.count = 0;
  params_.sub = 0;
  inter_ = Intermediates{};
  param_started_ = false;
  param_acc_ = 0;
  overflow_ = false;
}

void Parser::feed(std::span<const uint8_t> bytes, Performer& out) {
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground) {
      p = ground(p, end, out);
      continue;
    }
    if (is_string_state(state_)) {
      // Bulk-copy the body of a string up to the next control byte.
      const uint8_t* q = p;
      while (q < end && *q >= 0x20)
        ++q;
      if (q > p) {
        append_string(p, size_t(q - p));
        p = q;
        continue;
      }
    }
    if (state_ == State::CsiEntry || state_ == State::CsiParam) {
      p = csi(p, end, out);
      continue;
    }
    byte(*p++, out);
  }
}

// The common CSI shape (marker, digits, separators, final byte) without the table; anything
// else goes through the table one byte at a time.
const uint8_t* Parser::csi(const uint8_t* p, const uint8_t* end, Performer& out) {
  if (state_ == State::CsiEntry && *p >= 0x3C && *p <= 0x3F) {
    inter_.marker = *p++;
    state_ = State::CsiParam;
  }
  while (p < end) {
    uint8_t b = *p;
    if (b >= '0' && b <= '9') {
      uint32_t acc = param_acc_;
      do {
        acc = std::min<uint32_t>(acc * 10 + (b - '0'), 0xFFFF);
        b = ++p < end ? *p : 0;
      } while (b >= '0' && b <= '9');
      param_acc_ = acc;
      param_started_ = true;
      state_ = State::CsiParam;
      continue;
    } else if (b == ';' || b == ':') {
      param_byte(b);
    } else if (b >= 0x40 && b <= 0x7E) {
      if (param_started_ || params_.count > 0)
        param_byte(';');
      state_ = State::Ground;
      if (!overflow_)
        out.csi_dispatch(params_, inter_, b);
      return p + 1;
    } else {
      break;
    }
    state_ = State::CsiParam;
    ++p;
  }
  if (p < end)
    byte(*p++, out);
  return p;
}

const uint8_t* Parser::ground(const uint8_t* p, const uint8_t* end, Performer& out) {
  if (utf8_need_ != 0 || *p >= 0x80)
    return decode_utf8(p, end, out);
  const uint8_t* q = p;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    if (has_non_printable(w))
      break;
    q += 8;
  }
  while (q < end && printable(*q))
    ++q;
  if (q > p) {
    out.print_ascii(p, size_t(q - p));
    return q;
  }
  uint8_t b = *p++;
  if (b == 0x1B) {
    clear_sequence();
    if (p < end && *p == '[') {
      state_ = State::CsiEntry;
      return p + 1 < end ? csi(p + 1, end, out) : p + 1;
    }
    state_ = State::Escape;
  } else if (b != 0x7F) {
    out.execute(b);
  }
  return p;
}

const uint8_t* Parser::decode_utf8(const uint8_t* p, const uint8_t* end, Performer& out) {
  constexpr size_t kBuf = 512;
  uint32_t buf[kBuf];
  size_t n = 0;
  auto flush = [&] {
    if (n)
      out.print(buf, n);
    n = 0;
  };
  while (p < end) {
    uint8_t b = *p;
    if (utf8_need_ != 0) {
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        utf8_cp_ = utf8_cp_ << 6 | (b & 0x3F);
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
        ++p;
        if (++utf8_seen_ < utf8_need_)
          continue;
        utf8_need_ = 0;
        if (utf8_cp_ >= 0x80 && utf8_cp_ < 0xA0) {
          flush();
          c1(utf8_cp_, out);
          return p;
        }
        buf[n++] = utf8_cp_;
      } else {
        // A broken sequence stands for one replacement character; the byte starts anew.
        utf8_need_ = 0;
        buf[n++] = 0xFFFD;
      }
    } else if (b < 0x80) {
      if (!printable(b))
        break;
      buf[n++] = b;
      ++p;
    } else {
      // Whole, well-formed sequences decode in one step; the rest byte by byte below.
      if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
        uint32_t cp = uint32_t(b & 0x1F) << 6 | (p[1] & 0x3F);
        if (cp < 0xA0) {
          flush();
          p += 2;
          c1(cp, out);
          return p;
        }
        buf[n++] = cp;
        p += 2;
        if (n >= kBuf - 1)
          flush();
        continue;
      }
      if (b >= 0xE0 && b <= 0xEF && end - p >= 3 && (p[2] & 0xC0) == 0x80) {
        uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (p[1] >= lo && p[1] <= hi) {
          buf[n++] = uint32_t(b & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
          p += 3;
          if (n >= kBuf - 1)
            flush();
          continue;
        }
      }
      if (b >= 0xF0 && b <= 0xF4 && end - p >= 4 && (p[2] & 0xC0) == 0x80 &&
          (p[3] & 0xC0) == 0x80) {
        uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (p[1] >= lo && p[1] <= hi) {
          buf[n++] = uint32_t(b & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 |
                     uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
          p += 4;
          if (n >= kBuf - 1)
            flush();
          continue;
        }
      }
      ++p;
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_need_ = 1, utf8_cp_ = b & 0x1F;
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
      } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_need_ = 2, utf8_cp_ = b & 0x0F;
        utf8_lo_ = b == 0xE0 ? 0xA0 : 0x80;
        utf8_hi_ = b == 0xED ? 0x9F : 0xBF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_need_ = 3, utf8_cp_ = b & 0x07;
        utf8_lo_ = b == 0xF0 ? 0x90 : 0x80;
        utf8_hi_ = b == 0xF4 ? 0x8F : 0xBF;
      } else {
        buf[n++] = 0xFFFD;
      }
      utf8_seen_ = 0;
    }
    if (n >= kBuf - 1)
      flush();
  }
  if (utf8_need_ != 0 && p < end) {
    // A control byte cut the sequence short.
    utf8_need_ = 0;
    buf[n++] = 0xFFFD;
  }
  flush();
  return p;
}

void Parser::c1(uint32_t cp, Performer& out) {
  clear_sequence();
  switch (cp) {
  case 0x90:
    state_ = State::DcsEntry;
    break;
  case 0x9B:
    state_ = State::CsiEntry;
    break;
  case 0x9D:
    enter_string(State::OscString);
    break;
  case 0x98:
  case 0x9E:
    state_ = State::SosPmString;
    break;
  case 0x9F:
    enter_string(State::ApcString);
    break;
  case 0x9C:
    break;
  default:
    out.execute(cp);
  }
}

void Parser::enter_string(State s) {
  state_ = s;
  str_.clear();
  overflow_ = false;
}

void Parser::append_string(const uint8_t* p, size_t n) {
  if (state_ == State::SosPmString || state_ == State::DcsIgnore)
    return;
  size_t limit = state_ == State::OscString        ? kDefaultOscLimit
                 : state_ == State::DcsPassthrough ? kDefaultDcsLimit
                                                   : apc_limit_;
  if (overflow_ || str_.size() + n > limit) {
    overflow_ = true;
    str_.clear();
    return;
  }
  str_.append(reinterpret_cast<const char*>(p), n);
}

void Parser::param_byte(uint8_t b) {
  if (b >= '0' && b <= '9') {
    param_started_ = true;
    param_acc_ = param_acc_ * 10 + (b - '0');
    if (param_acc_ > 0xFFFF)
      param_acc_ = 0xFFFF;
    return;
  }
  // ';' or ':' ends a parameter.
  if (params_.count >= Params::kMax) {
    overflow_ = true;
    return;
  }
  params_.value[params_.count++] = uint16_t(param_acc_);
  if (b == ':' && params_.count < Params::kMax)
    params_.sub |= 1u << params_.count;
  param_acc_ = 0;
  param_started_ = false;
}

void Parser::collect(uint8_t b) {
  if (inter_.count >= 2) {
    overflow_ = true;
    return;
  }
  inter_.bytes[inter_.count++] = b;
}

void Parser::end_string(Performer& out, bool bel) {
  State s = state_;
  if (!overflow_) {
    if (s == State::OscString)
      out.osc_dispatch(str_, bel);
    else if (s == State::DcsPassthrough)
      out.dcs_dispatch(params_, inter_, dcs_final_, str_);
    else if (s == State::ApcString)
      out.apc_dispatch(str_);
  }
  str_.clear();
  if (str_.capacity() > 1 << 20)
    str_.shrink_to_fit();
  overflow_ = false;
}

void Parser::byte(uint8_t b, Performer& out) {
  Transition tr = kTable[int(state_)][b];
  State from = state_;
  switch (tr.action) {
  case Action::Ignore:
    break;
  case Action::Execute:
    out.execute(b);
    break;
  case Action::Collect:
    collect(b);
    break;
  case Action::Marker:
    inter_.marker = b;
    break;
  case Action::Param:
    param_byte(b);
    break;
  case Action::EscDispatch:
    if (!overflow_)
      out.esc_dispatch(inter_, b);
    break;
  case Action::CsiDispatch:
    if (param_started_ || params_.count > 0)
      param_byte(';');
    if (!overflow_)
      out.csi_dispatch(params_, inter_, b);
    break;
  case Action::Hook:
    if (param_started_ || params_.count > 0)
      param_byte(';');
    dcs_final_ = b;
    str_.clear();
    break;
  case Action::Put:
    append_string(&b, 1);
    break;
  case Action::EndString:
    end_string(out, false);
    break;
  case Action::OscBel:
    end_string(out, true);
    break;
  case Action::ToGround:
    state_ = State::Ground;
    clear_sequence();
    decode_utf8(&b, &b + 1, out);
    return;
  }
  state_ = tr.next;
  if (state_ != from) {
    if (state_ == State::Escape || state_ == State::CsiEntry || state_ == State::DcsEntry)
      clear_sequence();
    if (state_ == State::OscString || state_ == State::ApcString)
      enter_string(state_);
  }
}

} // namespace vtcore
