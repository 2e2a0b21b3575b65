/*
 * Turns the protocol's message structs into JSON and back. Records are described by constexpr
 * member lists (kRecord); write_record and read_record walk the same list in order, so keys and
 * presence rules cannot drift apart between the two directions. The to_json and from_json
 * functions near the end are what nlohmann finds by argument-dependent lookup, and a nested record
 * or union comes back through them. Tagged unions go through write_tagged and read_tagged with a
 * table of tags, while session updates are told apart by a hand-written chain. Input of the wrong
 * shape throws an nlohmann exception, and the only shared data are compile-time tables.
 */
#include "acp/protocol/schema.h"

#include <array>
#include <concepts>
#include <tuple>
#include <utility>

namespace acp::protocol {

namespace {

using nlohmann::json;

// Our records go through their to_json explicitly: letting nlohmann's converting constructor find
// them trips GCC 12 over the constructor's noexcept specification ("depends on itself").
Json val(const Json& x) {
  // Being a plain function, this overload beats the templates below for a Json argument, so such a
  // member is copied as it stands.
  return x;
}
// Declared ahead for the vector overload: a std::string element has no tie to this namespace, so
// argument-dependent lookup would not find a template declared later.
template <class T> Json val(const T& x);
template <class T> Json val(const std::vector<T>& xs) {
  // Starts as an array, not as a default Json, so that an empty list is written as [] and not as
  // null.
  Json a = Json::array();
  for (const auto& x : xs)
    a.push_back(val(x));
  return a;
}
// Numbers, bools and strings convert directly. The rest, such as records or StopReason, go to the
// to_json that nlohmann's serializer selects for the type.
template <class T> Json val(const T& x) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(x);
  } else {
    Json j;
    nlohmann::adl_serializer<T>::to_json(j, x);
    return j;
  }
}

// std::integral also holds for bool. Leaving it out sends a bool member to get<bool>(), which
// rejects numbers, instead of to the integer reader.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Integers are read exactly or not at all (see exact_integer).
template <Integer T> T integer_member(const Json& value, const char* key) {
  auto n = exact_integer<T>(value);
  // The error names the key, because the offending value alone would not tell which member was
  // wrong.
  if (!n)
    throw json::out_of_range::create(
        406, std::string(key) + " is not an integer in the range of its field", &value);
  return *n;
}

// The value of member `key`, read as a T.
template <class T> T read_value(const Json& value, const char* key) {
  // Plain get<T>() would convert silently: 1.5 would become 1, and 300 read into an unsigned 8-bit
  // field would become 44. Integer members therefore take the exact path, which throws instead.
  if constexpr (Integer<T>)
    return integer_member<T>(value, key);
  else
    return value.get<T>();
}

