/*
 * Converts config options, mode state, commands and message parts between ACP records and the JSON
 * text of their columns, with plain stored records in between. Reading parses a text strictly in
 * one pass and then takes it element by element, so one bad element of an array costs only itself;
 * what an agent offers is then cut to the session's bounds. Unreadable text is logged and becomes
 * an empty list or no mode state, whereas a failed write is returned to the caller. The last
 * functions fold streamed chunks and tool call updates into existing records in place.
 */
#include "server/convert/stored.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/protocol/json_rpc.h"
#include "acp/protocol/json_write.h"
#include "acp/session/bounds.h"
#include "log/log.h"
#include "util/try.h"

namespace server::convert {

namespace ap = acp::protocol;
namespace sb = acp::session;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "server::convert";
// What the agent reader accepts can be read back: a stored part wraps its record in as many levels
// (the column's array, the part, its payload) as an agent's line does (the message, its params,
// the update), so the two share one limit.
constexpr std::size_t kMaxNesting = ap::kMaxNesting;

// The error is a reason in words, meant only for the debug log; no code here branches on its text.
template <class T> using ReadResult = std::expected<T, std::string>;

// A parsed column text. For a top-level array, `unreadable[i]` says why element i cannot be read
// (a member repeated or nesting too deep somewhere inside it): that element alone is skipped.
struct StrictDoc {
  // When this is an array, `unreadable` has exactly one entry per built element; for any other
  // root it stays empty, and a repeated member or excess depth fails the whole text instead.
  Json value;
  std::vector<std::optional<std::string>> unreadable;
};

// Builds the value of a column text in one pass over nlohmann's event parser, checking what its
// own parse does not: repeated members and the nesting limit. (Its parse with a callback checks
// them too, but looks through the whole enclosing array each time an object ends: a column of a
// few hundred thousand records took minutes.) Past `keep` elements, the rest of an array is still
// read, to tell whether the text is readable, but not built.
class StrictBuilder {
public:
  // Keeps a reference to `doc` and fills it in place, so `doc` must stay where it is until the
  // parse ends: the open containers are tracked by pointers into it.
  StrictBuilder(StrictDoc& doc, std::size_t keep) : doc_(doc), keep_(keep) {}

