#include "acp/protocol/schema.h"

#include <array>
#include <concepts>
#include <utility>

namespace acp::protocol {

namespace {

using nlohmann::json;

// Our records go through their to_json explicitly: letting nlohmann's converting constructor find
// them trips GCC 12 over the constructor's noexcept specification ("depends on itself").
Json val(const Json& x) {
  return x;
}
template <class T> Json val(const T& x);
template <class T> Json val(const std::vector<T>& xs) {
  Json a = Json::array();
  for (const auto& x : xs)
    a.push_back(val(x));
  return a;
}
template <class T> Json val(const T& x) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(x);
  } else {
    Json j;
    nlohmann::adl_serializer<T>::to_json(j, x);
    return j;
  }
}

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Integers are read exactly or not at all (see exact_integer).
template <Integer T> T integer_member(const Json& value, const char* key) {
  auto n = exact_integer<T>(value);
  if (!n)
    throw json::out_of_range::create(
        406, std::string(key) + " is not an integer in the range of its field", &value);
  return *n;
}

// Reads a required member.
template <class T> void req(const Json& j, const char* key, T& out) {
  out = j.at(key).get<T>();
}
template <Integer T> void req(const Json& j, const char* key, T& out) {
  out = integer_member<T>(j.at(key), key);
}

// Reads an optional member; absent and null both give nullopt.
template <class T> void opt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null())
    out.reset();
  else
    out = it->get<T>();
}
template <Integer T> void opt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null())
    out.reset();
  else
    out = integer_member<T>(*it, key);
}

// Reads a member that has a default when absent or null.
template <class T> void def(const Json& j, const char* key, T& out, T fallback) {
  auto it = j.find(key);
  out = (it == j.end() || it->is_null()) ? std::move(fallback) : it->get<T>();
}

void read_meta(const Json& j, Meta& out) {
  auto it = j.find("_meta");
  if (it == j.end() || it->is_null())
    out.reset();
  else
    out = *it;
}

template <class T> void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v)
    j[key] = val(*v);
}

void put_meta(Json& j, const Meta& m) {
  if (m)
    j["_meta"] = *m;
}

void require_object(const Json& j, const char* what) {
  if (!j.is_object())
    throw json::type_error::create(302, std::string(what) + " must be an object", &j);
}

template <class T> void read_tristate(const Json& j, const char* key, MaybeUndefined<T>& out) {
  auto it = j.find(key);
  if (it == j.end())
    out = MaybeUndefined<T>();
  else if (it->is_null())
    out = MaybeUndefined<T>::null();
  else
    out = MaybeUndefined<T>(it->get<T>());
}

template <class T> void put_tristate(Json& j, const char* key, const MaybeUndefined<T>& v) {
  if (v.is_null())
    j[key] = nullptr;
  else if (v.has_value())
    j[key] = v.value();
}

// A JSON object minus the named members.
Json without(const Json& j, std::initializer_list<const char*> keys) {
  Json out = j;
  for (const char* k : keys)
    out.erase(k);
  return out;
}

} // namespace

// ---- initialize --------------------------------------------------------------------------------

void to_json(Json& j, const Implementation& v) {
  j = Json{{"name", val(v.name)}, {"version", val(v.version)}};
  put(j, "title", v.title);
  put_meta(j, v.meta);
}
void from_json(const Json& j, Implementation& v) {
  require_object(j, "Implementation");
  req(j, "name", v.name);
  req(j, "version", v.version);
  opt(j, "title", v.title);
  read_meta(j, v.meta);
}