// The member, unless it is absent or null.
const Json* given(const Json& j, const char* key) {
  // The result points into j rather than at a copy, so it may be used only while j lives
  // unchanged. {} and {"title": null} both give nullptr for "title"; a reader that must tell them
  // apart has to call find itself.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Needed before the fields are read: find() on a non-object merely reports the end, so without
// this check a string sent for a record of optional members would read as an empty record.
void require_object(const Json& j, const char* what) {
  if (!j.is_object())
    throw json::type_error::create(302, std::string(what) + " must be an object", &j);
}

// A JSON object minus the named members.
template <class Keys = std::initializer_list<const char*>>
Json without(const Json& j, const Keys& keys) {
  // Works on a copy, and erasing a key that is not there does nothing. The default template
  // argument is what lets callers pass a braced list, from which Keys cannot be deduced.
  Json out = j;
  for (const char* k : keys)
    out.erase(k);
  return out;
}

// ---- record descriptions -----------------------------------------------------------------------
// Each record lists its members once, in reading order, as (JSON key, member, presence); both
// conversions are derived from that list. A shape mismatch throws at the first member listed.

enum class Presence {
  Required,     // must be there; always written
  Defaulted,    // absent or null reads as the member type's default; always written
  OmittedEmpty, // as Defaulted, but an empty list is left out when written
  Optional,     // std::optional: absent or null reads as none; none is left out
  Nullable,     // std::optional: absent or null reads as none; none is written as null
  Tristate,     // MaybeUndefined: absent, null and a value each kept
  Rest,         // Json, listed last: every member the others do not name; written under them
};

// The presence is part of the type, so write_field and read_field pick their branch at compile
// time and a branch need only compile for members that fit it. M is the full member type,
// including std::optional where there is one. The key is null for Rest.
template <Presence P, class R, class M> struct Field {
  const char* key;
  M R::*member;
};

// A member whose JSON form spreads over the record itself (a kind tag and what it carries).
template <class R, class M> struct CustomField {
  // With no key here, named_keys passes this field over. In a record that also had a Rest, the
  // members handled by a custom field would show up in the rest as well.
  M R::*member;
  // Receives the record as written so far, and may add several members or replace earlier ones.
  void (*write)(Json& record, const M& value);
  // Receives the whole record object rather than one member, and must throw on its own if
  // something it needs is absent.
  void (*read)(const Json& record, M& value);
};

// These helpers deduce the record and member types from the member pointer, so a description
// states just the key and the pointer while the presence travels in the return type.
template <class R, class M>
constexpr Field<Presence::Required, R, M> req(const char* key, M R::*m) {
  return {key, m};
}
template <class R, class M>
constexpr Field<Presence::Defaulted, R, M> def(const char* key, M R::*m) {
  return {key, m};
}
// The member type needs empty(), which write_field calls to decide whether to write the key.
template <class R, class M>
constexpr Field<Presence::OmittedEmpty, R, M> def_omit_empty(const char* key, M R::*m) {
  return {key, m};
}
// Taking a pointer to a std::optional makes the compiler refuse this presence for a member that
// cannot represent "none".
template <class R, class M>
constexpr Field<Presence::Optional, R, std::optional<M>> opt(const char* key,
                                                             std::optional<M> R::*m) {
  return {key, m};
}
// Reads just like opt; the two differ in writing, where an unset member here still produces its
// key with null.
template <class R, class M>
constexpr Field<Presence::Nullable, R, std::optional<M>> nullable(const char* key,
                                                                  std::optional<M> R::*m) {
  return {key, m};
}
template <class R, class M>
constexpr Field<Presence::Tristate, R, MaybeUndefined<M>> tristate(const char* key,
                                                                   MaybeUndefined<M> R::*m) {
  return {key, m};
}
// The null key marks the field as nameless, so named_keys does not list it among the keys to
// strip.
template <class R> constexpr Field<Presence::Rest, R, Json> rest(Json R::*m) {
  return {nullptr, m};
}
// Compiles because Meta is itself a std::optional, so an absent or null _meta reads as none and
// none is left out.
template <class R> constexpr auto meta(Meta R::*m) {
  return opt("_meta", m);
}
// Plain function pointers, unlike std::function, keep the whole record description a constant
// expression.
template <class R, class M>
constexpr CustomField<R, M> custom(M R::*m, void (*write)(Json&, const M&),
                                   void (*read)(const Json&, M&)) {
  return {m, write, read};
}

// The order of the tuple is the order in which members are written and read, and so decides which
// of several bad members is reported first.
template <class... F> struct Record {
  const char* name; // in the error for a value that is not an object
  // When set, a JSON null is accepted in place of the object and gives the default record;
  // otherwise null fails like any other non-object.
  bool null_reads_empty;
  std::tuple<F...> fields;
};
template <class... F> constexpr Record<F...> record(const char* name, F... fields) {
  return {name, false, {fields...}};
}
// Some agents answer with null where the record has nothing required; it reads as the empty
// record.
template <class... F> constexpr Record<F...> record_or_null(const char* name, F... fields) {
  return {name, true, {fields...}};
}

// Every record's description; defined below for each record.
template <class T> constexpr auto kRecord = nullptr;

// Chosen by overload resolution over the Field version below, since a CustomField has no key or
// presence to go by.
template <class R, class M> void write_field(Json& j, const R& r, const CustomField<R, M>& f) {
  f.write(j, r.*f.member);
}
template <Presence P, class R, class M>
void write_field(Json& j, const R& r, const Field<P, R, M>& f) {
  const M& v = r.*f.member;
  // Written unconditionally, so a defaulted member appears in the output even when it holds its
  // default value.
  if constexpr (P == Presence::Required || P == Presence::Defaulted) {
    j[f.key] = val(v);
  } else if constexpr (P == Presence::OmittedEmpty) {
    if (!v.empty())
      j[f.key] = val(v);
  } else if constexpr (P == Presence::Optional) {
    if (v)
      j[f.key] = val(*v);
  } else if constexpr (P == Presence::Nullable) {
    // An unset diff oldText comes out as "oldText": null, where an Optional member would leave the
    // key out.
    j[f.key] = v ? val(*v) : Json(nullptr);
  } else if constexpr (P == Presence::Tristate) {
    // Three outcomes: null writes null, a value writes the value, and undefined matches neither
    // test and writes nothing.
    if (v.is_null())
      j[f.key] = nullptr;
    else if (v.has_value())
      j[f.key] = v.value();
  } else if constexpr (P == Presence::Rest) {
    // Relies on Rest being listed last: the named members are already in j, and contains() keeps
    // them from being replaced. An "id" inside AuthMethod's extra is thus dropped in favour of the
    // real id. A Json that is not an object, such as an unset one, adds nothing.
    if (v.is_object())
      for (const auto& [key, value] : v.items())
        if (!j.contains(key))
          j[key] = value;
  }
}

// Gathers the keys that Rest must not capture. For AuthMethod these are id, name, description and
// _meta.
template <class... F> std::vector<const char*> named_keys(const std::tuple<F...>& fields) {
  std::vector<const char*> keys;
  std::apply(
      [&](const auto&... f) {
        // The requires test skips custom fields, whose type has no key member; the null test then
        // skips the Rest field itself.
        auto add = [&](const auto& field) {
          if constexpr (requires { field.key; })
            if (field.key != nullptr)
              keys.push_back(field.key);
        };
        (add(f), ...);
      },
      fields);
  return keys;
}

// The field list is unused here but taken so that read_fields can call both overloads alike.
template <class R, class M, class... F>
void read_field(const Json& j, R& r, const CustomField<R, M>& f, const std::tuple<F...>&) {
  f.read(j, r.*f.member);
}
template <Presence P, class R, class M, class... F>
void read_field(const Json& j, R& r, const Field<P, R, M>& f, const std::tuple<F...>& all) {
  M& out = r.*f.member;
  if constexpr (P == Presence::Required) {
    // at() throws when the key is absent. A null that is present is not treated as absent: it goes
    // to the member type's reader, which decides whether it fits.
    out = read_value<M>(j.at(f.key), f.key);
  } else if constexpr (P == Presence::Defaulted || P == Presence::OmittedEmpty) {
    const Json* v = given(j, f.key);
    // The default is assigned, not assumed, so reading into an object that already held data
    // leaves no stale value behind.
    out = v ? read_value<M>(*v, f.key) : M{};
  } else if constexpr (P == Presence::Optional || P == Presence::Nullable) {
    // A given value is read as the type inside the optional, so an optional integer goes through
    // the exact check too. Absent or null clears whatever was there.
    const Json* v = given(j, f.key);
    if (v)
      out = read_value<typename M::value_type>(*v, f.key);
    else
      out.reset();
  } else if constexpr (P == Presence::Tristate) {
    // Uses find() rather than given(), which would merge the absent and null cases that this
    // presence exists to keep apart.
    auto it = j.find(f.key);
    if (it == j.end())
      out = M();
    else if (it->is_null())
      out = M::null();
    else
      out = M(it->template get<std::remove_cvref_t<decltype(out.value())>>());
  } else if constexpr (P == Presence::Rest) {
    // Needs the full field list to know what is taken. {"id":"a","name":"A","x":1} read as an
    // AuthMethod leaves {"x":1} in extra.
    out = without(j, named_keys(all));
  }
}

// The fold over the comma operator runs strictly left to right, which the Rest field and custom
// writers that replace earlier members depend on.
template <class R, class... F> void write_fields(Json& j, const R& r, const Record<F...>& rec) {
  std::apply([&](const auto&... f) { (write_field(j, r, f), ...); }, rec.fields);
}
// Does not check that j is an object; callers do that first. A throw midway leaves r with the
// members read so far.
template <class R, class... F> void read_fields(const Json& j, R& r, const Record<F...>& rec) {
  std::apply([&](const auto&... f) { (read_field(j, r, f, rec.fields), ...); }, rec.fields);
}

template <class R> void write_record(Json& j, const R& r) {
  // Discards whatever j held and starts from an object, so a record with nothing to write gives {}
  // and not null. Members that must sit beside the record's own have to be added after this call.
  j = Json::object();
  write_fields(j, r, kRecord<R>);
}
template <class R> void read_record(const Json& j, R& r) {
  // Must come before require_object, which would reject the null.
  if (kRecord<R>.null_reads_empty && j.is_null()) {
    r = R{};
    return;
  }
  require_object(j, kRecord<R>.name);
  read_fields(j, r, kRecord<R>);
}

// ---- tagged unions -----------------------------------------------------------------------------

// An alternative of a tagged union and the value of its tag member.
template <class A> struct Tag {
  using Alternative = A;
  // Written under the union's tag key and compared exactly, case included, when reading.
  const char* value;
};
template <class A> constexpr Tag<A> tag(const char* value) {
  return {value};
}

// Writes the held alternative as its record with the tag member added; alternatives without a tag
// go to `untagged`.
template <class V, class... A, class Untagged = std::nullptr_t>
void write_tagged(Json& j, const V& v, const char* tag_key, const std::tuple<Tag<A>...>& tags,
                  Untagged untagged = nullptr) {
  // std::visit runs this for the alternative held, but the lambda is instantiated for all of them,
  // so each needs a branch that compiles.
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // True when X is among the tagged alternatives. With untagged left at nullptr, an
        // alternative missing from the table fails to compile in the other branch, because nullptr
        // cannot be called.
        if constexpr ((std::is_same_v<X, A> || ...)) {
          write_record(j, x);
          // Has to follow write_record, which replaces j and would wipe out a tag set earlier.
          j[tag_key] = std::get<Tag<X>>(tags).value;
        } else {
          untagged(j, x);
        }
      },
      v);
}

