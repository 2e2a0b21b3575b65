// The C interface over the engine: every `ghostty_*` function is defined in this folder and
// reaches the engine only through its C++ headers; the engine knows nothing of it. This header
// holds the pieces its files share: handle conversions, grid references, style records and
// allocator use.
#pragma once

#include "vtcore/capi/vt.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "vtcore/terminal.h"

namespace vtcore::capi {

// A terminal made through the C interface: the engine's terminal with the host's C callbacks
// and the user data they receive (read at each call, so it may be set after them).
struct CApiTerminal final : Terminal {
  using Terminal::Terminal;
  GhosttyTerminal handle() { return reinterpret_cast<GhosttyTerminal>(this); }

  void* userdata = nullptr;
  GhosttyTerminalWritePtyFn write_pty = nullptr;
  GhosttyTerminalNotifyFn bell = nullptr;
  GhosttyTerminalEnquiryFn enquiry = nullptr;
  GhosttyTerminalNotifyFn title_changed = nullptr;
  GhosttyTerminalNotifyFn pwd_changed = nullptr;
  GhosttyTerminalSizeFn size = nullptr;
  GhosttyTerminalColorSchemeFn color_scheme = nullptr;
  GhosttyTerminalDeviceAttributesFn device_attributes = nullptr;
};

inline CApiTerminal* term(GhosttyTerminal t) {
  return reinterpret_cast<CApiTerminal*>(t);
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
