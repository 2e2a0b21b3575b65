// The character attributes of a cell. A Style built with every default is the default style.
#pragma once

#include <optional>

#include "vtbind/bindings/types/color.h"

namespace vtbind {

struct Style {
  bool bold = false;
  bool italic = false;
  bool faint = false;
  bool blink = false;
  bool inverse = false;
  bool invisible = false;
  bool overline = false;
  bool strikethrough = false;
  CellColor foreground = DefaultColor{};
  CellColor background = DefaultColor{};
  SgrUnderline underline = SgrUnderline::none;
  // None means the text colour.
  std::optional<CellColor> underlineColor;

  bool operator==(const Style&) const = default;
};

} // namespace vtbind