// Reads the alternative whose tag value is `value`; false when none has it.
template <class V, class... A>
bool read_tagged(const Json& j, V& v, const std::string& value, const std::tuple<Tag<A>...>& tags) {
  // When no tag matches, v is left as it was and the caller decides between an error and a
  // catch-all alternative.
  bool found = false;
  auto try_one = [&](const auto& t) {
    using X = typename std::decay_t<decltype(t)>::Alternative;
    // The fold below visits all tags, so this check turns the remaining ones into no-ops after a
    // match.
    if (found || value != t.value)
      return;
    // The alternative is built aside and moved in when complete, so a throw from a bad member
    // leaves v unchanged. read_fields is called directly because the callers have already checked
    // that j is an object.
    X x;
    read_fields(j, x, kRecord<X>);
    v.template emplace<X>(std::move(x));
    found = true;
  };
  std::apply([&](const auto&... t) { (try_one(t), ...); }, tags);
  return found;
}

// ---- members with a JSON form of their own -----------------------------------------------------

using ConfigOptionKind = decltype(SessionConfigOption::kind);

// Adds the kind's members to the option object that already holds id and name, so "type" and
// "currentValue" sit beside them, not in a nested object.
void write_config_kind(Json& j, const ConfigOptionKind& kind) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SessionConfigSelect>) {
          j["type"] = "select";
          j["currentValue"] = k.current_value;
          // Flat options and groups share the key "options"; the reader tells them apart by
          // looking at the first entry.
          std::visit([&](const auto& list) { j["options"] = val(list); }, k.options);
        } else if constexpr (std::is_same_v<K, SessionConfigBoolean>) {
          j["type"] = "boolean";
          j["currentValue"] = k.current_value;
        } else {
          // No "type" is set here because it is among these fields: read_config_kind leaves it in
          // when it stores an unknown kind.
          for (const auto& [key, value] : k.fields.items())
            j[key] = value;
        }
      },
      kind);
}
void read_config_kind(const Json& j, ConfigOptionKind& kind) {
  const std::string type = j.at("type").get<std::string>();
  if (type == "select") {
    SessionConfigSelect s;
    s.current_value = j.at("currentValue").get<std::string>();
    const Json& options = j.at("options");
    // Checked before front() is used, which is meant for arrays.
    if (!options.is_array())
      throw json::type_error::create(302, "select options must be an array", &j);
    // The first entry decides for the whole list: if it has a "group" member, all entries are read
    // as groups. An empty list reads as flat options, so an empty list of groups comes back as the
    // flat alternative.
    if (!options.empty() && options.front().is_object() && options.front().contains("group"))
      s.options.emplace<1>(options.get<std::vector<SessionConfigSelectGroup>>());
    else
      s.options.emplace<0>(options.get<std::vector<SessionConfigSelectOption>>());
    kind.emplace<SessionConfigSelect>(std::move(s));
  } else if (type == "boolean") {
    kind.emplace<SessionConfigBoolean>(SessionConfigBoolean{j.at("currentValue").get<bool>()});
  } else {
    // An unknown kind is kept, not refused. The keys removed are those that
    // kRecord<SessionConfigOption> reads itself; a common member added there belongs in this list
    // too, or it would be held twice.
    kind.emplace<SessionConfigOther>(
        SessionConfigOther{without(j, {"id", "name", "description", "category", "_meta"})});
  }
}

using ConfigValue = decltype(SetSessionConfigOptionRequest::value);