  // Set when a handler has returned false, which is also what makes the parser stop.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t n, const std::string&) { return put(Json(n)); }
  bool string(Json::string_t& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Must look for a duplicate before the value arrives, because slot() uses operator[] and would
  // silently reuse the existing member. In [{"a":1,"a":2},{"a":3}] element 0 is marked and parsing
  // goes on, so element 1 survives; in {"a":1,"a":2} there is no element to give up and the parse
  // fails.
  bool key(Json::string_t& key) {
    // Inside an unbuilt container there is no object to compare with, so repeats there go
    // unnoticed and key_ is left alone.
    if (skipping())
      return true;
    Json& object = *open_.back().value;
    if (object.contains(key)) {
      if (!in_top_array())
        return fail("duplicate field \"" + key + "\"");
      mark("repeated member");
    }
    key_ = std::move(key);
    return true;
  }

  // Returning false instead of throwing lets parse_strict report bad syntax as an ordinary error
  // value.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

private:
  struct Open {
    // The pointer stays valid because a parent array grows only when its next element starts, by
    // which time the earlier child has been closed and its entry popped.
    Json* value; // null while the container is not built
    std::size_t count = 0;
  };

  // Looking at the innermost container is enough: slot() gives null for everything inside an
  // unbuilt one, so the null passes down to each nested level.
  [[nodiscard]] bool skipping() const { return !open_.empty() && open_.back().value == nullptr; }
  // True once the top-level array has a built element that can carry a mark. Before that, and for
  // a root that is not an array, a problem has to fail the whole text.
  [[nodiscard]] bool in_top_array() const { return top_is_array_ && !doc_.unreadable.empty(); }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  // The last entry belongs to the element being built, since elements past `keep` are skipped and
  // never reach this point. The first reason found is kept.
  void mark(std::string why) {
    if (!doc_.unreadable.back())
      doc_.unreadable.back() = std::move(why);
  }

  // Where the next value goes: its slot, or null when it is not built.
  Json* slot() {
    if (open_.empty())
      return &doc_.value;
    Open& parent = open_.back();
    if (parent.value == nullptr)
      return nullptr;
    // key_ still names this member here: a nested object changes it only after its own slot has
    // been taken.
    if (parent.value->is_object())
      return &(*parent.value)[key_];
    // Counts unbuilt elements too. With `keep` 2, the elements at counts 0 and 1 are built and the
    // third, at count 2, gets no slot. Members of objects are not limited.
    if (parent.count++ >= keep_)
      return nullptr;
    // Only a direct child of the root array adds an entry, and in step with push_back below, so
    // that index i means the same element in both lists.
    if (open_.size() == 1 && top_is_array_)
      doc_.unreadable.emplace_back();
    parent.value->push_back(Json());
    return &parent.value->back();
  }

  bool put(Json value) {
    // A value without a slot is dropped, yet parsing continues, so a syntax error further on is
    // still found.
    if (Json* at = slot())
      *at = std::move(value);
    return true;
  }

  bool open(Json empty) {
    // Nothing is open only when the root itself starts, so this is decided once per text.
    if (open_.empty())
      top_is_array_ = empty.is_array();
    Json* at = slot();
    // open_.size() counts the containers around the new one, so adding 1 gives its own level: the
    // root is level 1, and a container at level kMaxNesting is still accepted. Scalars add no
    // level, and containers already being skipped are not checked.
    if (at != nullptr && open_.size() + 1 > kMaxNesting) {
      if (!in_top_array())
        return fail("nested more than " + std::to_string(kMaxNesting) + " deep");
      // Nothing below this level is built: copying or comparing it would recurse as deep.
      mark("nested more than " + std::to_string(kMaxNesting) + " deep");
      // The slot taken above stays as a null value, which does no harm because read_elements
      // passes over the marked element.
      at = nullptr;
    }
    if (at != nullptr)
      *at = std::move(empty);
    // An unbuilt container is pushed as well, since its end event will pop one entry; without it
    // close() would remove the parent.
    open_.push_back({at});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  StrictDoc& doc_;
  std::size_t keep_;
  std::vector<Open> open_;
  std::string key_;
  bool top_is_array_ = false;
  std::optional<std::string> failure_;
};

// `keep` bounds how many elements of each array are built.
ReadResult<StrictDoc> parse_strict(std::string_view text,
                                   std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  // nlohmann skips a leading byte order mark; a stored text never has one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("byte order mark before the value"));
  }
  StrictDoc doc;
  StrictBuilder builder(doc, keep);
  // The parser also demands that nothing but whitespace follows the value. Empty text is a syntax
  // error here, not an empty value.
  if (!Json::sax_parse(text, &builder)) {
    return std::unexpected(builder.failure().value_or("unreadable"));
  }
  return doc;
}

void log_skipped(std::string_view what, std::size_t index, const std::string& why) {
  LOG_DEBUG(kTarget, "skipped unreadable stored element",
            {{"element", what}, {"index", index}, {"error", why}});
}

void log_unreadable(std::string_view what, const std::string& why) {
  LOG_DEBUG(kTarget, "unreadable stored JSON", {{"column", what}, {"error", why}});
}

// A null counts as a wrong type here, unlike in optional_string.
ReadResult<std::string> required_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) {
    return std::unexpected(std::string("missing field \"") + key + "\"");
  }
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type for \"") + key + "\": expected a string");
  }
  return it->get<std::string>();
}

// Absent and null both read as no value, but any other type is an error that makes the enclosing
// record unreadable.
ReadResult<std::optional<std::string>> optional_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type for \"") + key + "\": expected a string");
  }
  return it->get<std::string>();
}

// The readable elements of an array; each unreadable one is skipped and logged.
template <class T, class ReadOne>
std::vector<T> read_elements(const Json& array,
                             const std::vector<std::optional<std::string>>* unreadable,
                             std::string_view what, ReadOne read_one) {
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    // Checked before read_one, because a marked element may be only partly built, or have had one
    // repeated member overwrite another, and could still look like a valid record.
    if (unreadable != nullptr && i < unreadable->size() && (*unreadable)[i]) {
      // The index logged is the position among the parsed elements, not the position in the
      // result, which shifts after each skip.
      log_skipped(what, i, *(*unreadable)[i]);
      continue;
    }
    ReadResult<T> one = read_one(array[i]);
    if (!one) {
      log_skipped(what, i, one.error());
      continue;
    }
    out.push_back(std::move(*one));
  }
  return out;
}

