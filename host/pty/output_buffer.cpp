/*
 * Keeps the tail of a byte stream within a limit. Bytes first grow in a plain string; the first
 * append that passes a nonzero limit copies the tail into a ring, and later cuts only move head_
 * and overwrite the freed slots. replace goes back to the plain form, and copy joins the two parts
 * of a wrapped ring.
 */
#include "pty/output_buffer.h"

#include <algorithm>
#include <cstring>

namespace pty {

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

// The bytes must fit in the free part of the ring. With cap 8, head_ 6 and len_ 1, tail is 7, so
// three bytes go to indices 7, 0 and 1.
void OutputBuffer::write_at_end(std::string_view bytes) {
  const std::size_t cap = buf_.size();
  const std::size_t tail = (head_ + len_) % cap;
  const std::size_t first = std::min(bytes.size(), cap - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

bool OutputBuffer::append(std::string_view bytes, std::size_t limit) {
  const std::size_t total = len_ + bytes.size();
  if (total <= limit) {
    if (ring_) {
      write_at_end(bytes);
    } else {
      if (buf_.capacity() < total) {
        buf_.reserve(std::min(limit, std::max(total, 2 * buf_.capacity())));
      }
      buf_.append(bytes);
      len_ = buf_.size();
    }
    return false;
  }
  if (limit == 0) {
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = len_ = 0;
    ring_ = false;
    return true;
  }

  const std::size_t from_new = std::min(bytes.size(), limit);
  const std::size_t from_old = limit - from_new;
  const std::string_view new_tail = bytes.substr(bytes.size() - from_new);
  if (!ring_ || buf_.size() != limit) {
    // First cut (or the first after a replacement): move into a ring of exactly `limit` bytes.
    std::string ring(limit, '\0');
    const std::string old = copy();
    std::memcpy(ring.data(), old.data() + old.size() - from_old, from_old);
    std::memcpy(ring.data() + from_old, new_tail.data(), new_tail.size());
    buf_ = std::move(ring);
    head_ = 0;
    len_ = limit;
    ring_ = true;
  } else {
    // With limit 10, a full ring and 3 new bytes, from_old is 7 and head_ moves on by 3.
    head_ = (head_ + (len_ - from_old)) % limit;
    len_ = from_old;
    write_at_end(new_tail);
  }
  // A cut inside a character leaves its last bytes in front; skipping them can leave len_ below
  // the limit.
  while (len_ > 0 && is_continuation(buf_[head_])) {
    head_ = (head_ + 1) % limit;
    --len_;
  }
  return true;
}

void OutputBuffer::replace(std::string bytes) {
  buf_ = std::move(bytes);
  head_ = 0;
  len_ = buf_.size();
  ring_ = false;
}

std::string OutputBuffer::copy() const {
  if (!ring_) {
    return buf_.substr(0, len_);
  }
  std::string out;
  out.reserve(len_);
  const std::size_t first = std::min(len_, buf_.size() - head_);
  out.append(buf_, head_, first);
  out.append(buf_, 0, len_ - first);
  return out;
}

} // namespace pty