void write_config_value(Json& j, const ConfigValue& value) {
  // A bool is written with "type": "boolean" next to it, while a string goes out as a bare "value"
  // without a type.
  if (const bool* b = std::get_if<bool>(&value)) {
    j["type"] = "boolean";
    j["value"] = *b;
  } else {
    j["value"] = Json(std::get<std::string>(value));
  }
}
void read_config_value(const Json& j, ConfigValue& out) {
  const Json& value = j.at("value");
  // The JSON type of "value" decides and the "type" member is not looked at. {"value": true} gives
  // a bool, {"value": "true"} a string, and a number throws from get<std::string>().
  if (value.is_boolean())
    out = value.get<bool>();
  else
    out = value.get<std::string>();
}

// ---- the records -------------------------------------------------------------------------------

// initialize

template <>
constexpr auto kRecord<Implementation> = record("Implementation",
                                                req("name", &Implementation::name),
                                                req("version", &Implementation::version),
                                                opt("title", &Implementation::title),
                                                meta(&Implementation::meta));
template <>
constexpr auto kRecord<FileSystemCapabilities> =
    record("FileSystemCapabilities", def("readTextFile", &FileSystemCapabilities::read_text_file),
           def("writeTextFile", &FileSystemCapabilities::write_text_file),
           meta(&FileSystemCapabilities::meta));
// A missing "fs" reads as default FileSystemCapabilities, and when written the nested object is
// there even if nothing in it was set.
template <>
constexpr auto kRecord<ClientCapabilities> = record("ClientCapabilities",
                                                    def("fs", &ClientCapabilities::fs),
                                                    def("terminal", &ClientCapabilities::terminal),
                                                    meta(&ClientCapabilities::meta));
template <>
constexpr auto kRecord<PromptCapabilities> = record(
    "PromptCapabilities", def("image", &PromptCapabilities::image),
    def("audio", &PromptCapabilities::audio),
    def("embeddedContext", &PromptCapabilities::embedded_context), meta(&PromptCapabilities::meta));
template <>
constexpr auto kRecord<McpCapabilities> = record("McpCapabilities",
                                                 def("http", &McpCapabilities::http),
                                                 def("sse", &McpCapabilities::sse),
                                                 meta(&McpCapabilities::meta));
// These use opt where the other capability records use def, so a capability not stated stays
// distinguishable from one that is, and is left out when written. The member is called delete_
// because delete is a C++ keyword; the JSON key is plain.
template <>
constexpr auto kRecord<SessionCapabilities> =
    record("SessionCapabilities", opt("list", &SessionCapabilities::list),
           opt("delete", &SessionCapabilities::delete_),
           opt("additionalDirectories", &SessionCapabilities::additional_directories),
           opt("systemPrompt", &SessionCapabilities::system_prompt),
           opt("resume", &SessionCapabilities::resume), opt("close", &SessionCapabilities::close),
           meta(&SessionCapabilities::meta));
template <>
constexpr auto kRecord<AgentAuthCapabilities> = record("AgentAuthCapabilities",
                                                       opt("logout",
                                                           &AgentAuthCapabilities::logout),
                                                       meta(&AgentAuthCapabilities::meta));
template <>
constexpr auto kRecord<AgentCapabilities> =
    record("AgentCapabilities", def("loadSession", &AgentCapabilities::load_session),
           def("promptCapabilities", &AgentCapabilities::prompt_capabilities),
           def("mcpCapabilities", &AgentCapabilities::mcp_capabilities),
           def("sessionCapabilities", &AgentCapabilities::session_capabilities),
           def("auth", &AgentCapabilities::auth), meta(&AgentCapabilities::meta));
// The one record with a rest: members it does not name survive reading and writing again, so kinds
// of method with members of their own lose nothing.
template <>
constexpr auto kRecord<AuthMethod> = record("AuthMethod", req("id", &AuthMethod::id),
                                            req("name", &AuthMethod::name),
                                            opt("description", &AuthMethod::description),
                                            meta(&AuthMethod::meta), rest(&AuthMethod::extra));
template <>
constexpr auto kRecord<InitializeRequest> =
    record("InitializeRequest", req("protocolVersion", &InitializeRequest::protocol_version),
           def("clientCapabilities", &InitializeRequest::client_capabilities),
           opt("clientInfo", &InitializeRequest::client_info), meta(&InitializeRequest::meta));
// A peer that leaves out agentCapabilities or authMethods is read as having the defaults; the
// protocol version has no fallback and its absence throws.
template <>
constexpr auto kRecord<InitializeResponse> =
    record("InitializeResponse", req("protocolVersion", &InitializeResponse::protocol_version),
           def("agentCapabilities", &InitializeResponse::agent_capabilities),
           def("authMethods", &InitializeResponse::auth_methods),
           opt("agentInfo", &InitializeResponse::agent_info), meta(&InitializeResponse::meta));
template <>
constexpr auto kRecord<AuthenticateRequest> = record("AuthenticateRequest",
                                                     req("methodId",
                                                         &AuthenticateRequest::method_id),
                                                     meta(&AuthenticateRequest::meta));
// Accepts null as well as an object when read, but is written as an object, {} when there is no
// _meta.
template <>
constexpr auto kRecord<EmptyResponse> = record_or_null("response", meta(&EmptyResponse::meta));

// content

template <>
constexpr auto kRecord<TextContent> = record("TextContent", req("text", &TextContent::text),
                                             opt("annotations", &TextContent::annotations),
                                             meta(&TextContent::meta));
template <>
constexpr auto kRecord<ImageContent> = record("ImageContent", req("data", &ImageContent::data),
                                              req("mimeType", &ImageContent::mime_type),
                                              opt("uri", &ImageContent::uri),
                                              opt("annotations", &ImageContent::annotations),
                                              meta(&ImageContent::meta));
template <>
constexpr auto kRecord<AudioContent> = record("AudioContent", req("data", &AudioContent::data),
                                              req("mimeType", &AudioContent::mime_type),
                                              opt("annotations", &AudioContent::annotations),
                                              meta(&AudioContent::meta));
