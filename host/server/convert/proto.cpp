/*
 * Translates agent protocol records, session events and database rows into the protobuf messages
 * sent to clients, and turns client content blocks back into protocol form. The larger converters
 * are built from the smaller ones: an event visits its variant, hands the payload to the record
 * converter, and that one calls the content, enumeration and base64 helpers. Live data and stored
 * data arrive by separate entry points but share converters where their shapes meet. The functions
 * keep no state between calls. Input that cannot be read does not raise an error in this code; it
 * becomes a fallback enumerator, an unset field, raw bytes or nullopt.
 */
#include "server/convert/proto.h"

#include "util/base64.h"

#include <array>
#include <charconv>
#include <type_traits>

#include "util/utf8.h"

namespace server::convert {

namespace ap = acp::protocol;
namespace as = acp::session;
using Json = ap::Json;

namespace {

// Inherits from every lambda passed in and merges their call operators into one overload set, so
// std::visit picks the branch by the alternative's type. An alternative that no branch accepts
// fails to compile, which is what flags a converter when a variant grows.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// The decoded bytes, or the bytes of the text itself when it is not canonical base64.
std::string decoded_or_raw(const std::string& text) {
  // Falling back to the text keeps the payload rather than dropping the block: "hi!" has a
  // character outside the base64 alphabet, so its three bytes are passed on unchanged.
  auto bytes = base64_decode(text);
  return bytes ? std::move(*bytes) : text;
}

// A missing key, a non-string value and a non-object all give nullopt, so callers choose one
// default for the three cases. The type is tested before get, so a number under the key is treated
// as absent and not converted.
std::optional<std::string> json_string(const Json& j, const char* key) {
  if (!j.is_object()) {
    return std::nullopt;
  }
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The output text a tool call's rawOutput carries: the string itself, or an object's
// "formatted_output" (only when that member is missing, its "output"), when that is a string.
std::optional<std::string> raw_output_text(const std::optional<Json>& raw) {
  if (!raw) {
    return std::nullopt;
  }
  if (raw->is_string()) {
    return raw->get<std::string>();
  }
  if (!raw->is_object()) {
    return std::nullopt;
  }
  auto it = raw->find("formatted_output");
  // Only absence leads to "output". With {"formatted_output": null, "output": "x"} the first
  // lookup succeeds, the string test below fails, and the result is nullopt, not "x".
  if (it == raw->end()) {
    it = raw->find("output");
  }
  if (it == raw->end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Walks forward one decoded character at a time, because whitespace may be several bytes long, and
// remembers the end of the last character that is not whitespace. For "ab \n" the end stays at 2
// and "ab" is returned; text of whitespace alone gives an empty view. Malformed bytes count as
// content and are kept.
std::string_view trim_end_whitespace(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = util::decode_utf8(s, pos);
    pos += c.length;
    if (!(c.well_formed && util::is_unicode_whitespace(c.code_point))) {
      end = pos;
    }
  }
  return s.substr(0, end);
}

// Agents that ran a command through their own terminal often report its output only in
// rawOutput; a client that cannot reach the terminal would otherwise show nothing.
void apply_raw_output_rule(const ap::ToolCall& call, pb::ToolCall& out) {
  auto text = raw_output_text(call.raw_output);
  if (!text) {
    return;
  }
  // This is a view into the string held by `text`, so `text` must stay alive and unchanged until
  // the copy is made at the end.
  auto trimmed = trim_end_whitespace(*text);
  if (trimmed.empty()) {
    return;
  }
  // One item with real content, such as a diff or a text block, is enough to leave the call
  // untouched. The rule goes on only when the list is empty or holds nothing but terminals and
  // items without content.
  for (const auto& item : out.content()) {
    if (item.content_case() != pb::ToolCallContent::kTerminal &&
        item.content_case() != pb::ToolCallContent::CONTENT_NOT_SET) {
      return;
    }
  }
  // Terminal items are replaced by the text, not shown beside it. Items without content survive in
  // their order, so [terminal, unset] becomes [unset, text].
  google::protobuf::RepeatedPtrField<pb::ToolCallContent> kept;
  for (auto& item : *out.mutable_content()) {
    if (item.content_case() != pb::ToolCallContent::kTerminal) {
      *kept.Add() = std::move(item);
    }
  }
  out.mutable_content()->Swap(&kept);
  out.add_content()->mutable_content_block()->mutable_text()->set_text(std::string(trimmed));
}

// The month must already be known to lie in 1 to 12, since it indexes the table without a check.
// stored_time_to_proto tests the month first in the same condition for this reason.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the very end of the year, so January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down. That
  // keeps the year within the 400-year era in the range 0 to 399, as the unsigned cast below
  // needs.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; adding -3 wraps in unsigned arithmetic but lands
  // on the right value. For 1970-01-01 the year is 1969, the era 4, the year of era 369 and the
  // day of year 306. The day of era is then 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Fixed-width decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checking the whole width up front keeps the loop inside the view. A result therefore also
  // proves that the text reaches at least pos + n, which stored_time_to_proto relies on when it
  // indexes separators.
  if (pos + n > s.size()) {
    return std::nullopt;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return std::nullopt;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

} // namespace

// ---- base64 ------------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
  // The util qualifier matters: an unqualified call would find this very function and recurse.
  return util::base64_encode(bytes);
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// ---- enumerations ------------------------------------------------------------------------------

namespace {

// The wire enumerations number the protocol's words from 1 in the order listed; anything else
// gets `fallback`.
template <class E, std::size_t N>
E by_position(std::string_view word, const std::array<std::string_view, N>& words, E fallback) {
  // Matching is exact and case-sensitive, and the array index plus one is the wire number:
  // "search" sits at index 4 of the tool kinds and becomes 5. The order of each word list is thus
  // part of the wire contract, and inserting a word in the middle would renumber all the words
  // after it.
  for (std::size_t i = 0; i < N; ++i) {
    if (word == words[i]) {
      return static_cast<E>(i + 1);
    }
  }
  return fallback;
}

} // namespace

pb::ToolKind tool_kind_to_proto(const std::optional<std::string>& kind) {
  static constexpr std::array<std::string_view, 8> kKinds = {
      "read", "edit", "delete", "move", "search", "execute", "think", "fetch"};
  // switch_mode has no wire value of its own; absent means the schema's default, other.
  return kind ? by_position(*kind, kKinds, pb::TOOL_KIND_OTHER) : pb::TOOL_KIND_OTHER;
}

pb::ToolCallStatus tool_call_status_to_proto(const std::optional<std::string>& s) {
  static constexpr std::array<std::string_view, 4> kStatuses = {"pending", "in_progress",
                                                                "completed", "failed"};
  // An unknown word is treated like an absent one and reads as pending, so the client gets a
  // definite status either way. The plan and permission converters below return UNSPECIFIED for
  // unknown words instead.
  return s ? by_position(*s, kStatuses, pb::TOOL_CALL_STATUS_PENDING)
           : pb::TOOL_CALL_STATUS_PENDING;
}

pb::PlanEntryPriority plan_entry_priority_to_proto(std::string_view priority) {
  static constexpr std::array<std::string_view, 3> kPriorities = {"high", "medium", "low"};
  return by_position(priority, kPriorities, pb::PLAN_ENTRY_PRIORITY_UNSPECIFIED);
}

pb::PlanEntryStatus plan_entry_status_to_proto(std::string_view status) {
  static constexpr std::array<std::string_view, 3> kStatuses = {"pending", "in_progress",
                                                                "completed"};
  return by_position(status, kStatuses, pb::PLAN_ENTRY_STATUS_UNSPECIFIED);
}

pb::PermissionOptionKind permission_option_kind_to_proto(std::string_view kind) {
  static constexpr std::array<std::string_view, 4> kKinds = {"allow_once", "allow_always",
                                                             "reject_once", "reject_always"};
  return by_position(kind, kKinds, pb::PERMISSION_OPTION_KIND_UNSPECIFIED);
}

pb::StopReason stop_reason_to_proto(ap::StopReason reason) {
  // No word list is involved here: the protocol enumerator's number is shifted up by one, so 0
  // becomes 1. Both enumerations must list the reasons in the same order, and nothing checks the
  // range.
  return static_cast<pb::StopReason>(static_cast<int>(reason) + 1);
}

// Maps the number kept in a message row. A role outside 1 and 2 becomes UNSPECIFIED, so the
// message is still delivered.
pb::MessageRole message_role_to_proto(std::int32_t role) {
  switch (role) {
  case 1:
    return pb::MESSAGE_ROLE_USER;
  case 2:
    return pb::MESSAGE_ROLE_AGENT;
  default:
    return pb::MESSAGE_ROLE_UNSPECIFIED;
  }
}

pb::SessionKind session_kind_to_proto(std::int32_t kind) {
  // Only 2 means a terminal session; any other stored number, including one not known here, is
  // reported as an ACP session.
  return kind == 2 ? pb::SESSION_KIND_TERMINAL : pb::SESSION_KIND_ACP;
}

// Reads a date and time at fixed positions, then an optional fraction, then a mandatory zone, as
// in "2024-03-01T12:00:00.5+02:00". Any deviation gives nullopt, which the row converters turn
// into an unset timestamp.
std::optional<google::protobuf::Timestamp> stored_time_to_proto(std::string_view s) {
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  // The order of these tests is what keeps the indexing in bounds: a present `second` proves the
  // text has at least 19 characters, so s[4] to s[16] are read only after that has been
  // established.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Month is tested before days_in_month uses it. Second 60 is let through here for leap seconds
  // and folded into 59 further down.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Position 19 is the first character after the seconds. A fraction may have any number of digits
  // but needs at least one, so "12:00:00.Z" is rejected.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  // Text that ends here carries no zone. It is refused, because the instant would be ambiguous.
  if (pos >= s.size()) {
    return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The minutes are read at pos + 4, so their success also proves that the colon position at pos
    // + 3 exists. For "+02:00" this gives 2 and 0, an offset of 7200 seconds.
    auto oh = digits(s, pos + 1, 2);
    auto om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset_seconds = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, even a space, makes the whole text invalid.
  if (pos != s.size()) {
    return std::nullopt;
  }
  // A leap second counts as the second before it.
  const int sec = *second == 60 ? 59 : *second;
  // The offset is subtracted because a positive zone is ahead of UTC: 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  std::int64_t seconds =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + sec - offset_seconds;
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  // The fraction is only checked for form and then dropped, so 12:00:00.9Z and 12:00:00Z give the
  // same timestamp.
  ts.set_nanos(0);
  return ts;
}

// ---- ACP records -------------------------------------------------------------------------------

pb::ContentBlock content_block_to_proto(const ap::ContentBlock& block) {
  pb::ContentBlock out;
  // Each branch writes through a different mutable_ accessor, and that call alone selects which
  // kind of content the message holds, even if the fields set afterwards are empty.
  std::visit(Overload{
                 [&](const ap::TextContent& b) { out.mutable_text()->set_text(b.text); },
                 [&](const ap::ImageContent& b) {
                   auto* image = out.mutable_image();
                   // The protocol carries binary data as base64 text while the wire field takes
                   // the bytes themselves, so the data is decoded here and encoded again in
                   // proto_to_content_block.
                   image->set_data(decoded_or_raw(b.data));
                   image->set_mime_type(b.mime_type);
                   // Optional members are set only when present. Assigning an empty string instead
                   // would make has_uri true on the receiving side and blur "absent" with "empty";
                   // the other converters follow the same rule.
                   if (b.uri) {
                     image->set_uri(*b.uri);
                   }
                 },
                 [&](const ap::AudioContent& b) {
                   auto* audio = out.mutable_audio();
                   audio->set_data(decoded_or_raw(b.data));
                   audio->set_mime_type(b.mime_type);
                 },
                 [&](const ap::ResourceLink& b) {
                   auto* link = out.mutable_resource_link();
                   link->set_uri(b.uri);
                   link->set_name(b.name);
                   if (b.mime_type) {
                     link->set_mime_type(*b.mime_type);
                   }
                   if (b.title) {
                     link->set_title(*b.title);
                   }
                   if (b.description) {
                     link->set_description(*b.description);
                   }
                   if (b.size) {
                     link->set_size(*b.size);
                   }
                 },
                 [&](const ap::EmbeddedResource& b) {
                   auto* res = out.mutable_resource();
                   // The resource is kept as raw JSON, so each member is looked up by name. A
                   // missing or non-string uri becomes empty and does not reject the block.
                   res->set_uri(json_string(b.resource, "uri").value_or(""));
                   if (auto mime = json_string(b.resource, "mimeType")) {
                     res->set_mime_type(*mime);
                   }
                   // Text wins when both members are strings. With neither, the data stays unset,
                   // and the client sees only the uri and possibly the type.
                   if (auto text = json_string(b.resource, "text")) {
                     res->set_text(*text);
                   } else if (auto blob = json_string(b.resource, "blob")) {
                     res->set_blob(decoded_or_raw(*blob));
                   }
                 },
             },
             block);
  return out;
}

pb::ContentChunk content_chunk_to_proto(const ap::ContentChunk& chunk) {
  pb::ContentChunk out;
  *out.mutable_content() = content_block_to_proto(chunk.content);
  if (chunk.message_id) {
    out.set_message_id(*chunk.message_id);
  }
  return out;
}

pb::ToolCallContent tool_call_content_to_proto(const ap::ToolCallContent& item) {
  pb::ToolCallContent out;
  std::visit(Overload{
                 [&](const ap::ToolCallContentBlock& c) {
                   *out.mutable_content_block() = content_block_to_proto(c.content);
                 },
                 [&](const ap::ToolCallDiff& c) {
                   auto* diff = out.mutable_diff();
                   // A path can contain bytes that are not valid UTF-8, which a protobuf string
                   // field must not carry, so such bytes are replaced. The resulting path is for
                   // display and may differ from the real one.
                   diff->set_path(util::utf8_lossy(c.path));
                   diff->set_new_text(c.new_text);
                   if (c.old_text) {
                     diff->set_old_text(*c.old_text);
                   }
                 },
                 [&](const ap::ToolCallTerminal& c) {
                   out.mutable_terminal()->set_terminal_id(c.terminal_id);
                 },
                 // A kind this version does not know: an item without content.
                 [&](const ap::ToolCallContentOther&) {},
             },
             item);
  return out;
}

pb::ToolCallLocation tool_call_location_to_proto(const ap::ToolCallLocation& location) {
  pb::ToolCallLocation out;
  out.set_path(util::utf8_lossy(location.path));
  if (location.line) {
    out.set_line(*location.line);
  }
  return out;
}

pb::ToolCall tool_call_to_proto(const ap::ToolCall& call) {
  pb::ToolCall out;
  out.set_tool_call_id(call.tool_call_id);
  out.set_title(call.title);
  out.set_kind(tool_kind_to_proto(call.kind));
  out.set_status(tool_call_status_to_proto(call.status));
  for (const auto& item : call.content) {
    *out.add_content() = tool_call_content_to_proto(item);
  }
  for (const auto& location : call.locations) {
    *out.add_locations() = tool_call_location_to_proto(location);
  }
  // Has to run after the content is converted, since it inspects and may rewrite the finished
  // items in `out`.
  apply_raw_output_rule(call, out);
  return out;
}

pb::ToolCallUpdate tool_call_update_to_proto(const ap::ToolCallUpdate& update) {
  pb::ToolCallUpdate out;
  out.set_tool_call_id(update.tool_call_id);
  if (update.title) {
    out.set_title(*update.title);
  }
  // The presence test cannot be left to the converter: tool_kind_to_proto and
  // tool_call_status_to_proto turn an absent value into OTHER and PENDING. Without the tests, an
  // update that changes only the title would also reset the kind and move a finished call back to
  // pending.
  if (update.kind) {
    out.set_kind(tool_kind_to_proto(update.kind));
  }
  if (update.status) {
    out.set_status(tool_call_status_to_proto(update.status));
  }
  if (update.content) {
    for (const auto& item : *update.content) {
      *out.add_content() = tool_call_content_to_proto(item);
    }
  }
  if (update.locations) {
    for (const auto& location : *update.locations) {
      *out.add_locations() = tool_call_location_to_proto(location);
    }
  }
  return out;
}

pb::PlanEntry plan_entry_to_proto(const ap::PlanEntry& entry) {
  pb::PlanEntry out;
  out.set_content(entry.content);
  out.set_priority(plan_entry_priority_to_proto(entry.priority));
  out.set_status(plan_entry_status_to_proto(entry.status));
  return out;
}

pb::Plan plan_to_proto(const ap::Plan& plan) {
  pb::Plan out;
  for (const auto& entry : plan.entries) {
    *out.add_entries() = plan_entry_to_proto(entry);
  }
  return out;
}

pb::PermissionRequest permission_request_to_proto(const std::string& session_id,
                                                  std::uint64_t permission_id,
                                                  const ap::RequestPermissionRequest& request) {
  pb::PermissionRequest out;
  out.set_session_id(session_id);
  *out.mutable_tool_call() = tool_call_update_to_proto(request.tool_call);
  for (const auto& option : request.options) {
    auto* o = out.add_options();
    o->set_option_id(option.option_id);
    o->set_name(option.name);
    o->set_kind(permission_option_kind_to_proto(option.kind));
  }
  // The id travels as decimal text. session_event_to_proto formats it the same way when the
  // permission is resolved, so a client can match the two by comparing strings; change both
  // together.
  out.set_permission_id(std::to_string(permission_id));
  return out;
}

pb::PromptEvent prompt_event_to_proto(const std::string& session_id, std::uint64_t seq,
                                      const as::PromptEvent& event, const std::string& message_id) {
  pb::PromptEvent out;
  out.set_seq(seq);
  // `session_id` is used only by the permission branch and `message_id` only by the final one; the
  // other events carry just the sequence number and their payload.
  std::visit(Overload{
                 [&](const as::UserMessageChunk& e) {
                   *out.mutable_user_message_chunk() = content_chunk_to_proto(e.chunk);
                 },
                 [&](const as::AgentMessageChunk& e) {
                   *out.mutable_agent_message_chunk() = content_chunk_to_proto(e.chunk);
                 },
                 [&](const as::AgentThoughtChunk& e) {
                   *out.mutable_agent_thought_chunk() = content_chunk_to_proto(e.chunk);
                 },
                 [&](const as::ToolCall& e) { *out.mutable_tool_call() = tool_call_to_proto(e); },
                 [&](const as::ToolCallUpdate& e) {
                   *out.mutable_tool_call_update() = tool_call_update_to_proto(e);
                 },
                 [&](const as::Plan& e) { *out.mutable_plan() = plan_to_proto(e); },
                 [&](const as::PermissionRequest& e) {
                   *out.mutable_permission_request() =
                       permission_request_to_proto(session_id, e.permission_id, e.request);
                 },
                 [&](const as::Done& e) {
                   auto* done = out.mutable_prompt_done();
                   done->set_stop_reason(stop_reason_to_proto(e.stop_reason));
                   // An empty id means there is none, and the field stays unset.
                   if (!message_id.empty()) {
                     done->set_message_id(message_id);
                   }
                 },
             },
             event);
  return out;
}

pb::SessionEvent session_event_to_proto(std::uint64_t seq, const as::SessionEvent& event) {
  pb::SessionEvent out;
  out.set_seq(seq);
  std::visit(
      Overload{
          [&](const as::SessionInfoUpdate& e) {
            // Taken before the title is tested, so the event is still marked as an info update
            // when it carries no title.
            auto* info = out.mutable_session_info_update();
            if (e.title.has_value()) {
              info->set_title(e.title.value());
            }
          },
          [&](const as::ConfigOptionUpdate& e) {
            auto* update = out.mutable_config_option_update();
            for (const auto& option : e.config_options) {
              *update->add_config_options() = session_config_option_to_proto(option);
            }
          },
          [&](const as::CurrentModeUpdate& e) {
            out.mutable_current_mode_update()->set_mode_id(e.current_mode_id);
          },
          [&](const as::AvailableCommandsUpdate& e) {
            auto* update = out.mutable_available_commands_update();
            for (const auto& command : e.available_commands) {
              *update->add_available_commands() = available_command_to_proto(command);
            }
          },
          [&](const as::TurnStarted& e) { out.mutable_turn_started()->set_start_seq(e.start_seq); },
          [&](const as::TurnDone& e) {
            auto* done = out.mutable_turn_done();
            done->set_last_seq(e.last_seq);
            done->set_stop_reason(stop_reason_to_proto(e.stop_reason));
          },
          [&](const as::PermissionResolved& e) {
            out.mutable_permission_resolved()->set_permission_id(std::to_string(e.permission_id));
          },
      },
      event);
  return out;
}

// Renders the current state of a session as the events that would have announced it, all with the
// same sequence number. Options and commands are included even when their lists are empty, while
// title, mode and running turn appear only when known, so a bare session yields exactly two
// events.
std::vector<pb::SessionEvent>
session_info_snapshot_events(const as::SessionInfo& info, std::uint64_t seq,
                             std::optional<std::uint64_t> running_turn_start) {
  std::vector<pb::SessionEvent> out;
  // The returned reference points into the vector, and a later add may reallocate it. Each event
  // is therefore filled completely before the next one is added.
  auto add = [&]() -> pb::SessionEvent& {
    out.emplace_back().set_seq(seq);
    return out.back();
  };
  if (info.title) {
    add().mutable_session_info_update()->set_title(*info.title);
  }
  // Not guarded by an emptiness test, unlike the title: an empty list here tells the client that
  // there are no options.
  auto* options = add().mutable_config_option_update();
  for (const auto& option : info.config_options) {
    *options->add_config_options() = session_config_option_to_proto(option);
  }
  if (info.modes) {
    add().mutable_current_mode_update()->set_mode_id(info.modes->current_mode_id);
  }
  auto* commands = add().mutable_available_commands_update();
  for (const auto& command : info.available_commands) {
    *commands->add_available_commands() = available_command_to_proto(command);
  }
  if (running_turn_start) {
    add().mutable_turn_started()->set_start_seq(*running_turn_start);
  }
  return out;
}

pb::SessionModeState session_mode_state_to_proto(const ap::SessionModeState& modes) {
  pb::SessionModeState out;
  out.set_current_mode_id(modes.current_mode_id);
  for (const auto& mode : modes.available_modes) {
    auto* m = out.add_available_modes();
    m->set_id(mode.id);
    m->set_name(mode.name);
    if (mode.description) {
      m->set_description(*mode.description);
    }
  }
  return out;
}

pb::AvailableCommand available_command_to_proto(const ap::AvailableCommand& command) {
  pb::AvailableCommand out;
  out.set_name(command.name);
  out.set_description(command.description);
  if (auto hint = command_input_hint(command)) {
    out.set_input_hint(*hint);
  }
  return out;
}

// Both live and stored options end here, so a field added to the wire option needs to be filled in
// only this one place.
pb::SessionConfigOption stored_config_option_to_proto(const StoredConfigOption& option) {
  pb::SessionConfigOption out;
  out.set_id(option.id);
  out.set_name(option.name);
  if (option.description) {
    out.set_description(*option.description);
  }
  if (option.category) {
    out.set_category(*option.category);
  }
  out.set_current_value(option.current_value);
  for (const auto& choice : option.options) {
    auto* o = out.add_options();
    o->set_value(choice.value);
    o->set_name(choice.name);
    if (choice.description) {
      o->set_description(*choice.description);
    }
  }
  return out;
}

// Goes through the stored form on purpose of a single layout: an option looks the same to the
// client whether it comes from a running session or from a database row.
pb::SessionConfigOption session_config_option_to_proto(const ap::SessionConfigOption& option) {
  return stored_config_option_to_proto(stored_config_option_from_acp(option));
}

pb::AuthMethod auth_method_to_proto(const ap::AuthMethod& method) {
  pb::AuthMethod out;
  out.set_id(method.id);
  out.set_name(method.name);
  if (method.description) {
    out.set_description(*method.description);
  }
  // The method kind is not a field of its own but sits among the extra JSON members. A missing or
  // non-string "type" is reported as "agent".
  out.set_kind(json_string(method.extra, "type").value_or("agent"));
  return out;
}

// ---- sessions and messages ---------------------------------------------------------------------

pb::Session session_info_to_proto(const as::SessionInfo& info,
                                  const std::optional<google::protobuf::Timestamp>& created_at,
                                  const std::optional<google::protobuf::Timestamp>& updated_at,
                                  const std::string& workspace_path) {
  // The timestamps and workspace path are parameters, filled in by the caller and not read from
  // `info`. An absent timestamp stays unset and does not become 1970.
  pb::Session out;
  out.set_id(info.session_id);
  out.set_agent_id(info.agent_id);
  out.set_cwd(info.cwd);
  if (info.title) {
    out.set_title(*info.title);
  }
  if (created_at) {
    *out.mutable_created_at() = *created_at;
  }
  if (updated_at) {
    *out.mutable_updated_at() = *updated_at;
  }
  if (info.modes) {
    *out.mutable_modes() = session_mode_state_to_proto(*info.modes);
  }
  for (const auto& option : info.config_options) {
    *out.add_config_options() = session_config_option_to_proto(option);
  }
  for (const auto& command : info.available_commands) {
    *out.add_available_commands() = available_command_to_proto(command);
  }
  out.set_workspace_path(workspace_path);
  out.set_kind(pb::SESSION_KIND_ACP);
  return out;
}

// Builds the session from its database row. Modes and commands are not filled in here;
// stored_modes_to_proto and stored_commands_to_proto convert those from their own text.
pb::Session session_row_to_proto(const db::SessionRow& row) {
  pb::Session out;
  out.set_id(row.id);
  out.set_agent_id(row.agent_id);
  out.set_cwd(row.cwd);
  out.set_workspace_path(row.workspace_path);
  if (row.title) {
    out.set_title(*row.title);
  }
  // A time that does not parse leaves the field unset, so one bad column does not cost the client
  // the whole session.
  if (auto t = stored_time_to_proto(row.created_at)) {
    *out.mutable_created_at() = *t;
  }
  if (auto t = stored_time_to_proto(row.updated_at)) {
    *out.mutable_updated_at() = *t;
  }
  for (const auto& option : stored_session_config_options(row.config_options_json)) {
    *out.add_config_options() = stored_config_option_to_proto(option);
  }
  out.set_kind(session_kind_to_proto(row.kind));
  if (row.exit_reason) {
    *out.mutable_terminal_exit() = terminal_exit_from_reason(*row.exit_reason);
  }
  return out;
}

// Content and thought hold the same kind of block and share its converter; only the field written
// tells them apart. Stored tool calls pass through tool_call_to_proto too, so the raw output rule
// applies to history as it does to live events.
pb::MessagePart StoredMessagePart::to_proto() const {
  pb::MessagePart out;
  std::visit(
      Overload{
          [&](const Content& p) { *out.mutable_content() = content_block_to_proto(p.block); },
          [&](const Thought& p) { *out.mutable_thought() = content_block_to_proto(p.block); },
          [&](const ToolCall& p) { *out.mutable_tool_call() = tool_call_to_proto(p.tool_call); },
          [&](const Plan& p) { *out.mutable_plan() = plan_to_proto(p.plan); },
      },
      value);
  return out;
}

pb::Message message_row_to_proto(const db::MessageRow& row) {
  pb::Message out;
  out.set_message_id(row.id);
  out.set_role(message_role_to_proto(row.role));
  for (const auto& part : read_stored_message_parts(row.parts_json)) {
    *out.add_parts() = part.to_proto();
  }
  if (auto t = stored_time_to_proto(row.created_at)) {
    *out.mutable_created_at() = *t;
  }
  return out;
}

// Nullopt means the text yielded no modes, which differs from a mode state with an empty list. The
// copying matches session_mode_state_to_proto but starts from the stored type, so a new mode field
// has to be added in both.
std::optional<pb::SessionModeState> stored_modes_to_proto(std::string_view text) {
  auto modes = read_stored_modes(text);
  if (!modes) {
    return std::nullopt;
  }
  pb::SessionModeState out;
  out.set_current_mode_id(modes->current_mode_id);
  for (const auto& mode : modes->available_modes) {
    auto* m = out.add_available_modes();
    m->set_id(mode.id);
    m->set_name(mode.name);
    if (mode.description) {
      m->set_description(*mode.description);
    }
  }
  return out;
}

// Produces one message per stored command, in the stored order; the hint is set only when the
// command has one.
std::vector<pb::AvailableCommand> stored_commands_to_proto(std::string_view text) {
  std::vector<pb::AvailableCommand> out;
  for (const auto& command : read_stored_commands(text)) {
    auto& c = out.emplace_back();
    c.set_name(command.name);
    c.set_description(command.description);
    if (command.input_hint) {
      c.set_input_hint(*command.input_hint);
    }
  }
  return out;
}

// Splits one stored text into an exit code or a signal name: "137" and "+137" give code 137, while
// "SIGKILL" and "-1" are passed on as signal text.
pb::TerminalExit terminal_exit_from_reason(std::string_view reason) {
  pb::TerminalExit out;
  // from_chars does not accept a leading plus, so it is removed first. A lone "+" leaves nothing
  // and ends up as signal text.
  std::string_view number = reason.starts_with('+') ? reason.substr(1) : reason;
  std::uint32_t code = 0;
  bool all_digits =
      !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
    // Digits alone are not enough, as the code must fit 32 bits: "4294967296" is out of range,
    // fails here and falls through to the signal field.
    if (ec == std::errc() && end == number.data() + number.size()) {
      out.set_exit_code(code);
      return out;
    }
  }
  // Uses the full reason and not `number`, so a leading plus is preserved in the text.
  out.set_signal(std::string(reason));
  return out;
}

// ---- from the wire -----------------------------------------------------------------------------

std::optional<ap::ContentBlock> proto_to_content_block(const pb::ContentBlock& block) {
  // The reverse of content_block_to_proto. A block whose content was never set gives nullopt, and
  // the caller decides what to do with it.
  switch (block.content_case()) {
  case pb::ContentBlock::kText:
    return ap::TextContent{.text = block.text().text()};
  case pb::ContentBlock::kImage: {
    const auto& image = block.image();
    // Always encodes the bytes, so data that had been passed through raw does not return in its
    // old form: "hi!" comes back as "aGkh".
    ap::ImageContent out{.data = base64_encode(image.data()), .mime_type = image.mime_type()};
    if (image.has_uri()) {
      out.uri = image.uri();
    }
    return out;
  }
  case pb::ContentBlock::kAudio:
    return ap::AudioContent{.data = base64_encode(block.audio().data()),
                            .mime_type = block.audio().mime_type()};
  case pb::ContentBlock::kResource: {
    const auto& res = block.resource();
    Json contents = Json::object();
    contents["uri"] = res.uri();
    if (res.has_mime_type()) {
      contents["mimeType"] = res.mime_type();
    }
    if (res.data_case() == pb::ResourceContent::kBlob) {
      contents["blob"] = base64_encode(res.blob());
    } else {
      // With neither kind of data set, an empty text is written, so the resource always has either
      // "text" or "blob".
      contents["text"] = res.data_case() == pb::ResourceContent::kText ? res.text() : "";
    }
    return ap::EmbeddedResource{.resource = std::move(contents)};
  }
  case pb::ContentBlock::kResourceLink: {
    const auto& link = block.resource_link();
    ap::ResourceLink out{.name = link.name(), .uri = link.uri()};
    if (link.has_mime_type()) {
      out.mime_type = link.mime_type();
    }
    if (link.has_title()) {
      out.title = link.title();
    }
    if (link.has_description()) {
      out.description = link.description();
    }
    if (link.has_size()) {
      out.size = link.size();
    }
    return out;
  }
  case pb::ContentBlock::CONTENT_NOT_SET:
    break;
  }
  return std::nullopt;
}

} // namespace server::convert