// A list member: absent reads as empty, null or any other non-array is unreadable.
template <class T, class ReadOne>
ReadResult<std::vector<T>> list_member(const Json& j, const char* key, std::string_view what,
                                       ReadOne read_one) {
  auto it = j.find(key);
  if (it == j.end()) {
    return std::vector<T>{};
  }
  if (!it->is_array()) {
    return std::unexpected(std::string("invalid type for \"") + key + "\": expected an array");
  }
  // No marks are passed because they exist only for elements of the root array. An element that
  // lacks a field is skipped on its own: a config option with three choices, one of them without a
  // name, keeps the other two.
  return read_elements<T>(*it, nullptr, what, read_one);
}

// Without this check a number or string would be reported as missing its first field, since find()
// on a value that is not an object finds nothing.
ReadResult<void> require_object(const Json& j) {
  if (!j.is_object()) {
    return std::unexpected(std::string("invalid type: expected an object"));
  }
  return {};
}

ReadResult<StoredConfigSelectOption> read_select_option(const Json& j) {
  TRY(require_object(j));
  StoredConfigSelectOption o;
  o.value = TRY(required_string(j, "value"));
  o.name = TRY(required_string(j, "name"));
  o.description = TRY(optional_string(j, "description"));
  return o;
}

ReadResult<StoredConfigOption> read_config_option(const Json& j) {
  TRY(require_object(j));
  StoredConfigOption o;
  o.id = TRY(required_string(j, "id"));
  o.name = TRY(required_string(j, "name"));
  o.description = TRY(optional_string(j, "description"));
  o.category = TRY(optional_string(j, "category"));
  // Required even for an option that is not a select: the writer then stores an empty string, so
  // the member is still present.
  o.current_value = TRY(required_string(j, "current_value"));
  o.options = TRY(list_member<StoredConfigSelectOption>(j, "options", "config select option",
                                                        read_select_option));
  return o;
}

ReadResult<StoredMode> read_mode(const Json& j) {
  TRY(require_object(j));
  StoredMode m;
  m.id = TRY(required_string(j, "id"));
  m.name = TRY(required_string(j, "name"));
  m.description = TRY(optional_string(j, "description"));
  return m;
}

// The root of this column is an object, so the whole state is lost when current_mode_id is
// missing, while an unreadable mode only drops out of the list.
ReadResult<StoredModeState> read_mode_state(const Json& j) {
  TRY(require_object(j));
  StoredModeState s;
  s.current_mode_id = TRY(required_string(j, "current_mode_id"));
  s.available_modes = TRY(list_member<StoredMode>(j, "available_modes", "mode", read_mode));
  return s;
}

ReadResult<StoredCommand> read_command(const Json& j) {
  TRY(require_object(j));
  StoredCommand c;
  c.name = TRY(required_string(j, "name"));
  c.description = TRY(required_string(j, "description"));
  c.input_hint = TRY(optional_string(j, "input_hint"));
  return c;
}

// Hands the payload to the protocol's own parser, so a stored record is held to the same form as
// one from the agent. The error's data, when present, is preferred to its message for the log.
template <class T> ReadResult<T> read_acp(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) {
    return std::unexpected(std::string("missing field \"") + key + "\"");
  }
  auto parsed = ap::parse<T>(*it);
  if (!parsed) {
    return std::unexpected(parsed.error().data ? parsed.error().data->dump()
                                               : parsed.error().message);
  }
  return std::move(*parsed);
}

// The tag decides which member holds the payload; "content" and "thought" both keep their block
// under "content". An unknown tag is an error for this part only, so its neighbours in the message
// are still read.
ReadResult<StoredMessagePart> read_message_part(const Json& j) {
  TRY(require_object(j));
  auto type = TRY(required_string(j, "type"));
  if (type == "content") {
    return StoredMessagePart::content(TRY(read_acp<ap::ContentBlock>(j, "content")));
  }
  if (type == "thought") {
    return StoredMessagePart::thought(TRY(read_acp<ap::ContentBlock>(j, "content")));
  }
  if (type == "tool_call") {
    return StoredMessagePart::tool_call(TRY(read_acp<ap::ToolCall>(j, "tool_call")));
  }
  if (type == "plan") {
    return StoredMessagePart::plan(TRY(read_acp<ap::Plan>(j, "plan")));
  }
  return std::unexpected("unknown part type \"" + type + "\"");
}