template <>
constexpr auto kRecord<ResourceLink> =
    record("ResourceLink", req("name", &ResourceLink::name), req("uri", &ResourceLink::uri),
           opt("title", &ResourceLink::title), opt("description", &ResourceLink::description),
           opt("mimeType", &ResourceLink::mime_type), opt("size", &ResourceLink::size),
           opt("annotations", &ResourceLink::annotations), meta(&ResourceLink::meta));
template <>
constexpr auto kRecord<EmbeddedResource> =
    record("EmbeddedResource", req("resource", &EmbeddedResource::resource),
           opt("annotations", &EmbeddedResource::annotations), meta(&EmbeddedResource::meta));
// Shared by the user, agent and thought chunks of SessionUpdate, whose tag alone tells them apart.
template <>
constexpr auto kRecord<ContentChunk> = record("ContentChunk",
                                              req("content", &ContentChunk::content),
                                              opt("messageId", &ContentChunk::message_id),
                                              meta(&ContentChunk::meta));

// An alternative may appear once at most: write_tagged finds its tag by type with std::get, which
// does not compile when the type occurs twice.
constexpr std::tuple kContentBlockTags{
    tag<TextContent>("text"), tag<ImageContent>("image"), tag<AudioContent>("audio"),
    tag<ResourceLink>("resource_link"), tag<EmbeddedResource>("resource")};

// sessions

template <>
constexpr auto kRecord<SessionMode> = record("SessionMode", req("id", &SessionMode::id),
                                             req("name", &SessionMode::name),
                                             opt("description", &SessionMode::description),
                                             meta(&SessionMode::meta));
template <>
constexpr auto kRecord<SessionModeState> = record(
    "SessionModeState", req("currentModeId", &SessionModeState::current_mode_id),
    req("availableModes", &SessionModeState::available_modes), meta(&SessionModeState::meta));
template <>
constexpr auto kRecord<SessionConfigSelectOption> =
    record("SessionConfigSelectOption", req("value", &SessionConfigSelectOption::value),
           req("name", &SessionConfigSelectOption::name),
           opt("description", &SessionConfigSelectOption::description),
           meta(&SessionConfigSelectOption::meta));
// The "group" member does double duty: read_config_kind takes its presence in the first entry as
// the sign of a grouped list.
template <>
constexpr auto kRecord<SessionConfigSelectGroup> = record(
    "SessionConfigSelectGroup", req("group", &SessionConfigSelectGroup::group),
    req("name", &SessionConfigSelectGroup::name),
    req("options", &SessionConfigSelectGroup::options), meta(&SessionConfigSelectGroup::meta));
// The kind's members are written after the common ones (an unknown kind's may replace them), and
// _meta last.
template <>
constexpr auto kRecord<SessionConfigOption> = record(
    "SessionConfigOption", req("id", &SessionConfigOption::id),
    req("name", &SessionConfigOption::name), opt("description", &SessionConfigOption::description),
    opt("category", &SessionConfigOption::category),
    custom(&SessionConfigOption::kind, write_config_kind, read_config_kind),
    meta(&SessionConfigOption::meta));
// mcpServers is always written, even when default, while additionalDirectories is left out unless
// set.
template <>
constexpr auto kRecord<NewSessionRequest> =
    record("NewSessionRequest", req("cwd", &NewSessionRequest::cwd),
           def("mcpServers", &NewSessionRequest::mcp_servers),
           opt("additionalDirectories", &NewSessionRequest::additional_directories),
           meta(&NewSessionRequest::meta));
template <>
constexpr auto kRecord<NewSessionResponse> = record(
    "NewSessionResponse", req("sessionId", &NewSessionResponse::session_id),
    opt("modes", &NewSessionResponse::modes),
    opt("configOptions", &NewSessionResponse::config_options), meta(&NewSessionResponse::meta));
template <>
constexpr auto kRecord<LoadSessionRequest> = record(
    "LoadSessionRequest", req("sessionId", &LoadSessionRequest::session_id),
    req("cwd", &LoadSessionRequest::cwd), def("mcpServers", &LoadSessionRequest::mcp_servers),
    opt("additionalDirectories", &LoadSessionRequest::additional_directories),
    meta(&LoadSessionRequest::meta));
// Has no required member, so a bare null answer reads as a response with neither modes nor
// options.
template <>
constexpr auto kRecord<LoadSessionResponse> = record_or_null(
    "LoadSessionResponse", opt("modes", &LoadSessionResponse::modes),
    opt("configOptions", &LoadSessionResponse::config_options), meta(&LoadSessionResponse::meta));
template <>
constexpr auto kRecord<SetSessionModeRequest> =
    record("SetSessionModeRequest", req("sessionId", &SetSessionModeRequest::session_id),
           req("modeId", &SetSessionModeRequest::mode_id), meta(&SetSessionModeRequest::meta));
// The value is a custom field because it may take up two members of the request, "value" and
// "type", depending on what it holds.
template <>
constexpr auto kRecord<SetSessionConfigOptionRequest> = record(
    "SetSessionConfigOptionRequest", req("sessionId", &SetSessionConfigOptionRequest::session_id),
    req("configId", &SetSessionConfigOptionRequest::config_id),
    custom(&SetSessionConfigOptionRequest::value, write_config_value, read_config_value),
    meta(&SetSessionConfigOptionRequest::meta));
template <>
constexpr auto kRecord<SetSessionConfigOptionResponse> =
    record("SetSessionConfigOptionResponse",
           req("configOptions", &SetSessionConfigOptionResponse::config_options),
           meta(&SetSessionConfigOptionResponse::meta));
// The name is used just for the error text, which here reads "params must be an object".
template <>
constexpr auto kRecord<SessionIdParams> = record("params",
                                                 req("sessionId", &SessionIdParams::session_id),
                                                 meta(&SessionIdParams::meta));

// prompt turns

template <>
constexpr auto kRecord<PromptRequest> = record("PromptRequest",
                                               req("sessionId", &PromptRequest::session_id),
                                               req("prompt", &PromptRequest::prompt),
                                               meta(&PromptRequest::meta));
