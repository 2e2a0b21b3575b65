#include "vtcore/unicode.h"

namespace vtcore::unicode::detail {

#include "unicode_table.inc"

unsigned char props(uint32_t cp) {
  if (cp > 0x10FFFF)
    return 1;
  return kStage2[kStage1[cp >> 8]][cp & 0xFF];
}

} // namespace vtcore::unicode::detail
