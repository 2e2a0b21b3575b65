// The terminal bindings the view builds on, included in this one place so that the rest of the
// module names only `vtbind::` types.
#pragma once

#include "vtbind/src/impl/encoders.h"
#include "vtbind/src/impl/key/key_encoder.h"
#include "vtbind/src/impl/mouse/mouse_encoder.h"
#include "vtbind/src/impl/terminal/formatter.h"
#include "vtbind/src/impl/terminal/grid_ref.h"
#include "vtbind/src/impl/terminal/render_state.h"
#include "vtbind/src/impl/terminal/selection_gesture.h"
#include "vtbind/src/impl/terminal/terminal.h"