// A column holding an array of records.
template <class T, class ReadOne>
std::vector<T> read_array_column(std::string_view text, std::string_view what, ReadOne read_one,
                                 std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  // `keep` applies to each array in the text, nested ones included, not just to the column's own.
  auto doc = parse_strict(text, keep);
  if (!doc) {
    log_unreadable(what, doc.error());
    return {};
  }
  if (!doc->value.is_array()) {
    log_unreadable(what, "expected an array");
    return {};
  }
  return read_elements<T>(doc->value, &doc->unreadable, what, read_one);
}

// ---- writing -----------------------------------------------------------------------------------

void put_optional(OJson& j, const char* key, const std::optional<std::string>& v) {
  if (v) {
    j[key] = *v;
  }
}

// The ordered JSON type writes members in the order they are assigned, so reordering these lines
// changes the stored text.
OJson select_option_json(const StoredConfigSelectOption& o) {
  OJson j = OJson::object();
  j["value"] = o.value;
  j["name"] = o.name;
  put_optional(j, "description", o.description);
  return j;
}

OJson config_option_json(const StoredConfigOption& o) {
  OJson j = OJson::object();
  j["id"] = o.id;
  j["name"] = o.name;
  put_optional(j, "description", o.description);
  put_optional(j, "category", o.category);
  j["current_value"] = o.current_value;
  OJson options = OJson::array();
  for (const auto& s : o.options) {
    options.push_back(select_option_json(s));
  }
  j["options"] = std::move(options);
  return j;
}

OJson mode_state_json(const StoredModeState& s) {
  OJson j = OJson::object();
  j["current_mode_id"] = s.current_mode_id;
  OJson modes = OJson::array();
  for (const auto& m : s.available_modes) {
    OJson mode = OJson::object();
    mode["id"] = m.id;
    mode["name"] = m.name;
    put_optional(mode, "description", m.description);
    modes.push_back(std::move(mode));
  }
  j["available_modes"] = std::move(modes);
  return j;
}

OJson command_json(const StoredCommand& c) {
  OJson j = OJson::object();
  j["name"] = c.name;
  j["description"] = c.description;
  put_optional(j, "input_hint", c.input_hint);
  return j;
}

// The stored tool call leaves out what the schema's defaults already say.
Json stored_tool_call_json(const ap::ToolCall& call) {
  // Works on the JSON copy, so the caller's record keeps its explicit values.
  Json j = ap::to_value(call);
  if (auto it = j.find("kind"); it != j.end() && *it == "other") {
    j.erase(it);
  }
  if (auto it = j.find("status"); it != j.end() && *it == "pending") {
    j.erase(it);
  }
  // Only a null oldText is removed; a string, even an empty one, stays. Items without that member
  // pass through unchanged.
  if (auto it = j.find("content"); it != j.end()) {
    for (auto& item : *it) {
      if (auto old = item.find("oldText"); old != item.end() && old->is_null()) {
        item.erase(old);
      }
    }
  }
  return j;
}

// A part's tag and payload: the stored part is {"type":tag,key:payload}, in that order.
struct PartPayload {
  // Both views point at string literals from part_payload, so they stay valid after the part is
  // gone.
  std::string_view tag;
  std::string_view key;
  Json payload;
};

PartPayload part_payload(const StoredMessagePart& part) {
  return std::visit(
      [](const auto& p) -> PartPayload {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StoredMessagePart::Content>) {
          return {"content", "content", ap::to_value(p.block)};
        } else if constexpr (std::is_same_v<P, StoredMessagePart::Thought>) {
          return {"thought", "content", ap::to_value(p.block)};
        } else if constexpr (std::is_same_v<P, StoredMessagePart::ToolCall>) {
          return {"tool_call", "tool_call", stored_tool_call_json(p.tool_call)};
        } else {
          // Takes whichever alternative the tests above leave over, so a new kind of part needs
          // its own branch here and in read_message_part.
          return {"plan", "plan", ap::to_value(p.plan)};
        }
      },
      part.value);
}