// The stop reason is required and must be one of the known strings; an unknown one makes the whole
// response fail to read.
template <>
constexpr auto kRecord<PromptResponse> = record("PromptResponse",
                                                req("stopReason", &PromptResponse::stop_reason),
                                                opt("usage", &PromptResponse::usage),
                                                meta(&PromptResponse::meta));
template <>
constexpr auto kRecord<ToolCallLocation> = record("ToolCallLocation",
                                                  req("path", &ToolCallLocation::path),
                                                  opt("line", &ToolCallLocation::line),
                                                  meta(&ToolCallLocation::meta));
template <>
constexpr auto kRecord<ToolCallContentBlock> = record("ToolCallContentBlock",
                                                      req("content",
                                                          &ToolCallContentBlock::content),
                                                      meta(&ToolCallContentBlock::meta));
// The schema allows null for a new file; the key stays so that "no old text" survives.
template <>
constexpr auto kRecord<ToolCallDiff> = record("ToolCallDiff", req("path", &ToolCallDiff::path),
                                              nullable("oldText", &ToolCallDiff::old_text),
                                              req("newText", &ToolCallDiff::new_text),
                                              meta(&ToolCallDiff::meta));
template <>
constexpr auto kRecord<ToolCallTerminal> = record("ToolCallTerminal",
                                                  req("terminalId", &ToolCallTerminal::terminal_id),
                                                  meta(&ToolCallTerminal::meta));

// Unlike content blocks, a type not listed here is no error: the reader keeps the object whole in
// ToolCallContentOther.
constexpr std::tuple kToolCallContentTags{tag<ToolCallContentBlock>("content"),
                                          tag<ToolCallDiff>("diff"),
                                          tag<ToolCallTerminal>("terminal")};

// For a new call, a missing list and an empty one mean the same: both read as empty, and empty is
// left out when written.
template <>
constexpr auto kRecord<ToolCall> =
    record("ToolCall", req("toolCallId", &ToolCall::tool_call_id), req("title", &ToolCall::title),
           opt("kind", &ToolCall::kind), opt("status", &ToolCall::status),
           def_omit_empty("content", &ToolCall::content),
           def_omit_empty("locations", &ToolCall::locations), opt("rawInput", &ToolCall::raw_input),
           opt("rawOutput", &ToolCall::raw_output), meta(&ToolCall::meta));
// Here a missing list and an empty one differ: {"content": []} reads as a set, empty list and is
// written back, while a missing or null "content" reads as none. Using def_omit_empty as in
// ToolCall would lose that.
template <>
constexpr auto kRecord<ToolCallUpdate> = record(
    "ToolCallUpdate", req("toolCallId", &ToolCallUpdate::tool_call_id),
    opt("kind", &ToolCallUpdate::kind), opt("status", &ToolCallUpdate::status),
    opt("title", &ToolCallUpdate::title), opt("content", &ToolCallUpdate::content),
    opt("locations", &ToolCallUpdate::locations), opt("rawInput", &ToolCallUpdate::raw_input),
    opt("rawOutput", &ToolCallUpdate::raw_output), meta(&ToolCallUpdate::meta));
template <>
constexpr auto kRecord<PlanEntry> = record("PlanEntry", req("content", &PlanEntry::content),
                                           req("priority", &PlanEntry::priority),
                                           req("status", &PlanEntry::status),
                                           meta(&PlanEntry::meta));
template <>
constexpr auto kRecord<Plan> = record("Plan", req("entries", &Plan::entries), meta(&Plan::meta));
template <>
constexpr auto
    kRecord<AvailableCommand> = record("AvailableCommand", req("name", &AvailableCommand::name),
                                       req("description", &AvailableCommand::description),
                                       opt("input", &AvailableCommand::input),
                                       meta(&AvailableCommand::meta));
template <>
constexpr auto kRecord<AvailableCommandsUpdate> =
    record("AvailableCommandsUpdate",
           req("availableCommands", &AvailableCommandsUpdate::available_commands),
           meta(&AvailableCommandsUpdate::meta));
template <>
constexpr auto kRecord<CurrentModeUpdate> = record("CurrentModeUpdate",
                                                   req("currentModeId",
                                                       &CurrentModeUpdate::current_mode_id),
                                                   meta(&CurrentModeUpdate::meta));
template <>
constexpr auto kRecord<ConfigOptionUpdate> = record("ConfigOptionUpdate",
                                                    req("configOptions",
                                                        &ConfigOptionUpdate::config_options),
                                                    meta(&ConfigOptionUpdate::meta));
// Three states per member: {} leaves title undefined, {"title": null} holds an explicit null, and
// both forms are written back as they came.
template <>
constexpr auto kRecord<SessionInfoUpdate> =
    record("SessionInfoUpdate", tristate("title", &SessionInfoUpdate::title),
           tristate("updatedAt", &SessionInfoUpdate::updated_at), meta(&SessionInfoUpdate::meta));
// The update is an object nested under "update" with its tag inside, as in
// {"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}}. A _meta at this level is
// separate from one within the update.
template <>
constexpr auto kRecord<SessionNotification> =
    record("SessionNotification", req("sessionId", &SessionNotification::session_id),
           req("update", &SessionNotification::update), meta(&SessionNotification::meta));

// permissions

template <>
constexpr auto kRecord<PermissionOption> = record("PermissionOption",
                                                  req("optionId", &PermissionOption::option_id),
                                                  req("name", &PermissionOption::name),
                                                  req("kind", &PermissionOption::kind),
                                                  meta(&PermissionOption::meta));
template <>
constexpr auto kRecord<RequestPermissionRequest> = record(
    "RequestPermissionRequest", req("sessionId", &RequestPermissionRequest::session_id),
    req("toolCall", &RequestPermissionRequest::tool_call),
    req("options", &RequestPermissionRequest::options), meta(&RequestPermissionRequest::meta));
