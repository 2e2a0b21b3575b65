/*
 * The limit counts the bytes before the dots, so a cut result can reach 259 bytes.
 */
#include "server/error/quote.h"

#include "util/utf8.h"

namespace server {

std::string quote_part(std::string_view text) {
  if (text.size() <= kQuotedTextBytes) {
    return std::string(text);
  }
  std::string out(text.substr(0, util::utf8_floor(text, kQuotedTextBytes)));
  out += "...";
  return out;
}

} // namespace server