// Must give the same shape as the text built by hand in serialize_message_parts, which falls back
// to this function.
OJson message_part_json(const StoredMessagePart& part) {
  auto [tag, key, payload] = part_payload(part);
  OJson j = OJson::object();
  j["type"] = tag;
  // The payload comes from the unordered type, whose members are sorted by name, and the
  // conversion keeps that order; only the part's own two members are in the order written here.
  j[std::string(key)] = OJson(std::move(payload));
  return j;
}

// The text nlohmann's strict dump writes, through the wire's faster encoder; for a value it
// refuses (text that is not UTF-8), nlohmann's own words.
WriteResult<std::string> dump(const OJson& j) {
  std::string out;
  if (ap::append_json(out, j, ap::InvalidUtf8::Refuse)) {
    return out;
  }
  // A refusal by the encoder may leave partial text in `out`, so that is abandoned and the value
  // is written afresh. If nlohmann accepts it after all, its text is the result.
  try {
    return j.dump();
  } catch (const OJson::exception& e) {
    return std::unexpected(JsonWriteError(e.what()));
  }
}

template <class T, class ToJson>
WriteResult<std::string> dump_array(const std::vector<T>& items, ToJson to_json) {
  OJson array = OJson::array();
  for (const auto& item : items) {
    array.push_back(to_json(item));
  }
  return dump(array);
}

// Folds one category into "other" before storing; every other word passes through as it is.
std::string category_word(const std::string& category) {
  return category == "model_config" ? std::string("other") : category;
}

// Returns a pointer into `command`, valid only while that command lives unchanged, or null when
// the input is absent, is not an object or has no string hint.
const ap::Json* hint_of(const ap::AvailableCommand& command) {
  if (!command.input || !command.input->is_object()) {
    return nullptr;
  }
  auto it = command.input->find("hint");
  return it != command.input->end() && it->is_string() ? &*it : nullptr;
}

} // namespace

// ---- records from ACP --------------------------------------------------------------------------

StoredConfigOption stored_config_option_from_acp(const ap::SessionConfigOption& option) {
  StoredConfigOption out;
  out.id = option.id;
  out.name = option.name;
  out.description = option.description;
  if (option.category) {
    out.category = category_word(*option.category);
  }
  // An option of another kind is still stored, with an empty current value and no choices.
  if (const auto* select = std::get_if<ap::SessionConfigSelect>(&option.kind)) {
    out.current_value = select->current_value;
    auto add = [&](const ap::SessionConfigSelectOption& choice) {
      out.options.push_back({choice.value, choice.name, choice.description});
    };
    if (const auto* flat =
            std::get_if<std::vector<ap::SessionConfigSelectOption>>(&select->options)) {
      for (const auto& choice : *flat) {
        add(choice);
      }
    } else {
      // Groups are flattened in order and their own details dropped: groups of 2 and 3 choices
      // become one list of 5.
      for (const auto& group :
           std::get<std::vector<ap::SessionConfigSelectGroup>>(select->options)) {
        for (const auto& choice : group.options) {
          add(choice);
        }
      }
    }
  }
  return out;
}

StoredModeState stored_mode_state_from_acp(const ap::SessionModeState& s) {
  StoredModeState out;
  out.current_mode_id = s.current_mode_id;
  for (const auto& m : s.available_modes) {
    out.available_modes.push_back({m.id, m.name, m.description});
  }
  return out;
}

// Copies the hint out, so the result does not depend on the command's lifetime.
std::optional<std::string> command_input_hint(const ap::AvailableCommand& command) {
  if (const auto* hint = hint_of(command)) {
    return hint->get<std::string>();
  }
  return std::nullopt;
}

StoredCommand stored_command_from_acp(const ap::AvailableCommand& command) {
  return {command.name, command.description, command_input_hint(command)};
}

// ---- writers -----------------------------------------------------------------------------------

WriteResult<std::string>
serialize_config_options_for_storage(const std::vector<ap::SessionConfigOption>& options) {
  return dump_array(options, [](const ap::SessionConfigOption& o) {
    return config_option_json(stored_config_option_from_acp(o));
  });
}

WriteResult<std::string> serialize_modes_for_storage(const ap::SessionModeState& modes) {
  return serialize_stored_modes(stored_mode_state_from_acp(modes));
}

