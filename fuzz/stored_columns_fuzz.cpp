// Fuzz target for the readers of the session engine's stored columns, which meet rows that an
// earlier version wrote: every column text is read as each kind of column; what is read, written
// and read again is the same record, written again the same text; and every record read reaches
// the wire as a message the strict decoder takes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decodes_again.h"
#include "server/convert/proto.h"
#include "server/convert/stored.h"

namespace {

namespace convert = server::convert;

std::size_t count(const auto& records) {
  if constexpr (requires { records.size(); })
    return records.size();
  else
    return records ? 1 : 0;
}

// What is read from any text is written; that text reads back to as many records, which write
// the same text again and read as the same records: the first write only drops what the
// schema's defaults say.
template <class Read, class Write> void stable(std::string_view text, Read read, Write write) {
  const auto first = read(text);
  const auto written = write(first);
  if (!written)
    return; // a record the writer refuses is never stored
  const auto again = read(*written);
  const auto rewritten = write(again);
  if (count(again) != count(first) || !rewritten || *rewritten != *written ||
      !(read(*rewritten) == again))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  stable(text, convert::stored_session_config_options, convert::serialize_stored_config_options);
  stable(text, convert::read_stored_commands, convert::serialize_stored_commands);
  stable(text, convert::read_stored_message_parts, convert::serialize_message_parts);
  stable(text, convert::read_stored_modes,
         [](const std::optional<convert::StoredModeState>& modes)
             -> convert::WriteResult<std::string> {
           // No mode state is stored as the empty text.
           return modes ? convert::serialize_stored_modes(*modes) : std::string();
         });

  server::db::MessageRow message;
  message.id = "m";
  message.role = 2;
  message.parts_json = std::string(text);
  decodes_again(convert::message_row_to_proto(message));
  for (const auto& part : convert::read_stored_message_parts(text))
    decodes_again(part.to_proto());

  server::db::SessionRow session;
  session.config_options_json = std::string(text);
  decodes_again(convert::session_row_to_proto(session));
  if (auto modes = convert::stored_modes_to_proto(text))
    decodes_again(*modes);
  for (const auto& command : convert::stored_commands_to_proto(text))
    decodes_again(command);
  return 0;
}
