// How a list model takes a new list by key, so a view sees rows removed, inserted, moved and
// changed rather than a reset, and keeps the delegates of rows that stay. The model keeps its
// rows; the steps change them and tell the views.
//
//   replaceByKey(rows_, std::move(next), [](const Row& r) { return r.key; },
//                {.remove = ..., .insert = ..., .move = ..., .set = ...});
#pragma once

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

namespace client::core {

template <class Item> struct KeyedRowSteps {
  // Removes rows first to last (inclusive).
  std::function<void(int, int)> remove;
  // Inserts the item at the row.
  std::function<void(int, Item)> insert;
  // Moves a row from the first row to the second, its place once moved.
  std::function<void(int, int)> move;
  // Hands the row its new item (the step decides whether the views hear of it).
  std::function<void(int, Item)> set;
};

// Moves one element of `v` from `from` to `to`, its place once moved.
template <class V> void moveOne(V& v, int from, int to) {
  const auto f = v.begin() + from;
  const auto t = v.begin() + to;
  if (from > to) {
    std::rotate(t, f, f + 1);
  } else {
    std::rotate(f, f + 1, t + 1);
  }
}

// Rows whose key is gone are removed, rows whose key stays are moved to their new place and
// set, new keys are inserted. Repeated keys are matched in order. `rows` is the model's list,
// which the steps change.
template <class Item, class KeyOf>
void replaceByKey(const std::vector<Item>& rows, std::vector<Item> next, const KeyOf& keyOf,
                  const KeyedRowSteps<Item>& steps) {
  using Key = std::decay_t<decltype(keyOf(next.front()))>;
  std::unordered_multiset<Key> nextKeys;
  for (const auto& item : next) {
    nextKeys.insert(keyOf(item));
  }
  for (int row = static_cast<int>(rows.size()) - 1; row >= 0; --row) {
    if (!nextKeys.contains(keyOf(rows[static_cast<std::size_t>(row)]))) {
      steps.remove(row, row);
    }
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    const Key key = keyOf(next[i]);
    const int at = static_cast<int>(i);
    if (i < rows.size() && keyOf(rows[i]) != key) {
      auto found = std::find_if(rows.begin() + at + 1, rows.end(),
                                [&](const Item& item) { return keyOf(item) == key; });
      if (found == rows.end()) {
        steps.insert(at, std::move(next[i]));
        continue;
      }
      steps.move(static_cast<int>(found - rows.begin()), at);
    }
    if (i >= rows.size()) {
      steps.insert(at, std::move(next[i]));
      continue;
    }
    steps.set(at, std::move(next[i]));
  }
  if (rows.size() > next.size()) {
    steps.remove(static_cast<int>(next.size()), static_cast<int>(rows.size()) - 1);
  }
}

} // namespace client::core
