// Fuzz target for what an agent's session/update lines become: each line is sorted as the agent
// reader sorts it, its update made into the wire event a client receives and folded, as a prompt
// turn folds it, into the parts of the stored reply. Every wire message made decodes again with
// the strict decoder to the same message; every stored text read and written again is the same
// text, and the reply reads back with every part it was stored with.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/protocol/json_rpc.h"
#include "acp/protocol/schema.h"
#include "acp/session/types.h"
#include "decodes_again.h"
#include "server/convert/proto.h"
#include "server/convert/stored.h"
#include "server/session/prompt_turn.h"

namespace {

namespace ap = acp::protocol;
namespace as = acp::session;
namespace convert = server::convert;

template <class T, class Variant> struct is_alternative;
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// A stored text read and written again is the same text.
template <class Read, class Write>
void stored_again(const convert::WriteResult<std::string>& text, Read read, Write write) {
  if (!text)
    return;
  auto again = write(read(*text));
  if (!again || *again != *text)
    std::abort();
}

struct Turn {
  std::uint64_t seq = 0;
  std::uint64_t permissions = 0;
  server::session::PromptTurnAccumulator folded;

  void prompt_event(const as::PromptEvent& event) {
    decodes_again(convert::prompt_event_to_proto("s", ++seq, event, "m"));
    folded.observe_event(event);
  }

  void session_event(const as::SessionEvent& event) {
    decodes_again(convert::session_event_to_proto(++seq, event));
    if (const auto* options = std::get_if<as::ConfigOptionUpdate>(&event)) {
      stored_again(convert::serialize_config_options_for_storage(options->config_options),
                   convert::stored_session_config_options,
                   convert::serialize_stored_config_options);
    } else if (const auto* commands = std::get_if<as::AvailableCommandsUpdate>(&event)) {
      stored_again(convert::serialize_commands_for_storage(commands->available_commands),
                   convert::read_stored_commands, convert::serialize_stored_commands);
      for (const auto& command : commands->available_commands)
        decodes_again(convert::available_command_to_proto(command));
    }
  }

  void update(const ap::SessionUpdate& update) {
    std::visit(
        [&](const auto& u) {
          using U = std::decay_t<decltype(u)>;
          if constexpr (is_alternative<U, as::PromptEvent>::value)
            prompt_event(u);
          else if constexpr (is_alternative<U, as::SessionEvent>::value)
            session_event(u);
          // Usage and kinds this system does not model reach no client and no row.
        },
        update);
  }

  void line(std::string_view text) {
    ap::Json value = ap::parse_within(text);
    if (value.is_discarded())
      return;
    auto msg = ap::classify(std::move(value));
    if (auto* note = std::get_if<ap::Notification>(&msg);
        note && note->method == "session/update") {
      if (auto parsed = ap::parse<ap::SessionNotification>(note->params))
        update(parsed->update);
    } else if (auto* req = std::get_if<ap::Request>(&msg);
               req && req->method == "session/request_permission") {
      if (auto parsed = ap::parse<ap::RequestPermissionRequest>(req->params))
        prompt_event(as::PermissionRequest{++permissions, std::move(*parsed)});
    }
  }

  // The reply as the turn stores it, then as a client opening the session reads it.
  void store() {
    prompt_event(as::Done{});
    const auto& parts = folded.parts;
    auto text = convert::serialize_message_parts(parts);
    if (!text)
      return;
    auto read = convert::read_stored_message_parts(*text);
    if (read.size() != parts.size())
      std::abort();
    stored_again(text, convert::read_stored_message_parts, convert::serialize_message_parts);
    for (const auto& part : read)
      decodes_again(part.to_proto());
    server::db::MessageRow row;
    row.id = "m";
    row.role = 2;
    row.parts_json = *text;
    decodes_again(convert::message_row_to_proto(row));
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Turn turn;
  ap::LineSplitter splitter;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!splitter.feed(bytes, [&](std::string_view line) { turn.line(line); }))
    return 0;
  if (auto rest = splitter.finish())
    turn.line(*rest);
  turn.store();
  return 0;
}