WriteResult<std::string>
serialize_commands_for_storage(const std::vector<ap::AvailableCommand>& commands) {
  return dump_array(commands, [](const ap::AvailableCommand& c) {
    return command_json(stored_command_from_acp(c));
  });
}

// The parts are written straight into the text, each payload once: a reply's parts carry most of
// its words, and copying them into one ordered document first cost as much as writing them.
WriteResult<std::string> serialize_message_parts(const std::vector<StoredMessagePart>& parts) {
  std::string out = "[";
  for (const auto& part : parts) {
    // More than the opening bracket means a part has been written, so commas fall only between
    // parts. No parts give "[]", and a single plan gives [{"type":"plan","plan":...}].
    if (out.size() > 1) {
      out += ',';
    }
    const auto [tag, key, payload] = part_payload(part);
    // Tag and key go in without escaping, which holds only as long as part_payload takes them from
    // fixed words with no quotes or backslashes.
    out += R"({"type":")";
    out += tag;
    out += R"(",")";
    out += key;
    out += R"(":)";
    // On refusal the text so far is thrown away and all parts are converted again, a cost paid
    // only on this path.
    if (!ap::append_json(out, payload, ap::InvalidUtf8::Refuse)) {
      return dump_array(parts, message_part_json); // names what it refuses
    }
    out += '}';
  }
  out += ']';
  return out;
}

WriteResult<std::string>
serialize_stored_config_options(const std::vector<StoredConfigOption>& options) {
  return dump_array(options, config_option_json);
}

WriteResult<std::string> serialize_stored_modes(const StoredModeState& modes) {
  return dump(mode_state_json(modes));
}

WriteResult<std::string> serialize_stored_commands(const std::vector<StoredCommand>& commands) {
  return dump_array(commands, command_json);
}

// ---- readers -----------------------------------------------------------------------------------

// What an agent offers is bounded as the live session bounds it (acp/session/bounds.h), on
// reading too: a row written by an older server may hold any amount.
std::vector<StoredConfigOption> stored_session_config_options(std::string_view text) {
  auto options = read_array_column<StoredConfigOption>(text, "config option", read_config_option,
                                                       sb::kMaxListLength);
  // Done before the count is limited, so that options dropped here do not use up places that later
  // ones could take.
  std::erase_if(options, [](const auto& option) { return !sb::id_fits(option.current_value); });
  sb::keep_first(options, sb::kMaxConfigOptions,
                 [](const auto& option) -> const std::string& { return option.id; });
  // Shared by all options in order, so early ones can leave little for later ones. If the session
  // allowed 100 choices and an option 60, a first option using 60 would leave the second at most
  // 40.
  std::size_t budget = sb::kMaxChoicesPerSession;
  for (auto& option : options) {
    sb::cut_option_texts(option);
    // Taking the smaller of the two limits keeps the unsigned budget from wrapping, provided
    // bound_choices returns no more than the limit it was given.
    budget -= sb::bound_choices(option.options, std::min(sb::kMaxChoicesPerOption, budget));
  }
  return options;
}

std::optional<StoredModeState> read_stored_modes(std::string_view text) {
  // An empty column means that no mode state was stored, so it is not logged as unreadable.
  if (text.empty()) {
    return std::nullopt;
  }
  auto doc = parse_strict(text, sb::kMaxListLength);
  if (!doc) {
    log_unreadable("mode state", doc.error());
    return std::nullopt;
  }
  auto state = read_mode_state(doc->value);
  if (!state) {
    log_unreadable("mode state", state.error());
    return std::nullopt;
  }
  // The state needs a usable current mode, so an id that does not fit discards all of it, the list
  // of modes included.
  if (!sb::id_fits(state->current_mode_id)) {
    return std::nullopt;
  }
  sb::bound_mode_list(state->available_modes);
  return std::move(*state);
}

std::vector<StoredCommand> read_stored_commands(std::string_view text) {
  auto commands =
      read_array_column<StoredCommand>(text, "command", read_command, sb::kMaxListLength);
  sb::bound_command_list(commands);
  // Runs after the list is bounded, so only the commands that remain have their hints cut.
  for (auto& command : commands) {
    sb::cut_text(command.input_hint, sb::kMaxTextBytes);
  }
  return commands;
}