template <>
constexpr auto kRecord<PermissionSelected> = record("PermissionSelected",
                                                    req("optionId", &PermissionSelected::option_id),
                                                    meta(&PermissionSelected::meta));
// Has no members at all, so the tag added by write_tagged makes up the entire object:
// {"outcome":"cancelled"}.
template <> constexpr auto kRecord<PermissionCancelled> = record("PermissionCancelled");

constexpr std::tuple kPermissionOutcomeTags{tag<PermissionSelected>("selected"),
                                            tag<PermissionCancelled>("cancelled")};

// The key occurs at two levels, since the union's tag is also called "outcome":
// {"outcome":{"outcome":"selected","optionId":"x"}}.
template <>
constexpr auto kRecord<RequestPermissionResponse> = record("RequestPermissionResponse",
                                                           req("outcome",
                                                               &RequestPermissionResponse::outcome),
                                                           meta(&RequestPermissionResponse::meta));

// terminals

template <>
constexpr auto kRecord<EnvVariable> = record("EnvVariable", req("name", &EnvVariable::name),
                                             req("value", &EnvVariable::value),
                                             meta(&EnvVariable::meta));
// args and env may be missing when read and are always written; cwd and outputByteLimit are left
// out when unset.
template <>
constexpr auto kRecord<CreateTerminalRequest> = record(
    "CreateTerminalRequest", req("sessionId", &CreateTerminalRequest::session_id),
    req("command", &CreateTerminalRequest::command), def("args", &CreateTerminalRequest::args),
    def("env", &CreateTerminalRequest::env), opt("cwd", &CreateTerminalRequest::cwd),
    opt("outputByteLimit", &CreateTerminalRequest::output_byte_limit),
    meta(&CreateTerminalRequest::meta));
template <>
constexpr auto kRecord<CreateTerminalResponse> = record("CreateTerminalResponse",
                                                        req("terminalId",
                                                            &CreateTerminalResponse::terminal_id),
                                                        meta(&CreateTerminalResponse::meta));
template <>
constexpr auto kRecord<TerminalIdParams> = record("params",
                                                  req("sessionId", &TerminalIdParams::session_id),
                                                  req("terminalId", &TerminalIdParams::terminal_id),
                                                  meta(&TerminalIdParams::meta));
// Both members are optional, so {} is a valid status. A bare null is not one for this record; it
// is accepted under "exitStatus" because the optional member there reads null as none.
template <>
constexpr auto kRecord<TerminalExitStatus> = record("TerminalExitStatus",
                                                    opt("exitCode", &TerminalExitStatus::exit_code),
                                                    opt("signal", &TerminalExitStatus::signal),
                                                    meta(&TerminalExitStatus::meta));
template <>
constexpr auto kRecord<TerminalOutputResponse> = record(
    "TerminalOutputResponse", req("output", &TerminalOutputResponse::output),
    req("truncated", &TerminalOutputResponse::truncated),
    opt("exitStatus", &TerminalOutputResponse::exit_status), meta(&TerminalOutputResponse::meta));

// One table serves both directions. The size is spelled out, so a new reason needs its row and a
// larger count; a row too many does not compile.
constexpr std::array<std::pair<StopReason, std::string_view>, 5> kStopReasons{{
    {StopReason::EndTurn, "end_turn"},
    {StopReason::MaxTokens, "max_tokens"},
    {StopReason::MaxTurnRequests, "max_turn_requests"},
    {StopReason::Refusal, "refusal"},
    {StopReason::Cancelled, "cancelled"},
}};

} // namespace

// Defines the two functions in the record's own namespace, where nlohmann's argument-dependent
// lookup finds them, both for top-level calls and for records nested in other records.
#define ACP_PROTOCOL_RECORD_JSON(T)                                                                \
  void to_json(Json& j, const T& v) {                                                              \
    write_record(j, v);                                                                            \
  }                                                                                                \
  void from_json(const Json& j, T& v) {                                                            \
    read_record(j, v);                                                                             \
  }
// Each type in the list needs its kRecord specialisation above this point. Without one the primary
// template's nullptr is used, and write_record and read_record fail to compile.
ACP_PROTOCOL_RECORDS(ACP_PROTOCOL_RECORD_JSON)
#undef ACP_PROTOCOL_RECORD_JSON

// ---- tagged unions -----------------------------------------------------------------------------

void variant_json::to_json(Json& j, const ContentBlock& v) {
  // No handler for untagged alternatives is passed, so the compiler enforces that each kind of
  // content has a tag in the table.
  write_tagged(j, v, "type", kContentBlockTags);
}
void variant_json::from_json(const Json& j, ContentBlock& v) {
  // Done here because read_tagged goes straight to the fields without checking.
  require_object(j, "ContentBlock");
  const std::string type = j.at("type").get<std::string>();
  // An unknown type is an error, so a list or message that contains such a block fails to read as
  // a whole.
  if (!read_tagged(j, v, type, kContentBlockTags))
    throw json::other_error::create(501, "unknown content block type \"" + type + "\"", &j);
}

void variant_json::to_json(Json& j, const ToolCallContent& v) {
  // An unknown kind is written back verbatim. Its stored object still has its original "type", so
  // no tag is added.
  write_tagged(j, v, "type", kToolCallContentTags,
               [](Json& out, const ToolCallContentOther& c) { out = c.value; });
}
void variant_json::from_json(const Json& j, ToolCallContent& v) {
  require_object(j, "ToolCallContent");
  const std::string type = j.at("type").get<std::string>();
  // Keeps all of j, tag included, which is what lets the writer above emit it unchanged.
  if (!read_tagged(j, v, type, kToolCallContentTags))
    v.emplace<ToolCallContentOther>(ToolCallContentOther{j});
}

