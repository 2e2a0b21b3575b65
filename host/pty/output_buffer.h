// The retained tail of a terminal's output, bounded by a byte limit.
//
//   OutputBuffer out;
//   bool cut = out.append(chunk, limit);   // keeps the last `limit` bytes, starting on a character
//   std::string copy = out.copy();
//
// Once the limit is reached the bytes live in a ring of exactly `limit` bytes, so an append costs
// only the size of its chunk however full the buffer is, and memory stays within the limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pty {

class OutputBuffer {
public:
  // Adds `bytes` at the end. When the total would pass `limit`, keeps only the last `limit`
  // bytes minus any leading UTF-8 continuation bytes, and returns true.
  bool append(std::string_view bytes, std::size_t limit);

  // Replaces everything with `bytes`, which may be longer than any limit until the next append.
  void replace(std::string bytes);

  [[nodiscard]] std::size_t size() const { return len_; }
  [[nodiscard]] std::string copy() const;

private:
  void write_at_end(std::string_view bytes);

  // Linear form: buf_ holds exactly the retained bytes. Ring form: buf_ is the ring (its size is
  // the limit) and the bytes are the len_ ones from head_ on, wrapping around.
  std::string buf_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  bool ring_ = false;
};

} // namespace pty
