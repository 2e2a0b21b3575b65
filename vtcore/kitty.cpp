#include "vtcore/kitty.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "vtcore/terminal.h"

namespace vtcore {

SysSettings& sys_settings() {
  static SysSettings s;
  return s;
}

struct KittyCommand {
  char action = 't';
  int quiet = 0;
  uint32_t format = 32;
  char medium = 'd';
  uint32_t width = 0, height = 0;
  uint32_t id = 0, number = 0, placement = 0;
  char compression = 0;
  bool more = false;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint32_t x_offset = 0, y_offset = 0;
  uint32_t columns = 0, rows = 0;
  bool no_cursor_move = false;
  bool is_virtual = false;
  int32_t z = 0;
  char del = 'a';
  std::string_view payload;
};

namespace {

bool parse_command(std::string_view body, KittyCommand& c) {
  size_t semi = body.find(';');
  std::string_view keys = body.substr(0, semi);
  if (semi != std::string_view::npos)
    c.payload = body.substr(semi + 1);
  while (!keys.empty()) {
    size_t comma = keys.find(',');
    std::string_view kv = keys.substr(0, comma);
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
    if (kv.size() < 3 || kv[1] != '=')
      continue;
    char k = kv[0];
    std::string_view v = kv.substr(2);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    auto u32 = [&] { return uint32_t(std::clamp<int64_t>(n, 0, UINT32_MAX)); };
    switch (k) {
    case 'a':
      c.action = v[0];
      break;
    case 'q':
      c.quiet = int(n);
      break;
    case 'f':
      c.format = u32();
      break;
    case 't':
      c.medium = v[0];
      break;
    case 's':
      c.width = u32();
      break;
    case 'v':
      c.height = u32();
      break;
    case 'i':
      c.id = u32();
      break;
    case 'I':
      c.number = u32();
      break;
    case 'p':
      c.placement = u32();
      break;
    case 'o':
      c.compression = v[0];
      break;
    case 'm':
      c.more = n == 1;
      break;
    case 'x':
      c.x = u32();
      break;
    case 'y':
      c.y = u32();
      break;
    case 'w':
      c.w = u32();
      break;
    case 'h':
      c.h = u32();
      break;
    case 'X':
      c.x_offset = u32();
      break;
    case 'Y':
      c.y_offset = u32();
      break;
    case 'c':
      c.columns = u32();
      break;
    case 'r':
      c.rows = u32();
      break;
    case 'C':
      c.no_cursor_move = n == 1;
      break;
    case 'U':
      c.is_virtual = n == 1;
      break;
    case 'z':
      c.z = int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
      break;
    case 'd':
      c.del = v[0];
      break;
    default:
      break;
    }
  }
  return true;
}

bool base64_append(std::string_view in, std::vector<uint8_t>& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+' || c == '-')
      return 62;
    if (c == '/' || c == '_')
      return 63;
    return -1;
  };
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=')
      break;
    int v = val(c);
    if (v < 0)
      return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

// Inflates at most `cap` bytes; nullopt on corrupt data or output beyond the cap.
std::optional<std::vector<uint8_t>> inflate_capped(const std::vector<uint8_t>& in, size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return std::nullopt;
  std::vector<uint8_t> out(std::min<size_t>(cap + 1, 1 << 20));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  int rc = Z_OK;
  size_t produced = 0;
  while (rc == Z_OK) {
    if (produced == out.size()) {
      if (out.size() > cap)
        break;
      out.resize(std::min(out.size() * 2, cap + 1));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = uInt(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      break;
  }
  inflateEnd(&zs);
  if ((rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) || produced > cap)
    return std::nullopt;
  out.resize(produced);
  return out;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

} // namespace

struct KittyStore::Pending {
  KittyCommand cmd;
  std::vector<uint8_t> data;
};

KittyStore::KittyStore(Terminal& t) : term_(t) {}
KittyStore::~KittyStore() = default;

void KittyStore::ok(uint32_t id, uint32_t number, uint32_t placement, char quiet) {
  if (quiet >= 1 || (id == 0 && number == 0))
    return;
  std::string r = "\x1b_Gi=" + std::to_string(id);
  if (number)
    r += ",I=" + std::to_string(number);
  if (placement)
    r += ",p=" + std::to_string(placement);
  term_.reply(r + ";OK\x1b\\");
}

void KittyStore::fail(uint32_t id, uint32_t number, char quiet, std::string_view error) {
  if (quiet >= 2 || (id == 0 && number == 0))
    return;
  std::string r = "\x1b_Gi=" + std::to_string(id);
  if (number)
    r += ",I=" + std::to_string(number);
  term_.reply(r + ";" + std::string(error) + "\x1b\\");
}

void KittyStore::set_storage_limit(uint64_t bytes) {
  limit_ = bytes;
  evict();
}

const KittyImage* KittyStore::image(uint32_t id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : &it->second;
}

void KittyStore::evict() {
  while (used_ > limit_ && !images_.empty()) {
    // Oldest image without placements first, then the oldest of all.
    auto victim = images_.end();
    for (auto it = images_.begin(); it != images_.end(); ++it) {
      bool placed = std::any_of(placements_.begin(), placements_.end(),
                                [&](const KittyPlacement& p) { return p.image_id == it->first; });
      if (!placed && (victim == images_.end() || it->second.serial < victim->second.serial))
        victim = it;
    }
    if (victim == images_.end())
      for (auto it = images_.begin(); it != images_.end(); ++it)
        if (victim == images_.end() || it->second.serial < victim->second.serial)
          victim = it;
    uint32_t id = victim->first;
    used_ -= victim->second.data.size();
    images_.erase(victim);
    std::erase_if(placements_, [&](const KittyPlacement& p) { return p.image_id == id; });
  }
}

void KittyStore::command(std::string_view body) {
  KittyCommand c;
  parse_command(body, c);
  if (pending_) {
    // A continuation chunk: only its payload and 'm' count.
    Pending& p = *pending_;
    if (!base64_append(c.payload, p.data) || p.data.size() > limit_) {
      KittyCommand first = p.cmd;
      pending_.reset();
      fail(first.id, first.number, char(first.quiet), "EINVAL:bad or oversized data");
      return;
    }
    if (c.more)
      return;
    KittyCommand first = p.cmd;
    std::vector<uint8_t> data = std::move(p.data);
    pending_.reset();
    finish(first, std::move(data));
    return;
  }
  switch (c.action) {
  case 't':
  case 'T':
  case 'q': {
    if (c.medium != 'd') {
      // Files named by the program are files of the host it runs on, not of this machine.
      fail(c.id, c.number, char(c.quiet), "EINVAL:only direct transmission is supported");
      return;
    }
    std::vector<uint8_t> data;
    if (!base64_append(c.payload, data)) {
      fail(c.id, c.number, char(c.quiet), "EINVAL:bad base64 data");
      return;
    }
    if (c.more) {
      pending_ = std::make_unique<Pending>(Pending{c, std::move(data)});
      return;
    }
    finish(c, std::move(data));
    return;
  }
  case 'p':
    place(c);
    return;
  case 'd':
    remove(c);
    return;
  default:
    fail(c.id, c.number, char(c.quiet), "EINVAL:unsupported action");
    return;
  }
}

void KittyStore::finish(const KittyCommand& c, std::vector<uint8_t> data) {
  char quiet = char(c.quiet);
  if (c.compression == 'z') {
    size_t cap = c.format == 100
                     ? limit_
                     : size_t(std::min<uint64_t>(
                           uint64_t(c.width) * c.height * (c.format == 24 ? 3 : 4), limit_));
    auto out = inflate_capped(data, cap);
    if (!out) {
      fail(c.id, c.number, quiet, "EINVAL:bad compressed data");
      return;
    }
    data = std::move(*out);
  } else if (c.compression != 0) {
    fail(c.id, c.number, quiet, "EINVAL:unknown compression");
    return;
  }
  KittyImage img;
  img.width = c.width;
  img.height = c.height;
  if (c.format == 24 || c.format == 32) {
    img.format = c.format == 24 ? kImageRgb : kImageRgba;
    uint64_t pixels = uint64_t(c.width) * c.height;
    uint64_t need = pixels * (c.format == 24 ? 3 : 4);
    if (pixels == 0 || pixels > kMaxPixels) {
      fail(c.id, c.number, quiet, "EINVAL:bad image size");
      return;
    }
    if (data.size() < need) {
      fail(c.id, c.number, quiet, "ENODATA:insufficient image data");
      return;
    }
    data.resize(size_t(need));
    img.data = std::move(data);
  } else if (c.format == 100) {
    // Check the declared size before decoding, so that the decoder never inflates a bomb.
    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() < 24 || std::memcmp(data.data(), kSig, 8) != 0) {
      fail(c.id, c.number, quiet, "EBADPNG:not a PNG image");
      return;
    }
    uint64_t w = be32(&data[16]), h = be32(&data[20]);
    if (w == 0 || h == 0 || w * h > kMaxPixels || w * h * 4 > limit_) {
      fail(c.id, c.number, quiet, "EINVAL:image too large");
      return;
    }
    const auto& decode = sys_settings().decode_png;
    std::optional<DecodedPng> out;
    if (decode)
      out = decode(data);
    if (!out) {
      fail(c.id, c.number, quiet, "EBADPNG:cannot decode PNG");
      return;
    }
    uint64_t got = uint64_t(out->width) * out->height;
    bool good = got > 0 && got <= kMaxPixels && out->rgba.size() >= got * 4;
    if (good)
      img.data.assign(out->rgba.begin(), out->rgba.begin() + long(got * 4));
    if (!good) {
      fail(c.id, c.number, quiet, "EBADPNG:bad decoded image");
      return;
    }
    img.width = out->width;
    img.height = out->height;
    img.format = kImageRgba;
  } else {
    fail(c.id, c.number, quiet, "EINVAL:unsupported format");
    return;
  }
  if (img.data.size() > limit_) {
    fail(c.id, c.number, quiet, "ENOSPC:image larger than the storage limit");
    return;
  }
  if (c.action == 'q') {
    ok(c.id, c.number, 0, quiet);
    return;
  }
  uint32_t id = c.id;
  if (id == 0)
    id = next_auto_id_++;
  img.id = id;
  img.number = c.number;
  img.serial = ++serial_;
  if (auto it = images_.find(id); it != images_.end()) {
    used_ -= it->second.data.size();
    images_.erase(it);
    std::erase_if(placements_, [&](const KittyPlacement& p) { return p.image_id == id; });
  }
  used_ += img.data.size();
  images_.emplace(id, std::move(img));
  evict();
  if (c.action == 'T') {
    KittyCommand p = c;
    p.id = id;
    place(p, c.id == 0 && c.number == 0);
    return;
  }
  ok(c.id ? c.id : id, c.number, 0, c.id || c.number ? quiet : char(2));
}

void KittyStore::place(const KittyCommand& c, bool silent) {
  char quiet = silent ? char(2) : char(c.quiet);
  uint32_t id = c.id;
  if (id == 0 && c.number) {
    // The newest image with that number.
    uint64_t best = 0;
    for (auto& [k, img] : images_)
      if (img.number == c.number && img.serial > best)
        best = img.serial, id = k;
  }
  auto it = images_.find(id);
  if (it == images_.end()) {
    fail(c.id, c.number, quiet, "ENOENT:no such image");
    return;
  }
  KittyPlacement p;
  p.image_id = id;
  p.placement_id = c.placement;
  p.alternate = term_.alternate();
  p.abs = term_.cursor_abs();
  p.col = term_.cursor().x;
  p.x_offset = c.x_offset;
  p.y_offset = c.y_offset;
  p.source_x = c.x;
  p.source_y = c.y;
  p.source_w = c.w;
  p.source_h = c.h;
  p.columns = c.columns;
  p.rows = c.rows;
  p.z = c.z;
  p.is_virtual = c.is_virtual;
  p.serial = ++serial_;
  if (c.placement)
    std::erase_if(placements_, [&](const KittyPlacement& q) {
      return q.image_id == id && q.placement_id == c.placement;
    });
  placements_.push_back(p);
  if (!c.no_cursor_move && !c.is_virtual) {
    RenderInfo info{};
    render_info(p, it->second, info);
    uint32_t rows = std::max<uint32_t>(1, info.grid_rows);
    uint32_t cols = info.grid_cols;
    for (uint32_t i = 1; i < rows && i < term_.rows(); ++i)
      term_.linefeed();
    term_.set_cursor(uint16_t(std::min<uint32_t>(p.col + cols, term_.cols() - 1)),
                     term_.cursor().y);
  }
  ok(c.id, c.number, c.placement, quiet);
}

void KittyStore::remove(const KittyCommand& c) {
  char d = c.del;
  bool free_data = d >= 'A' && d <= 'Z';
  char kind = char(std::tolower(d));
  const Grid& g = term_.grid();
  auto covers = [&](const KittyPlacement& p, uint64_t abs, int col) {
    auto img = images_.find(p.image_id);
    RenderInfo info{};
    if (img != images_.end())
      render_info(p, img->second, info);
    uint64_t rows = std::max<uint32_t>(1, info.grid_rows);
    int cols = int(std::max<uint32_t>(1, info.grid_cols));
    bool row_in = abs >= p.abs && abs < p.abs + rows;
    bool col_in = col < 0 || (col >= p.col && col < p.col + cols);
    return row_in && col_in;
  };
  auto here = [&](const KittyPlacement& p) { return p.alternate == term_.alternate(); };
  std::vector<uint32_t> touched;
  auto drop = [&](auto pred) {
    std::erase_if(placements_, [&](const KittyPlacement& p) {
      if (!here(p) || !pred(p))
        return false;
      touched.push_back(p.image_id);
      return true;
    });
  };
  switch (kind) {
  case 'a':
    drop([&](const KittyPlacement& p) {
      auto img = images_.find(p.image_id);
      RenderInfo info{};
      if (img != images_.end())
        render_info(p, img->second, info);
      return p.abs + std::max<uint32_t>(1, info.grid_rows) > g.active_abs();
    });
    break;
  case 'i':
    drop([&](const KittyPlacement& p) {
      return p.image_id == c.id && (c.placement == 0 || p.placement_id == c.placement);
    });
    if (free_data)
      touched.push_back(c.id);
    break;
  case 'n': {
    uint32_t id = 0;
    uint64_t best = 0;
    for (auto& [k, img] : images_)
      if (img.number == c.number && img.serial > best)
        best = img.serial, id = k;
    drop([&](const KittyPlacement& p) {
      return p.image_id == id && (c.placement == 0 || p.placement_id == c.placement);
    });
    if (free_data)
      touched.push_back(id);
    break;
  }
  case 'c':
    drop([&](const KittyPlacement& p) { return covers(p, term_.cursor_abs(), term_.cursor().x); });
    break;
  case 'p':
    drop([&](const KittyPlacement& p) {
      return c.x > 0 && c.y > 0 && covers(p, g.active_abs() + c.y - 1, int(c.x) - 1);
    });
    break;
  case 'x':
    drop([&](const KittyPlacement& p) {
      auto img = images_.find(p.image_id);
      RenderInfo info{};
      if (img != images_.end())
        render_info(p, img->second, info);
      int col = int(c.x) - 1;
      return col >= p.col && col < p.col + int(std::max<uint32_t>(1, info.grid_cols));
    });
    break;
  case 'y':
    drop([&](const KittyPlacement& p) { return covers(p, g.active_abs() + c.y - 1, -1); });
    break;
  case 'z':
    drop([&](const KittyPlacement& p) { return p.z == c.z; });
    break;
  case 'r':
    drop([&](const KittyPlacement& p) { return p.image_id >= c.x && p.image_id <= c.y; });
    break;
  default:
    break;
  }
  if (free_data) {
    for (uint32_t id : touched) {
      bool placed = std::any_of(placements_.begin(), placements_.end(),
                                [&](const KittyPlacement& p) { return p.image_id == id; });
      auto it = images_.find(id);
      if (!placed && it != images_.end()) {
        used_ -= it->second.data.size();
        images_.erase(it);
      }
    }
  }
}

std::vector<const KittyPlacement*> KittyStore::placements() const {
  std::vector<const KittyPlacement*> out;
  uint64_t first = term_.grid().first_abs();
  for (auto& p : placements_)
    if (p.alternate == term_.alternate() && p.abs + 1 > first && !p.is_virtual)
      out.push_back(&p);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return a->z != b->z ? a->z < b->z : a->serial < b->serial;
  });
  return out;
}

bool KittyStore::render_info(const KittyPlacement& p, const KittyImage& img,
                             RenderInfo& out) const {
  out = RenderInfo{};
  uint32_t cw = term_.cell_width(), ch = term_.cell_height();
  uint32_t sx = std::min(p.source_x, img.width), sy = std::min(p.source_y, img.height);
  uint32_t sw = p.source_w ? std::min(p.source_w, img.width - sx) : img.width - sx;
  uint32_t sh = p.source_h ? std::min(p.source_h, img.height - sy) : img.height - sy;
  uint64_t pw = sw, ph = sh;
  if (p.columns && p.rows) {
    pw = uint64_t(p.columns) * cw;
    ph = uint64_t(p.rows) * ch;
  } else if (p.columns) {
    pw = uint64_t(p.columns) * cw;
    ph = sw ? sh * pw / sw : 0;
  } else if (p.rows) {
    ph = uint64_t(p.rows) * ch;
    pw = sh ? sw * ph / sh : 0;
  }
  out.pixel_width = uint32_t(std::min<uint64_t>(pw, UINT32_MAX));
  out.pixel_height = uint32_t(std::min<uint64_t>(ph, UINT32_MAX));
  out.source_x = sx;
  out.source_y = sy;
  out.source_w = sw;
  out.source_h = sh;
  if (cw == 0 || ch == 0) {
    out.grid_cols = p.columns;
    out.grid_rows = p.rows;
    return false;
  }
  out.grid_cols = uint32_t((p.x_offset + pw + cw - 1) / cw);
  out.grid_rows = uint32_t((p.y_offset + ph + ch - 1) / ch);
  int64_t row = int64_t(p.abs) - int64_t(term_.viewport_top());
  out.viewport_row = int32_t(std::clamp<int64_t>(row, INT32_MIN, INT32_MAX));
  out.viewport_col = p.col;
  out.visible = p.alternate == term_.alternate() && row < term_.rows() &&
                row + int64_t(out.grid_rows) > 0 && sw > 0 && sh > 0;
  return true;
}

void KittyStore::clear_visible() {
  const Grid& g = term_.grid();
  std::erase_if(placements_, [&](const KittyPlacement& p) {
    return p.alternate == term_.alternate() && p.abs >= g.active_abs();
  });
}

void KittyStore::clear_all() {
  images_.clear();
  placements_.clear();
  pending_.reset();
  used_ = 0;
}

void KittyStore::on_screen_switch() {
  // The alternate screen starts blank each time, and so do its images.
  if (!term_.alternate())
    std::erase_if(placements_, [](const KittyPlacement& p) { return p.alternate; });
}

void KittyStore::collect_pins(bool alternate, std::vector<Grid::Pos>& out) const {
  for (auto& p : placements_)
    if (p.alternate == alternate)
      out.push_back({p.abs, p.col});
}

void KittyStore::apply_pins(bool alternate, const std::vector<Grid::Pos>& in, size_t first) {
  for (auto& p : placements_) {
    if (p.alternate != alternate || first >= in.size())
      continue;
    p.abs = in[first].abs;
    p.col = in[first].x;
    ++first;
  }
}

} // namespace vtcore
