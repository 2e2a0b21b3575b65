// What other objects keep of a terminal: its handle, its bindings and whether it is disposed.
// Shared, so that a grid reference or a selection gesture can still tell (after the Terminal is
// gone) that the native terminal must no longer be passed on.
#pragma once

#include <memory>

#include "vtbind/bindings/native_bindings.h"

namespace vtbind::detail {

struct TerminalCore {
  NativeBindings* bindings = nullptr;
  Handle handle = 0;
  bool disposed = false;
};

} // namespace vtbind::detail
