// Shared pieces of the C interface's implementation: handle conversions, grid references,
// style records and allocator use.
#pragma once

#include <ghostty/vt.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "terminal.h"

namespace vtcore::capi {

inline Terminal* term(GhosttyTerminal t) {
  return reinterpret_cast<Terminal*>(t);
}

// Sized records must announce at least the size we write.
template <class T> bool sized(const T* rec) {
  return rec && rec->size >= sizeof(T);
}

// Allocates through the caller's allocator, or malloc when there is none.
void* allocate(const GhosttyAllocator* a, size_t len);
void release(const GhosttyAllocator* a, void* p, size_t len);
// Copies `bytes` into new memory of the allocator for an `_alloc` output.
GhosttyResult output(const GhosttyAllocator* a, std::string_view bytes, uint8_t** ptr, size_t* len);

// A grid reference resolved to its terminal and row.
struct Resolved {
  Terminal* terminal = nullptr;
  bool alternate = false;
  uint64_t abs = 0;
  RowRef row;
  uint16_t x = 0;
};
GhosttyGridRef make_ref(const Terminal& t, bool alternate, uint64_t abs, uint16_t x);
std::optional<Resolved> resolve(const GhosttyGridRef* ref);

void register_terminal(Terminal* t);
void unregister_terminal(Terminal* t);

void write_style(const Style& s, GhosttyStyle* out);

// Reads a C selection record into the terminal's own form; nullopt when its references are
// invalid or do not belong to `t`'s active screen.
std::optional<SelectionState> read_selection(const Terminal& t, const GhosttySelection* s);
void write_selection(const Terminal& t, const SelectionState& s, GhosttySelection* out);

} // namespace vtcore::capi