// Passes no `keep`, unlike the readers above: each part of a message is built, and the readable
// ones come back in stored order.
std::vector<StoredMessagePart> read_stored_message_parts(std::string_view text) {
  return read_array_column<StoredMessagePart>(text, "message part", read_message_part);
}

// ---- folding a prompt turn ---------------------------------------------------------------------

namespace {

// Tells whether two resources differ in nothing this code compares but the payload text. Absent
// and null count as equal, so {"uri":"a","mimeType":null} matches {"uri":"a"}, while a differing
// uri does not.
bool same_resource_form(const Json& a, const Json& b, const char* payload) {
  auto equal_member = [&](const char* key) {
    auto ia = a.find(key);
    auto ib = b.find(key);
    bool absent_a = ia == a.end() || ia->is_null();
    bool absent_b = ib == b.end() || ib->is_null();
    return absent_a == absent_b && (absent_a || *ia == *ib);
  };
  // The order matters: both values must be objects that contain the payload before its find()
  // result may be dereferenced.
  return a.is_object() && b.is_object() && a.contains(payload) && b.contains(payload) &&
         (*a.find(payload)).is_string() && (*b.find(payload)).is_string() && equal_member("uri") &&
         equal_member("mimeType") && equal_member("_meta");
}

} // namespace

// True means `earlier` now holds the text of both and `later` may be dropped; false means
// `earlier` is untouched and the caller must keep `later` separately.
bool merge_content_blocks(ap::ContentBlock& earlier, const ap::ContentBlock& later) {
  if (auto* text = std::get_if<ap::TextContent>(&earlier)) {
    if (const auto* more = std::get_if<ap::TextContent>(&later)) {
      text->text += more->text;
      return true;
    }
    return false;
  }
  // Only the text form of an embedded resource can grow; a blob is base64 like image and audio.
  if (auto* res = std::get_if<ap::EmbeddedResource>(&earlier)) {
    const auto* more = std::get_if<ap::EmbeddedResource>(&later);
    if (more == nullptr || res->annotations != more->annotations || res->meta != more->meta ||
        !same_resource_form(res->resource, more->resource, "text")) {
      return false;
    }
    auto& target = res->resource["text"];
    // same_resource_form has already shown that both texts exist and are strings, which the const
    // operator[] on `more` relies on.
    target = target.get<std::string>() + more->resource["text"].get<std::string>();
    return true;
  }
  return false;
}

// Merges only with the last part, and only within the same kind, so the order of the turn is kept.
// Content "Hel", content "lo", thought "x", content "y" become three parts: "Hello", "x" and "y".
// Tool calls and plans start a new part each time.
void append_message_part(std::vector<StoredMessagePart>& parts, StoredMessagePart part) {
  if (!parts.empty()) {
    auto& last = parts.back().value;
    if (auto* c = std::get_if<StoredMessagePart::Content>(&part.value)) {
      if (auto* prev = std::get_if<StoredMessagePart::Content>(&last);
          prev != nullptr && merge_content_blocks(prev->block, c->block)) {
        return;
      }
    } else if (auto* t = std::get_if<StoredMessagePart::Thought>(&part.value)) {
      if (auto* prev = std::get_if<StoredMessagePart::Thought>(&last);
          prev != nullptr && merge_content_blocks(prev->block, t->block)) {
        return;
      }
    }
  }
  // Reached with `part` still whole, because a merge only reads from it and a failed one changes
  // nothing.
  parts.push_back(std::move(part));
}

// Fields absent from the update keep their value; present ones replace it. No ids are compared, so
// the caller must pick the call that the update belongs to.
void apply_tool_call_update(ap::ToolCall& call, const ap::ToolCallUpdate& update) {
  if (update.title) {
    call.title = *update.title;
  }
  if (update.status) {
    call.status = *update.status;
  }
  if (update.kind) {
    call.kind = *update.kind;
  }
  if (update.content) {
    // Replaces the whole list and does not append: a call with two items and an update with one
    // ends up with one, and an empty list clears it. Locations work the same way.
    call.content = *update.content;
  }
  if (update.locations) {
    call.locations = *update.locations;
  }
  if (update.raw_input) {
    call.raw_input = *update.raw_input;
  }
  if (update.raw_output) {
    call.raw_output = *update.raw_output;
  }
}

} // namespace server::convert