void variant_json::to_json(Json& j, const RequestPermissionOutcome& v) {
  write_tagged(j, v, "outcome", kPermissionOutcomeTags);
}
void variant_json::from_json(const Json& j, RequestPermissionOutcome& v) {
  require_object(j, "RequestPermissionOutcome");
  // The tag is read from "outcome": {"outcome":"selected","optionId":"x"} becomes a
  // PermissionSelected with option_id "x", and any value other than the two listed throws.
  const std::string outcome = j.at("outcome").get<std::string>();
  if (!read_tagged(j, v, outcome, kPermissionOutcomeTags))
    throw json::other_error::create(501, "unknown permission outcome \"" + outcome + "\"", &j);
}

// For an unknown update the returned view points into u, so it must not outlive or span a change
// to u; the other kinds return string literals, which last for the whole program.
std::string_view session_update_kind(const SessionUpdate& u) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, UserMessageChunk>)
          return "user_message_chunk";
        else if constexpr (std::is_same_v<X, AgentMessageChunk>)
          return "agent_message_chunk";
        else if constexpr (std::is_same_v<X, AgentThoughtChunk>)
          return "agent_thought_chunk";
        else if constexpr (std::is_same_v<X, ToolCall>)
          return "tool_call";
        else if constexpr (std::is_same_v<X, ToolCallUpdate>)
          return "tool_call_update";
        else if constexpr (std::is_same_v<X, Plan>)
          return "plan";
        else if constexpr (std::is_same_v<X, AvailableCommandsUpdate>)
          return "available_commands_update";
        else if constexpr (std::is_same_v<X, CurrentModeUpdate>)
          return "current_mode_update";
        else if constexpr (std::is_same_v<X, ConfigOptionUpdate>)
          return "config_option_update";
        else if constexpr (std::is_same_v<X, SessionInfoUpdate>)
          return "session_info_update";
        else if constexpr (std::is_same_v<X, UsageUpdate>)
          return "usage_update";
        else
          return x.kind;
      },
      u);
}

void variant_json::to_json(Json& j, const SessionUpdate& v) {
  // Every branch assigns j as a whole, which is why the tag is added after the visit and not
  // inside it.
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, UserMessageChunk> || std::is_same_v<X, AgentMessageChunk> ||
                      std::is_same_v<X, AgentThoughtChunk>) {
          // The chunk is written in place of its wrapper, so its content and messageId lie
          // directly beside the tag.
          j = val(x.chunk);
        } else if constexpr (std::is_same_v<X, UsageUpdate>) {
          // The fields are free-form JSON. Anything but an object is replaced by {}, because a
          // string or array could not take the tag member set below.
          j = x.fields.is_object() ? x.fields : Json::object();
        } else if constexpr (std::is_same_v<X, OtherSessionUpdate>) {
          j = x.value.is_object() ? x.value : Json::object();
        } else {
          j = val(x);
        }
      },
      v);
  // Set last, so it also overrides a "sessionUpdate" that free-form fields might contain.
  j["sessionUpdate"] = std::string(session_update_kind(v));
}
void variant_json::from_json(const Json& j, SessionUpdate& v) {
  require_object(j, "SessionUpdate");
  const std::string kind = j.at("sessionUpdate").get<std::string>();
  // The strings must match those in session_update_kind. A kind missing from this chain would not
  // fail but end up as an OtherSessionUpdate. The tag left in j does not disturb the typed
  // records, which look up their own keys; the two free-form kinds at the end strip it, because
  // the writer adds it again.
  if (kind == "user_message_chunk")
    v.emplace<UserMessageChunk>(UserMessageChunk{j.get<ContentChunk>()});
  else if (kind == "agent_message_chunk")
    v.emplace<AgentMessageChunk>(AgentMessageChunk{j.get<ContentChunk>()});
  else if (kind == "agent_thought_chunk")
    v.emplace<AgentThoughtChunk>(AgentThoughtChunk{j.get<ContentChunk>()});
  else if (kind == "tool_call")
    v.emplace<ToolCall>(j.get<ToolCall>());
  else if (kind == "tool_call_update")
    v.emplace<ToolCallUpdate>(j.get<ToolCallUpdate>());
  else if (kind == "plan")
    v.emplace<Plan>(j.get<Plan>());
  else if (kind == "available_commands_update")
    v.emplace<AvailableCommandsUpdate>(j.get<AvailableCommandsUpdate>());
  else if (kind == "current_mode_update")
    v.emplace<CurrentModeUpdate>(j.get<CurrentModeUpdate>());
  else if (kind == "config_option_update")
    v.emplace<ConfigOptionUpdate>(j.get<ConfigOptionUpdate>());
  else if (kind == "session_info_update")
    v.emplace<SessionInfoUpdate>(j.get<SessionInfoUpdate>());
  else if (kind == "usage_update")
    v.emplace<UsageUpdate>(UsageUpdate{without(j, {"sessionUpdate"})});
  else
    v.emplace<OtherSessionUpdate>(OtherSessionUpdate{kind, without(j, {"sessionUpdate"})});
}

// ---- stop reasons ------------------------------------------------------------------------------

std::string_view to_string(StopReason r) {
  // A linear search over five rows. The returned view refers to a string literal and stays valid
  // for good.
  for (const auto& [reason, text] : kStopReasons)
    if (reason == r)
      return text;
  // Reached for an enum value that has no row in the table, so a reason added to the enum alone
  // would be written as "end_turn".
  return "end_turn";
}

// The match is exact, including case; an unknown text gives nullopt, which leaves the choice of
// error to the caller.
std::optional<StopReason> stop_reason_from_string(std::string_view s) {
  for (const auto& [reason, text] : kStopReasons)
    if (text == s)
      return reason;
  return std::nullopt;
}

void to_json(Json& j, const StopReason& v) {
  j = std::string(to_string(v));
}
void from_json(const Json& j, StopReason& v) {
  // get<std::string>() throws by itself when j is not a string, so the check below deals with
  // unknown strings alone.
  auto r = stop_reason_from_string(j.get<std::string>());
  if (!r)
    throw json::other_error::create(501, "unknown stop reason " + j.dump(), &j);
  // Assigned after the check, so a failed read leaves v with its former value.
  v = *r;
}

} // namespace acp::protocol
