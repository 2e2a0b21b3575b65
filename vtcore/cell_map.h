// An open-addressing hash map from 32-bit cell keys to 32-bit values, for the side tables of
// a page: no allocation per entry, and clearing is cheap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vtcore {

class CellMap {
public:
  std::optional<uint32_t> find(uint32_t key) const {
    if (slots_.empty())
      return std::nullopt;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      uint64_t s = slots_[i];
      if (s == kEmpty)
        return std::nullopt;
      if (uint32_t(s >> 32) == key + 1)
        return uint32_t(s);
    }
  }
  void set(uint32_t key, uint32_t value) {
    if ((used_ + 1) * 4 > slots_.size() * 3)
      grow();
    size_t tomb = SIZE_MAX;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      uint64_t s = slots_[i];
      if (uint32_t(s >> 32) == key + 1) {
        slots_[i] = pack(key, value);
        return;
      }
      if (s == kTomb && tomb == SIZE_MAX)
        tomb = i;
      if (s == kEmpty) {
        if (tomb != SIZE_MAX) {
          slots_[tomb] = pack(key, value);
        } else {
          slots_[i] = pack(key, value);
          ++used_;
        }
        ++size_;
        return;
      }
    }
  }
  bool erase(uint32_t key) {
    if (slots_.empty())
      return false;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      uint64_t s = slots_[i];
      if (s == kEmpty)
        return false;
      if (uint32_t(s >> 32) == key + 1) {
        slots_[i] = kTomb;
        --size_;
        return true;
      }
    }
  }
  // Keeps the table's room: a page that is reused fills up much as before.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    size_ = used_ = 0;
  }
  size_t size() const { return size_; }
  size_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }
  template <class F> void for_each(F&& f) const {
    for (uint64_t s : slots_)
      if (s != kEmpty && s != kTomb)
        f(uint32_t(s >> 32) - 1, uint32_t(s));
  }

private:
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kTomb = 0xFFFFFFFFull << 32;
  static uint64_t pack(uint32_t key, uint32_t value) { return uint64_t(key + 1) << 32 | value; }
  size_t mask() const { return slots_.size() - 1; }
  size_t home(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> 7) & mask(); }
  void grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : (size_ * 4 > old.size() ? old.size() * 2 : old.size()), 0);
    size_ = used_ = 0;
    for (uint64_t s : old)
      if (s != kEmpty && s != kTomb)
        set(uint32_t(s >> 32) - 1, uint32_t(s));
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0; // live entries
  size_t used_ = 0; // live entries and tombstones
};

} // namespace vtcore
