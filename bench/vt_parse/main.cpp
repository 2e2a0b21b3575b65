// Feeds files to the terminal engine in chunks and prints its throughput next to libvterm's on
// the same bytes, or (--dump) the final viewport. Also writes the standard inputs
// (--generate) and measures memory under a long stream (--memory).
//
//   vt_parse --generate ascii 64 ascii.txt   # 64 MiB of plain lines
//   vt_parse ascii.txt sgr.txt utf8.txt      # MB/s per file, ours and libvterm's
//   vt_parse --dump capture.out              # viewport rows, then "cursor ROW COL"
//   vt_parse --memory 1024                   # RSS while 1 GiB of output is fed
#include "vtcore/capi/vt.h"
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Each mode builds a terminal through make, pushes bytes into it with feed and reads something
// back: elapsed time, process memory or the screen. main parses the arguments into one Options
// value that the modes only read, so nothing else is shared between runs. The timing mode drives
// the Vterm wrapper through the same chunk loop to keep the two figures comparable. The input
// generator serves both the file writer and the memory mode.
struct Options {
  uint16_t cols = 80, rows = 24;
  size_t chunk = 64 * 1024;
  uint64_t scrollback = 10'000'000;
  bool baseline = true;
};

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  // The stream was opened at its end, so its position is the file size; it has to be rewound
  // before the read.
  std::string data(size_t(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), std::streamsize(data.size()));
  return data;
}

// Never returns null, since a failure ends the process with status 2. The caller owns the terminal
// and must release it with ghostty_terminal_free.
GhosttyTerminal make(const Options& o) {
  GhosttyTerminal t = nullptr;
  if (ghostty_terminal_new(nullptr, &t, {o.cols, o.rows, 0, o.scrollback}) != GHOSTTY_SUCCESS) {
    std::fprintf(stderr, "cannot create a terminal\n");
    std::exit(2);
  }
  return t;
}

// Chunks are cut by byte count alone: 150000 bytes at the default size go in as 65536, 65536 and
// 18928. A cut may fall inside an escape sequence or a UTF-8 character, so the engine has to carry
// its parser state from one write to the next. The chunk must be above zero or the loop would not
// advance; main rejects other values.
void feed(GhosttyTerminal t, const std::string& data, size_t chunk) {
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < data.size(); i += chunk)
    ghostty_terminal_vt_write(t, p + i, std::min(chunk, data.size() - i));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// libvterm with a scrollback ring, so that both engines keep what scrolls off.
struct Vterm {
  VTerm* vt;
  VTermScreen* screen;
  std::vector<std::vector<VTermScreenCell>> ring;
  size_t next = 0;

  explicit Vterm(const Options& o) : ring(4096) {
    vt = vterm_new(o.rows, o.cols);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    // libvterm keeps the pointer to this table instead of copying it, so the table must outlive
    // the constructor. It also keeps `this` as the user pointer, so a Vterm must stay at one
    // address while it is fed.
    static VTermScreenCallbacks cbs{};
    cbs.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      auto* self = static_cast<Vterm*>(user);
      // Once 4096 lines are stored the index wraps and the oldest line is overwritten: line number
      // 4096, counting from zero, lands in slot 0. Assigning into the slot reuses its storage.
      auto& line = self->ring[self->next++ % self->ring.size()];
      line.assign(cells, cells + cols);
      return 1;
    };
    vterm_screen_set_callbacks(screen, &cbs, this);
    vterm_screen_reset(screen, 1);
  }
  ~Vterm() { vterm_free(vt); }
  void feed(const std::string& data, size_t chunk) {
    for (size_t i = 0; i < data.size(); i += chunk)
      vterm_input_write(vt, data.data() + i, std::min(chunk, data.size() - i));
  }
};

void throughput(const Options& o, const char* path) {
  std::string data = read_file(path);
  // Decimal megabytes, while --generate counts in MiB: a 64 MiB file is shown as 67.1 MB.
  double mb = double(data.size()) / 1e6;
  double ours = 1e30, theirs = 1e30;
  // The fastest of three rounds is kept, which discards rounds slowed by other work on the
  // machine. Each round starts with a new terminal, created outside the timed span, so no
  // scrollback carries over.
  for (int round = 0; round < 3; ++round) {
    GhosttyTerminal t = make(o);
    auto start = std::chrono::steady_clock::now();
    feed(t, data, o.chunk);
    ours = std::min(ours, seconds_since(start));
    ghostty_terminal_free(t);
    if (!o.baseline)
      continue;
    Vterm v(o);
    start = std::chrono::steady_clock::now();
    v.feed(data, o.chunk);
    theirs = std::min(theirs, seconds_since(start));
  }
  if (!o.baseline) {
    std::printf("%s: %.1f MB, vtcore %.1f MB/s\n", path, mb, mb / ours);
    return;
  }
  // The ratio divides times, not speeds: 1.0 s for libvterm against 0.5 s for vtcore gives 2.00x,
  // so above 1 means vtcore was faster.
  std::printf("%s: %.1f MB, vtcore %.1f MB/s, libvterm %.1f MB/s, ratio %.2fx\n", path, mb,
              mb / ours, mb / theirs, theirs / ours);
}