void to_json(Json& j, const FileSystemCapabilities& v) {
  j = Json{{"readTextFile", val(v.read_text_file)}, {"writeTextFile", val(v.write_text_file)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, FileSystemCapabilities& v) {
  require_object(j, "FileSystemCapabilities");
  def(j, "readTextFile", v.read_text_file, false);
  def(j, "writeTextFile", v.write_text_file, false);
  read_meta(j, v.meta);
}

void to_json(Json& j, const ClientCapabilities& v) {
  j = Json{{"fs", val(v.fs)}, {"terminal", val(v.terminal)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, ClientCapabilities& v) {
  require_object(j, "ClientCapabilities");
  def(j, "fs", v.fs, FileSystemCapabilities{});
  def(j, "terminal", v.terminal, false);
  read_meta(j, v.meta);
}

void to_json(Json& j, const PromptCapabilities& v) {
  j = Json{{"image", val(v.image)},
           {"audio", val(v.audio)},
           {"embeddedContext", val(v.embedded_context)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PromptCapabilities& v) {
  require_object(j, "PromptCapabilities");
  def(j, "image", v.image, false);
  def(j, "audio", v.audio, false);
  def(j, "embeddedContext", v.embedded_context, false);
  read_meta(j, v.meta);
}

void to_json(Json& j, const McpCapabilities& v) {
  j = Json{{"http", val(v.http)}, {"sse", val(v.sse)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, McpCapabilities& v) {
  require_object(j, "McpCapabilities");
  def(j, "http", v.http, false);
  def(j, "sse", v.sse, false);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionCapabilities& v) {
  j = Json::object();
  put(j, "list", v.list);
  put(j, "delete", v.delete_);
  put(j, "additionalDirectories", v.additional_directories);
  put(j, "systemPrompt", v.system_prompt);
  put(j, "resume", v.resume);
  put(j, "close", v.close);
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionCapabilities& v) {
  require_object(j, "SessionCapabilities");
  opt(j, "list", v.list);
  opt(j, "delete", v.delete_);
  opt(j, "additionalDirectories", v.additional_directories);
  opt(j, "systemPrompt", v.system_prompt);
  opt(j, "resume", v.resume);
  opt(j, "close", v.close);
  read_meta(j, v.meta);
}

void to_json(Json& j, const AgentAuthCapabilities& v) {
  j = Json::object();
  put(j, "logout", v.logout);
  put_meta(j, v.meta);
}
void from_json(const Json& j, AgentAuthCapabilities& v) {
  require_object(j, "AgentAuthCapabilities");
  opt(j, "logout", v.logout);
  read_meta(j, v.meta);
}

void to_json(Json& j, const AgentCapabilities& v) {
  j = Json{{"loadSession", val(v.load_session)},
           {"promptCapabilities", val(v.prompt_capabilities)},
           {"mcpCapabilities", val(v.mcp_capabilities)},
           {"sessionCapabilities", val(v.session_capabilities)},
           {"auth", val(v.auth)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, AgentCapabilities& v) {
  require_object(j, "AgentCapabilities");
  def(j, "loadSession", v.load_session, false);
  def(j, "promptCapabilities", v.prompt_capabilities, PromptCapabilities{});
  def(j, "mcpCapabilities", v.mcp_capabilities, McpCapabilities{});
  def(j, "sessionCapabilities", v.session_capabilities, SessionCapabilities{});
  def(j, "auth", v.auth, AgentAuthCapabilities{});
  read_meta(j, v.meta);
}

void to_json(Json& j, const AuthMethod& v) {
  j = v.extra.is_object() ? v.extra : Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  put(j, "description", v.description);
  put_meta(j, v.meta);
}
void from_json(const Json& j, AuthMethod& v) {
  require_object(j, "AuthMethod");
  req(j, "id", v.id);
  req(j, "name", v.name);
  opt(j, "description", v.description);
  read_meta(j, v.meta);
  v.extra = without(j, {"id", "name", "description", "_meta"});
}

void to_json(Json& j, const InitializeRequest& v) {
  j = Json{{"protocolVersion", val(v.protocol_version)},
           {"clientCapabilities", val(v.client_capabilities)}};
  put(j, "clientInfo", v.client_info);
  put_meta(j, v.meta);
}
void from_json(const Json& j, InitializeRequest& v) {
  require_object(j, "InitializeRequest");
  req(j, "protocolVersion", v.protocol_version);
  def(j, "clientCapabilities", v.client_capabilities, ClientCapabilities{});
  opt(j, "clientInfo", v.client_info);
  read_meta(j, v.meta);
}

void to_json(Json& j, const InitializeResponse& v) {
  j = Json{{"protocolVersion", val(v.protocol_version)},
           {"agentCapabilities", val(v.agent_capabilities)},
           {"authMethods", val(v.auth_methods)}};
  put(j, "agentInfo", v.agent_info);
  put_meta(j, v.meta);
}
void from_json(const Json& j, InitializeResponse& v) {
  require_object(j, "InitializeResponse");
  req(j, "protocolVersion", v.protocol_version);
  def(j, "agentCapabilities", v.agent_capabilities, AgentCapabilities{});
  def(j, "authMethods", v.auth_methods, std::vector<AuthMethod>{});
  opt(j, "agentInfo", v.agent_info);
  read_meta(j, v.meta);
}

void to_json(Json& j, const AuthenticateRequest& v) {
  j = Json{{"methodId", val(v.method_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, AuthenticateRequest& v) {
  require_object(j, "AuthenticateRequest");
  req(j, "methodId", v.method_id);
  read_meta(j, v.meta);
}

void to_json(Json& j, const EmptyResponse& v) {
  j = Json::object();
  put_meta(j, v.meta);
}
void from_json(const Json& j, EmptyResponse& v) {
  // Some agents answer these with null; accept it as the empty object.
  if (j.is_null()) {
    v.meta.reset();
    return;
  }
  require_object(j, "response");
  read_meta(j, v.meta);
}

// ---- content -----------------------------------------------------------------------------------

void variant_json::to_json(Json& j, const ContentBlock& v) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextContent>) {
          j = Json{{"type", "text"}, {"text", val(b.text)}};
        } else if constexpr (std::is_same_v<B, ImageContent>) {
          j = Json{{"type", "image"}, {"data", val(b.data)}, {"mimeType", val(b.mime_type)}};
          put(j, "uri", b.uri);
        } else if constexpr (std::is_same_v<B, AudioContent>) {
          j = Json{{"type", "audio"}, {"data", val(b.data)}, {"mimeType", val(b.mime_type)}};
        } else if constexpr (std::is_same_v<B, ResourceLink>) {
          j = Json{{"type", "resource_link"}, {"name", val(b.name)}, {"uri", val(b.uri)}};
          put(j, "title", b.title);
          put(j, "description", b.description);
          put(j, "mimeType", b.mime_type);
          put(j, "size", b.size);
        } else {
          j = Json{{"type", "resource"}, {"resource", val(b.resource)}};
        }
        put(j, "annotations", b.annotations);
        put_meta(j, b.meta);
      },
      v);
}
void variant_json::from_json(const Json& j, ContentBlock& v) {
  require_object(j, "ContentBlock");
  const std::string type = j.at("type").get<std::string>();
  std::optional<Json> annotations;
  opt(j, "annotations", annotations);
  Meta meta;
  read_meta(j, meta);
  if (type == "text") {
    TextContent b;
    req(j, "text", b.text);
    b.annotations = std::move(annotations);
    b.meta = std::move(meta);
    v.emplace<decltype(b)>(std::move(b));
  } else if (type == "image") {
    ImageContent b;
    req(j, "data", b.data);
    req(j, "mimeType", b.mime_type);
    opt(j, "uri", b.uri);
    b.annotations = std::move(annotations);
    b.meta = std::move(meta);
    v.emplace<decltype(b)>(std::move(b));
  } else if (type == "audio") {
    AudioContent b;
    req(j, "data", b.data);
    req(j, "mimeType", b.mime_type);
    b.annotations = std::move(annotations);
    b.meta = std::move(meta);
    v.emplace<decltype(b)>(std::move(b));
  } else if (type == "resource_link") {
    ResourceLink b;
    req(j, "name", b.name);
    req(j, "uri", b.uri);
    opt(j, "title", b.title);
    opt(j, "description", b.description);
    opt(j, "mimeType", b.mime_type);
    opt(j, "size", b.size);
    b.annotations = std::move(annotations);
    b.meta = std::move(meta);
    v.emplace<decltype(b)>(std::move(b));
  } else if (type == "resource") {
    EmbeddedResource b;
    b.resource = j.at("resource");
    b.annotations = std::move(annotations);
    b.meta = std::move(meta);
    v.emplace<decltype(b)>(std::move(b));
  } else {
    throw json::other_error::create(501, "unknown content block type \"" + type + "\"", &j);
  }
}

void to_json(Json& j, const ContentChunk& v) {
  j = Json{{"content", val(v.content)}};
  put(j, "messageId", v.message_id);
  put_meta(j, v.meta);
}
void from_json(const Json& j, ContentChunk& v) {
  require_object(j, "ContentChunk");
  req(j, "content", v.content);
  opt(j, "messageId", v.message_id);
  read_meta(j, v.meta);
}

// ---- sessions ----------------------------------------------------------------------------------

void to_json(Json& j, const SessionMode& v) {
  j = Json{{"id", val(v.id)}, {"name", val(v.name)}};
  put(j, "description", v.description);
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionMode& v) {
  require_object(j, "SessionMode");
  req(j, "id", v.id);
  req(j, "name", v.name);
  opt(j, "description", v.description);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionModeState& v) {
  j = Json{{"currentModeId", val(v.current_mode_id)}, {"availableModes", val(v.available_modes)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionModeState& v) {
  require_object(j, "SessionModeState");
  req(j, "currentModeId", v.current_mode_id);
  req(j, "availableModes", v.available_modes);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionConfigSelectOption& v) {
  j = Json{{"value", val(v.value)}, {"name", val(v.name)}};
  put(j, "description", v.description);
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionConfigSelectOption& v) {
  require_object(j, "SessionConfigSelectOption");
  req(j, "value", v.value);
  req(j, "name", v.name);
  opt(j, "description", v.description);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionConfigSelectGroup& v) {
  j = Json{{"group", val(v.group)}, {"name", val(v.name)}, {"options", val(v.options)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionConfigSelectGroup& v) {
  require_object(j, "SessionConfigSelectGroup");
  req(j, "group", v.group);
  req(j, "name", v.name);
  req(j, "options", v.options);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionConfigOption& v) {
  j = Json{{"id", val(v.id)}, {"name", val(v.name)}};
  put(j, "description", v.description);
  put(j, "category", v.category);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SessionConfigSelect>) {
          j["type"] = "select";
          j["currentValue"] = k.current_value;
          std::visit([&](const auto& list) { j["options"] = val(list); }, k.options);
        } else if constexpr (std::is_same_v<K, SessionConfigBoolean>) {
          j["type"] = "boolean";
          j["currentValue"] = k.current_value;
        } else {
          for (const auto& [key, value] : k.fields.items())
            j[key] = value;
        }
      },
      v.kind);
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionConfigOption& v) {
  require_object(j, "SessionConfigOption");
  req(j, "id", v.id);
  req(j, "name", v.name);
  opt(j, "description", v.description);
  opt(j, "category", v.category);
  read_meta(j, v.meta);
  const std::string type = j.at("type").get<std::string>();
  if (type == "select") {
    SessionConfigSelect s;
    req(j, "currentValue", s.current_value);
    const Json& options = j.at("options");
    if (!options.is_array())
      throw json::type_error::create(302, "select options must be an array", &j);
    if (!options.empty() && options.front().is_object() && options.front().contains("group"))
      s.options.emplace<1>(options.get<std::vector<SessionConfigSelectGroup>>());
    else
      s.options.emplace<0>(options.get<std::vector<SessionConfigSelectOption>>());
    v.kind.emplace<SessionConfigSelect>(std::move(s));
  } else if (type == "boolean") {
    SessionConfigBoolean b;
    req(j, "currentValue", b.current_value);
    v.kind.emplace<SessionConfigBoolean>(b);
  } else {
    v.kind.emplace<SessionConfigOther>(
        SessionConfigOther{without(j, {"id", "name", "description", "category", "_meta"})});
  }
}

void to_json(Json& j, const NewSessionRequest& v) {
  j = Json{{"cwd", val(v.cwd)}, {"mcpServers", val(v.mcp_servers)}};
  put(j, "additionalDirectories", v.additional_directories);
  put_meta(j, v.meta);
}
void from_json(const Json& j, NewSessionRequest& v) {
  require_object(j, "NewSessionRequest");
  req(j, "cwd", v.cwd);
  def(j, "mcpServers", v.mcp_servers, std::vector<Json>{});
  opt(j, "additionalDirectories", v.additional_directories);
  read_meta(j, v.meta);
}

void to_json(Json& j, const NewSessionResponse& v) {
  j = Json{{"sessionId", val(v.session_id)}};
  put(j, "modes", v.modes);
  put(j, "configOptions", v.config_options);
  put_meta(j, v.meta);
}
void from_json(const Json& j, NewSessionResponse& v) {
  require_object(j, "NewSessionResponse");
  req(j, "sessionId", v.session_id);
  opt(j, "modes", v.modes);
  opt(j, "configOptions", v.config_options);
  read_meta(j, v.meta);
}

void to_json(Json& j, const LoadSessionRequest& v) {
  j = Json{
      {"sessionId", val(v.session_id)}, {"cwd", val(v.cwd)}, {"mcpServers", val(v.mcp_servers)}};
  put(j, "additionalDirectories", v.additional_directories);
  put_meta(j, v.meta);
}
void from_json(const Json& j, LoadSessionRequest& v) {
  require_object(j, "LoadSessionRequest");
  req(j, "sessionId", v.session_id);
  req(j, "cwd", v.cwd);
  def(j, "mcpServers", v.mcp_servers, std::vector<Json>{});
  opt(j, "additionalDirectories", v.additional_directories);
  read_meta(j, v.meta);
}

void to_json(Json& j, const LoadSessionResponse& v) {
  j = Json::object();
  put(j, "modes", v.modes);
  put(j, "configOptions", v.config_options);
  put_meta(j, v.meta);
}
void from_json(const Json& j, LoadSessionResponse& v) {
  if (j.is_null()) {
    v = LoadSessionResponse{};
    return;
  }
  require_object(j, "LoadSessionResponse");
  opt(j, "modes", v.modes);
  opt(j, "configOptions", v.config_options);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SetSessionModeRequest& v) {
  j = Json{{"sessionId", val(v.session_id)}, {"modeId", val(v.mode_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SetSessionModeRequest& v) {
  require_object(j, "SetSessionModeRequest");
  req(j, "sessionId", v.session_id);
  req(j, "modeId", v.mode_id);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SetSessionConfigOptionRequest& v) {
  j = Json{{"sessionId", val(v.session_id)}, {"configId", val(v.config_id)}};
  if (const bool* b = std::get_if<bool>(&v.value)) {
    j["type"] = "boolean";
    j["value"] = *b;
  } else {
    j["value"] = Json(std::get<std::string>(v.value));
  }
  put_meta(j, v.meta);
}
void from_json(const Json& j, SetSessionConfigOptionRequest& v) {
  require_object(j, "SetSessionConfigOptionRequest");
  req(j, "sessionId", v.session_id);
  req(j, "configId", v.config_id);
  const Json& value = j.at("value");
  if (value.is_boolean())
    v.value = value.get<bool>();
  else
    v.value = value.get<std::string>();
  read_meta(j, v.meta);
}

void to_json(Json& j, const SetSessionConfigOptionResponse& v) {
  j = Json{{"configOptions", val(v.config_options)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SetSessionConfigOptionResponse& v) {
  require_object(j, "SetSessionConfigOptionResponse");
  req(j, "configOptions", v.config_options);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionIdParams& v) {
  j = Json{{"sessionId", val(v.session_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionIdParams& v) {
  require_object(j, "params");
  req(j, "sessionId", v.session_id);
  read_meta(j, v.meta);
}

// ---- prompt turns ------------------------------------------------------------------------------

namespace {
constexpr std::array<std::pair<StopReason, std::string_view>, 5> kStopReasons{{
    {StopReason::EndTurn, "end_turn"},
    {StopReason::MaxTokens, "max_tokens"},
    {StopReason::MaxTurnRequests, "max_turn_requests"},
    {StopReason::Refusal, "refusal"},
    {StopReason::Cancelled, "cancelled"},
}};
} // namespace

std::string_view to_string(StopReason r) {
  for (const auto& [reason, text] : kStopReasons)
    if (reason == r)
      return text;
  return "end_turn";
}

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
  auto r = stop_reason_from_string(j.get<std::string>());
  if (!r)
    throw json::other_error::create(501, "unknown stop reason " + j.dump(), &j);
  v = *r;
}

void to_json(Json& j, const PromptRequest& v) {
  j = Json{{"sessionId", val(v.session_id)}, {"prompt", val(v.prompt)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PromptRequest& v) {
  require_object(j, "PromptRequest");
  req(j, "sessionId", v.session_id);
  req(j, "prompt", v.prompt);
  read_meta(j, v.meta);
}

void to_json(Json& j, const PromptResponse& v) {
  j = Json{{"stopReason", val(v.stop_reason)}};
  put(j, "usage", v.usage);
  put_meta(j, v.meta);
}
void from_json(const Json& j, PromptResponse& v) {
  require_object(j, "PromptResponse");
  req(j, "stopReason", v.stop_reason);
  opt(j, "usage", v.usage);
  read_meta(j, v.meta);
}

void to_json(Json& j, const ToolCallLocation& v) {
  j = Json{{"path", val(v.path)}};
  put(j, "line", v.line);
  put_meta(j, v.meta);
}
void from_json(const Json& j, ToolCallLocation& v) {
  require_object(j, "ToolCallLocation");
  req(j, "path", v.path);
  opt(j, "line", v.line);
  read_meta(j, v.meta);
}

void variant_json::to_json(Json& j, const ToolCallContent& v) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ToolCallContentBlock>) {
          j = Json{{"type", "content"}, {"content", val(c.content)}};
          put_meta(j, c.meta);
        } else if constexpr (std::is_same_v<C, ToolCallDiff>) {
          j = Json{{"type", "diff"}, {"path", val(c.path)}, {"newText", val(c.new_text)}};
          // The schema allows null for a new file; keep the key so "no old text" survives.
          j["oldText"] = c.old_text ? Json(*c.old_text) : Json(nullptr);
          put_meta(j, c.meta);
        } else if constexpr (std::is_same_v<C, ToolCallTerminal>) {
          j = Json{{"type", "terminal"}, {"terminalId", val(c.terminal_id)}};
          put_meta(j, c.meta);
        } else {
          j = c.value;
        }
      },
      v);
}
void variant_json::from_json(const Json& j, ToolCallContent& v) {
  require_object(j, "ToolCallContent");
  const std::string type = j.at("type").get<std::string>();
  if (type == "content") {
    ToolCallContentBlock c;
    req(j, "content", c.content);
    read_meta(j, c.meta);
    v.emplace<decltype(c)>(std::move(c));
  } else if (type == "diff") {
    ToolCallDiff c;
    req(j, "path", c.path);
    opt(j, "oldText", c.old_text);
    req(j, "newText", c.new_text);
    read_meta(j, c.meta);
    v.emplace<decltype(c)>(std::move(c));
  } else if (type == "terminal") {
    ToolCallTerminal c;
    req(j, "terminalId", c.terminal_id);
    read_meta(j, c.meta);
    v.emplace<decltype(c)>(std::move(c));
  } else {
    v.emplace<ToolCallContentOther>(ToolCallContentOther{j});
  }
}

void to_json(Json& j, const ToolCall& v) {
  j = Json{{"toolCallId", val(v.tool_call_id)}, {"title", val(v.title)}};
  put(j, "kind", v.kind);
  put(j, "status", v.status);
  if (!v.content.empty())
    j["content"] = val(v.content);
  if (!v.locations.empty())
    j["locations"] = val(v.locations);
  put(j, "rawInput", v.raw_input);
  put(j, "rawOutput", v.raw_output);
  put_meta(j, v.meta);
}
void from_json(const Json& j, ToolCall& v) {
  require_object(j, "ToolCall");
  req(j, "toolCallId", v.tool_call_id);
  req(j, "title", v.title);
  opt(j, "kind", v.kind);
  opt(j, "status", v.status);
  def(j, "content", v.content, std::vector<ToolCallContent>{});
  def(j, "locations", v.locations, std::vector<ToolCallLocation>{});
  opt(j, "rawInput", v.raw_input);
  opt(j, "rawOutput", v.raw_output);
  read_meta(j, v.meta);
}

void to_json(Json& j, const ToolCallUpdate& v) {
  j = Json{{"toolCallId", val(v.tool_call_id)}};
  put(j, "kind", v.kind);
  put(j, "status", v.status);
  put(j, "title", v.title);
  put(j, "content", v.content);
  put(j, "locations", v.locations);
  put(j, "rawInput", v.raw_input);
  put(j, "rawOutput", v.raw_output);
  put_meta(j, v.meta);
}
void from_json(const Json& j, ToolCallUpdate& v) {
  require_object(j, "ToolCallUpdate");
  req(j, "toolCallId", v.tool_call_id);
  opt(j, "kind", v.kind);
  opt(j, "status", v.status);
  opt(j, "title", v.title);
  opt(j, "content", v.content);
  opt(j, "locations", v.locations);
  opt(j, "rawInput", v.raw_input);
  opt(j, "rawOutput", v.raw_output);
  read_meta(j, v.meta);
}

void to_json(Json& j, const PlanEntry& v) {
  j = Json{{"content", val(v.content)}, {"priority", val(v.priority)}, {"status", val(v.status)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PlanEntry& v) {
  require_object(j, "PlanEntry");
  req(j, "content", v.content);
  req(j, "priority", v.priority);
  req(j, "status", v.status);
  read_meta(j, v.meta);
}

void to_json(Json& j, const Plan& v) {
  j = Json{{"entries", val(v.entries)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, Plan& v) {
  require_object(j, "Plan");
  req(j, "entries", v.entries);
  read_meta(j, v.meta);
}

void to_json(Json& j, const AvailableCommand& v) {
  j = Json{{"name", val(v.name)}, {"description", val(v.description)}};
  put(j, "input", v.input);
  put_meta(j, v.meta);
}
void from_json(const Json& j, AvailableCommand& v) {
  require_object(j, "AvailableCommand");
  req(j, "name", v.name);
  req(j, "description", v.description);
  opt(j, "input", v.input);
  read_meta(j, v.meta);
}

void to_json(Json& j, const AvailableCommandsUpdate& v) {
  j = Json{{"availableCommands", val(v.available_commands)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, AvailableCommandsUpdate& v) {
  require_object(j, "AvailableCommandsUpdate");
  req(j, "availableCommands", v.available_commands);
  read_meta(j, v.meta);
}

void to_json(Json& j, const CurrentModeUpdate& v) {
  j = Json{{"currentModeId", val(v.current_mode_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, CurrentModeUpdate& v) {
  require_object(j, "CurrentModeUpdate");
  req(j, "currentModeId", v.current_mode_id);
  read_meta(j, v.meta);
}

void to_json(Json& j, const ConfigOptionUpdate& v) {
  j = Json{{"configOptions", val(v.config_options)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, ConfigOptionUpdate& v) {
  require_object(j, "ConfigOptionUpdate");
  req(j, "configOptions", v.config_options);
  read_meta(j, v.meta);
}

void to_json(Json& j, const SessionInfoUpdate& v) {
  j = Json::object();
  put_tristate(j, "title", v.title);
  put_tristate(j, "updatedAt", v.updated_at);
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionInfoUpdate& v) {
  require_object(j, "SessionInfoUpdate");
  read_tristate(j, "title", v.title);
  read_tristate(j, "updatedAt", v.updated_at);
  read_meta(j, v.meta);
}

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
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, UserMessageChunk> || std::is_same_v<X, AgentMessageChunk> ||
                      std::is_same_v<X, AgentThoughtChunk>) {
          j = val(x.chunk);
        } else if constexpr (std::is_same_v<X, UsageUpdate>) {
          j = x.fields.is_object() ? x.fields : Json::object();
        } else if constexpr (std::is_same_v<X, OtherSessionUpdate>) {
          j = x.value.is_object() ? x.value : Json::object();
        } else {
          j = val(x);
        }
      },
      v);
  j["sessionUpdate"] = std::string(session_update_kind(v));
}
void variant_json::from_json(const Json& j, SessionUpdate& v) {
  require_object(j, "SessionUpdate");
  const std::string kind = j.at("sessionUpdate").get<std::string>();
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

void to_json(Json& j, const SessionNotification& v) {
  j = Json{{"sessionId", val(v.session_id)}, {"update", val(v.update)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionNotification& v) {
  require_object(j, "SessionNotification");
  req(j, "sessionId", v.session_id);
  req(j, "update", v.update);
  read_meta(j, v.meta);
}

// ---- permissions -------------------------------------------------------------------------------

void to_json(Json& j, const PermissionOption& v) {
  j = Json{{"optionId", val(v.option_id)}, {"name", val(v.name)}, {"kind", val(v.kind)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PermissionOption& v) {
  require_object(j, "PermissionOption");
  req(j, "optionId", v.option_id);
  req(j, "name", v.name);
  req(j, "kind", v.kind);
  read_meta(j, v.meta);
}

void to_json(Json& j, const RequestPermissionRequest& v) {
  j = Json{{"sessionId", val(v.session_id)},
           {"toolCall", val(v.tool_call)},
           {"options", val(v.options)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, RequestPermissionRequest& v) {
  require_object(j, "RequestPermissionRequest");
  req(j, "sessionId", v.session_id);
  req(j, "toolCall", v.tool_call);
  req(j, "options", v.options);
  read_meta(j, v.meta);
}

void variant_json::to_json(Json& j, const RequestPermissionOutcome& v) {
  if (const auto* s = std::get_if<PermissionSelected>(&v)) {
    j = Json{{"outcome", "selected"}, {"optionId", val(s->option_id)}};
    put_meta(j, s->meta);
  } else {
    j = Json{{"outcome", "cancelled"}};
  }
}
void variant_json::from_json(const Json& j, RequestPermissionOutcome& v) {
  require_object(j, "RequestPermissionOutcome");
  const std::string outcome = j.at("outcome").get<std::string>();
  if (outcome == "selected") {
    PermissionSelected s;
    req(j, "optionId", s.option_id);
    read_meta(j, s.meta);
    v.emplace<PermissionSelected>(std::move(s));
  } else if (outcome == "cancelled") {
    v.emplace<PermissionCancelled>();
  } else {
    throw json::other_error::create(501, "unknown permission outcome \"" + outcome + "\"", &j);
  }
}

void to_json(Json& j, const RequestPermissionResponse& v) {
  j = Json{{"outcome", val(v.outcome)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, RequestPermissionResponse& v) {
  require_object(j, "RequestPermissionResponse");
  req(j, "outcome", v.outcome);
  read_meta(j, v.meta);
}

// ---- terminals ---------------------------------------------------------------------------------

void to_json(Json& j, const EnvVariable& v) {
  j = Json{{"name", val(v.name)}, {"value", val(v.value)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, EnvVariable& v) {
  require_object(j, "EnvVariable");
  req(j, "name", v.name);
  req(j, "value", v.value);
  read_meta(j, v.meta);
}

void to_json(Json& j, const CreateTerminalRequest& v) {
  j = Json{{"sessionId", val(v.session_id)},
           {"command", val(v.command)},
           {"args", val(v.args)},
           {"env", val(v.env)}};
  put(j, "cwd", v.cwd);
  put(j, "outputByteLimit", v.output_byte_limit);
  put_meta(j, v.meta);
}
void from_json(const Json& j, CreateTerminalRequest& v) {
  require_object(j, "CreateTerminalRequest");
  req(j, "sessionId", v.session_id);
  req(j, "command", v.command);
  def(j, "args", v.args, std::vector<std::string>{});
  def(j, "env", v.env, std::vector<EnvVariable>{});
  opt(j, "cwd", v.cwd);
  opt(j, "outputByteLimit", v.output_byte_limit);
  read_meta(j, v.meta);
}

void to_json(Json& j, const CreateTerminalResponse& v) {
  j = Json{{"terminalId", val(v.terminal_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, CreateTerminalResponse& v) {
  require_object(j, "CreateTerminalResponse");
  req(j, "terminalId", v.terminal_id);
  read_meta(j, v.meta);
}

void to_json(Json& j, const TerminalIdParams& v) {
  j = Json{{"sessionId", val(v.session_id)}, {"terminalId", val(v.terminal_id)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, TerminalIdParams& v) {
  require_object(j, "params");
  req(j, "sessionId", v.session_id);
  req(j, "terminalId", v.terminal_id);
  read_meta(j, v.meta);
}

void to_json(Json& j, const TerminalExitStatus& v) {
  j = Json::object();
  put(j, "exitCode", v.exit_code);
  put(j, "signal", v.signal);
  put_meta(j, v.meta);
}
void from_json(const Json& j, TerminalExitStatus& v) {
  require_object(j, "TerminalExitStatus");
  opt(j, "exitCode", v.exit_code);
  opt(j, "signal", v.signal);
  read_meta(j, v.meta);
}

void to_json(Json& j, const TerminalOutputResponse& v) {
  j = Json{{"output", val(v.output)}, {"truncated", val(v.truncated)}};
  put(j, "exitStatus", v.exit_status);
  put_meta(j, v.meta);
}
void from_json(const Json& j, TerminalOutputResponse& v) {
  require_object(j, "TerminalOutputResponse");
  req(j, "output", v.output);
  req(j, "truncated", v.truncated);
  opt(j, "exitStatus", v.exit_status);
  read_meta(j, v.meta);
}

} // namespace acp::protocol
