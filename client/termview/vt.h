// The terminal bindings the view builds on, included in this one place so that the rest of the
// module names only `vtbind::` types.
#pragma once

#include "vtbind/impl/encoders.h"
#include "vtbind/impl/key/key_encoder.h"
#include "vtbind/impl/mouse/mouse_encoder.h"
#include "vtbind/impl/terminal/formatter.h"
#include "vtbind/impl/terminal/grid_ref.h"
#include "vtbind/impl/terminal/render_state.h"
#include "vtbind/impl/terminal/selection_gesture.h"
#include "vtbind/impl/terminal/terminal.h"