// The lead byte carries the top bits and each following byte six more. For example, U+4E00 takes
// the three-byte branch and becomes E4 B8 80.
void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | cp >> 6);
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | cp >> 12);
    s += char(0x80 | (cp >> 6 & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | cp >> 18);
    s += char(0x80 | (cp >> 12 & 0x3F));
    s += char(0x80 | (cp >> 6 & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
}

// The three standard inputs: plain lines; SGR- and cursor-heavy output; mixed UTF-8.
std::string generate(const std::string& kind, size_t bytes) {
  // The fixed seed makes repeated runs of one build produce the same bytes. The distribution's
  // mapping is left to the standard library, so another library may give different files.
  std::mt19937 rng(42);
  auto n = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string s;
  // Size is checked only between passes, so the last pass runs over the target rather than being
  // cut mid-sequence. A pass adds a few hundred bytes at most, which the extra room absorbs
  // without a reallocation.
  s.reserve(bytes + 4096);
  while (s.size() < bytes) {
    if (kind == "ascii") {
      int len = n(20, 100);
      for (int i = 0; i < len; ++i)
        s += char(n(0x20, 0x7E));
      s += "\r\n";
    } else if (kind == "sgr") {
      s += "\x1b[" + std::to_string(n(1, 24)) + ";" + std::to_string(n(1, 70)) + "H";
      for (int i = 0; i < 6; ++i) {
        s += "\x1b[" + std::to_string(n(0, 1)) + ";38;5;" + std::to_string(n(0, 255)) + "m";
        for (int k = n(1, 8); k > 0; --k)
          s += char(n('a', 'z'));
        if (n(0, 3) == 0)
          s += "\x1b[48;2;" + std::to_string(n(0, 255)) + ";" + std::to_string(n(0, 255)) + ";" +
               std::to_string(n(0, 255)) + "m";
      }
      // Attributes are reset before the erase, because many terminals fill erased cells with the
      // current background colour.
      s += "\x1b[0m\x1b[K";
      if (n(0, 5) == 0)
        s += "\r\n";
    } else {
      // Every kind other than the two above ends up here, not just utf8.
      int len = n(10, 60);
      for (int i = 0; i < len; ++i) {
        // One pass in six each gives a CJK character, an emoji, or a letter with a combining mark;
        // the remaining half gives accented Latin letters and a rare space.
        switch (n(0, 5)) {
        case 0:
          append_utf8(s, uint32_t(n(0x4E00, 0x9FFF)));
          break;
        case 1:
          append_utf8(s, uint32_t(n(0x1F600, 0x1F64F)));
          break;
        case 2:
          s += char(n('a', 'z'));
          append_utf8(s, uint32_t(n(0x300, 0x36F)));
          break;
        default:
          append_utf8(s, uint32_t(n(0x20, 0x7E) == ' ' ? ' ' : n(0xC0, 0x17F)));
          break;
        }
      }
      s += "\r\n";
    }
  }
  return s;
}

size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return size_t(std::strtoull(line.c_str() + 6, nullptr, 10));
  return 0;
}

void memory(const Options& o, size_t mib) {
  // Built before the first memory reading, so the input itself is not counted as growth.
  std::string block = generate("sgr", 1 << 20) + generate("ascii", 1 << 20);
  size_t before = rss_kib();
  GhosttyTerminal t = make(o);
  size_t fed = 0, peak = 0;
  while (fed < mib << 20) {
    feed(t, block, o.chunk);
    fed += block.size();
    // Sampled after every block, so a high point that is later given back still counts.
    peak = std::max(peak, rss_kib());
  }
  // The readings are in KiB and the limit is in bytes. A growth of 19532 KiB is about 20.0 MB, or
  // 2.00x the default limit.
  double grown = double(peak - before) * 1024;
  std::printf("fed %zu MiB with a scrollback limit of %llu bytes: RSS grew %.1f MB (%.2fx the "
              "limit)\n",
              fed >> 20, static_cast<unsigned long long>(o.scrollback), grown / 1e6,
              grown / double(o.scrollback));
  ghostty_terminal_free(t);
}

void dump(const Options& o, const char* path) {
  GhosttyTerminal t = make(o);
  feed(t, read_file(path), o.chunk);
  GhosttyRenderState state = nullptr;
  GhosttyRenderStateRowIterator rows = nullptr;
  GhosttyRenderStateRowCells cells = nullptr;
  ghostty_render_state_new(nullptr, &state);
  ghostty_render_state_row_iterator_new(nullptr, &rows);
  ghostty_render_state_row_cells_new(nullptr, &cells);
  // The render state is brought up to date only after all input is in, and the rows and cells
  // below are read from it, not from the terminal.
  ghostty_render_state_update(state, t);
  ghostty_render_state_get(state, GHOSTTY_RENDER_STATE_DATA_ROW_ITERATOR, &rows);
  while (ghostty_render_state_row_iterator_next(rows)) {
    ghostty_render_state_row_get(rows, GHOSTTY_RENDER_STATE_ROW_DATA_CELLS, &cells);
    std::string line;
    while (ghostty_render_state_row_cells_next(cells)) {
      GhosttyCell raw = 0;
      int32_t wide = 0;
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_RAW, &raw);
      ghostty_cell_get(raw, GHOSTTY_CELL_DATA_WIDE, &wide);
      // A wide character fills two cells and its text sits in the first. Printing the second as a
      // blank would push the rest of the row one column right.
      if (wide == GHOSTTY_CELL_WIDE_SPACER_TAIL)
        continue;
      uint32_t n = 0;
      uint32_t cps[128];
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_LEN,
                                         &n);
      // An empty cell still takes a column, so it becomes a space to keep later text in place.
      if (n == 0) {
        line += ' ';
        continue;
      }
      n = std::min<uint32_t>(n, 128);
      ghostty_render_state_row_cells_get(cells, GHOSTTY_RENDER_STATE_ROW_CELLS_DATA_GRAPHEMES_BUF,
                                         cps);
      for (uint32_t i = 0; i < n; ++i)
        append_utf8(line, cps[i]);
    }
    // Written spaces at the end of a row go too, not just empty cells; a blank row prints as an
    // empty line.
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  uint16_t x = 0, y = 0;
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_X, &x);
  ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_CURSOR_Y, &y);
  std::printf("cursor %u %u\n", unsigned(y), unsigned(x));
  ghostty_render_state_row_cells_free(cells);
  ghostty_render_state_row_iterator_free(rows);
  ghostty_render_state_free(state);
  ghostty_terminal_free(t);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: vt_parse [--cols N] [--rows N] [--chunk BYTES] [--no-baseline] [--dump] FILE...\n"
      "       vt_parse --generate ascii|sgr|utf8 MIB OUT\n"
      "       vt_parse --memory MIB\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  bool dump_mode = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps past the value it returns, so the loop does not read it again as an option or a file
    // name.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--cols" || a == "--rows" || a == "--chunk") {
      const char* v = next();
      if (!v)
        return usage();
      long n = std::strtol(v, nullptr, 10);
      // strtol gives 0 for text that is not a number, so this check turns that away too.
      if (n <= 0)
        return usage();
      if (a == "--cols")
        o.cols = uint16_t(n);
      else if (a == "--rows")
        o.rows = uint16_t(n);
      else
        o.chunk = size_t(n);
    } else if (a == "--no-baseline") {
      o.baseline = false;
    } else if (a == "--dump") {
      dump_mode = true;
    } else if (a == "--generate") {
      const char* kind = next();
      const char* mib = next();
      const char* out = next();
      if (!kind || !mib || !out)
        return usage();
      std::string data = generate(kind, size_t(std::strtoul(mib, nullptr, 10)) << 20);
      std::ofstream(out, std::ios::binary).write(data.data(), std::streamsize(data.size()));
      return 0;
    } else if (a == "--memory") {
      const char* mib = next();
      if (!mib)
        return usage();
      // Runs at once with the options read so far, so sizes must be given before --memory to take
      // effect.
      memory(o, size_t(std::strtoul(mib, nullptr, 10)));
      return 0;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty())
    return usage();
  // Files wait until the whole command line is parsed, so options placed after a file name apply
  // to it as well.
  for (const char* f : files) {
    if (dump_mode)
      dump(o, f);
    else
      throughput(o, f);
  }
  return 0;
}
