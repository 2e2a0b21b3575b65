// The escape-sequence parser: a VT500-style state machine that turns a byte stream into
// actions for a Performer.
//
// Printable text reaches the performer in runs (ASCII bytes as they are, everything else as
// decoded code points), never one character at a time; control functions arrive as single
// actions once complete. The parser keeps its state between feed() calls, so a sequence or a
// UTF-8 character split across writes gives the same actions as an unsplit one.
//
//   vtcore::Parser parser;
//   parser.feed(bytes, performer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vtcore {

// Numeric parameters of a CSI or DCS sequence. A parameter after ':' is a sub-parameter of the
// one before it (SGR 38:2::r:g:b); `sub` marks those.
struct Params {
  static constexpr int kMax = 32;
  uint16_t value[kMax] = {};
  uint32_t sub = 0; // bit i: value[i] followed a ':'
  int count = 0;

  uint16_t get(int i, uint16_t fallback = 0) const {
    return i < count && value[i] != 0 ? value[i] : fallback;
  }
  bool is_sub(int i) const { return i < count && (sub >> i) & 1; }
};

// The bytes that select a function besides its final byte: the private marker of a CSI/DCS
// ('?', '>', '<', '=') and up to two intermediates (0x20-0x2F).
struct Intermediates {
  uint8_t marker = 0;
  uint8_t bytes[2] = {};
  uint8_t count = 0;

  // The intermediates as one number for switch statements: 0, 'x' or ('x' << 8 | 'y').
  uint16_t key() const {
    return count == 0 ? 0 : count == 1 ? bytes[0] : uint16_t(bytes[0] << 8 | bytes[1]);
  }
};

class Performer {
public:
  virtual ~Performer() = default;
  virtual void print_ascii(const uint8_t* text, size_t len) = 0;
  virtual void print(const uint32_t* codepoints, size_t len) = 0;
  // C0 controls and the C1 controls that are not sequence introducers.
  virtual void execute(uint32_t control) = 0;
  virtual void esc_dispatch(const Intermediates& in, uint8_t final) = 0;
  virtual void csi_dispatch(const Params& params, const Intermediates& in, uint8_t final) = 0;
  // `bel` tells a BEL-terminated string from an ST-terminated one (replies mirror it).
  virtual void osc_dispatch(std::string_view data, bool bel) = 0;
  virtual void dcs_dispatch(const Params& params, const Intermediates& in, uint8_t final,
                            std::string_view data) = 0;
  virtual void apc_dispatch(std::string_view data) = 0;
};

class Parser {
public:
  static constexpr size_t kDefaultOscLimit = 64 * 1024;
  static constexpr size_t kDefaultDcsLimit = 64 * 1024;
  static constexpr size_t kDefaultApcLimit = 64 * 1024 * 1024;

  void feed(std::span<const uint8_t> bytes, Performer& performer);
  void reset();

  // A string longer than its limit is dropped whole: nothing of it is dispatched or printed.
  void set_apc_limit(size_t bytes) { apc_limit_ = bytes; }
  size_t apc_limit() const { return apc_limit_; }

  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmString,
    ApcString,
  };
  State state() const { return state_; }

private:
  const uint8_t* ground(const uint8_t* p, const uint8_t* end, Performer& out);
  const uint8_t* csi(const uint8_t* p, const uint8_t* end, Performer& out);
  const uint8_t* decode_utf8(const uint8_t* p, const uint8_t* end, Performer& out);
  void byte(uint8_t b, Performer& out);
  void c1(uint32_t cp, Performer& out);
  void clear_sequence();
  void param_byte(uint8_t b);
  void collect(uint8_t b);
  void append_string(const uint8_t* p, size_t n);
  void end_string(Performer& out, bool bel);
  void enter_string(State s);

  State state_ = State::Ground;
  Params params_;
  Intermediates inter_;
  bool param_started_ = false;
  uint32_t param_acc_ = 0;
  bool overflow_ = false; // too many parameters/intermediates, or a string over its limit
  std::string str_;
  size_t apc_limit_ = kDefaultApcLimit;
  uint8_t dcs_final_ = 0;
  // A UTF-8 sequence in progress in the ground state.
  uint32_t utf8_cp_ = 0;
  uint8_t utf8_need_ = 0;
  uint8_t utf8_seen_ = 0;
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF; // allowed range of the next continuation byte
};

} // namespace vtcore
