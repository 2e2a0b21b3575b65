#include "acp/protocol/json_rpc.h"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "acp/protocol/json_write.h"
#include "util/utf8.h"

namespace acp::protocol {

namespace {

RpcError make(int code, std::string message, std::optional<Json> data) {
  return RpcError{code, std::move(message), std::move(data)};
}

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned() || id.is_null();
}

} // namespace

RpcError RpcError::parse_error(std::optional<Json> data) {
  return make(codes::kParseError, "Parse error", std::move(data));
}
RpcError RpcError::invalid_request(std::optional<Json> data) {
  return make(codes::kInvalidRequest, "Invalid request", std::move(data));
}
RpcError RpcError::method_not_found(std::string_view method) {
  const auto echoed = method.substr(0, util::utf8_floor(method, kEchoedMethodBytes));
  return make(codes::kMethodNotFound, "Method not found", Json{{"method", echoed}});
}
RpcError RpcError::invalid_params(std::optional<Json> data) {
  return make(codes::kInvalidParams, "Invalid params", std::move(data));
}
RpcError RpcError::internal_error(std::optional<Json> data) {
  return make(codes::kInternalError, "Internal error", std::move(data));
}
RpcError RpcError::resource_not_found(std::optional<std::string> uri) {
  std::optional<Json> data;
  if (uri)
    data = Json{{"uri", *uri}};
  return make(codes::kResourceNotFound, "Resource not found", std::move(data));
}
RpcError RpcError::connection_closed() {
  return internal_error(Json("connection closed"));
}

Json RpcError::to_json() const {
  Json j{{"code", code}, {"message", message}};
  if (data)
    j["data"] = *data;
  return j;
}

RpcError RpcError::from_json(const Json& j) {
  const auto code = j.is_object() && j.contains("code") && j["code"].is_number_integer()
                        ? exact_integer<int>(j["code"])
                        : std::nullopt;
  if (!code || !j.contains("message") || !j["message"].is_string())
    return internal_error(Json{{"malformed_error", j}});
  RpcError e;
  e.code = *code;
  e.message = j["message"].get<std::string>();
  if (auto it = j.find("data"); it != j.end())
    e.data = *it;
  return e;
}

std::string RpcError::to_string() const {
  if (!data || data->is_null())
    return message;
  if (data->is_string())
    return message + ": " + data->get<std::string>();
  return message + ": " + data->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Message classify(Json&& value) {
  if (value.is_array())
    return Malformed{"JSON-RPC batches are not supported", Json(nullptr)};
  if (!value.is_object())
    return Malformed{"message is not a JSON object", Json(nullptr)};

  auto id_it = value.find("id");
  const bool has_id = id_it != value.end();
  auto method_it = value.find("method");
  const bool has_method = method_it != value.end();

  auto reply_id = [&]() -> std::optional<RequestId> {
    if (!has_method)
      return std::nullopt; // never answer something answer-shaped
    if (has_id && valid_id(*id_it))
      return *id_it;
    return Json(nullptr);
  };

  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0")
    return Malformed{"missing or wrong \"jsonrpc\" member", reply_id()};
  if (has_id && !valid_id(*id_it))
    return Malformed{"id is neither a number, a string nor null", reply_id()};

  if (has_method) {
    if (!method_it->is_string())
      return Malformed{"method is not a string", reply_id()};
    std::string method = method_it->get<std::string>();
    Json params;
    if (auto p = value.find("params"); p != value.end()) {
      if (!p->is_object() && !p->is_array() && !p->is_null())
        return Malformed{"params is neither an object nor an array", reply_id()};
      params = std::move(*p);
    }
    if (has_id)
      return Request{std::move(*id_it), std::move(method), std::move(params)};
    return Notification{std::move(method), std::move(params)};
  }

  if (!has_id)
    return Malformed{"neither a method nor an id", std::nullopt};
  auto result = value.find("result");
  auto error = value.find("error");
  const bool has_result = result != value.end();
  const bool has_error = error != value.end();
  if (has_result == has_error)
    return Malformed{"an answer must carry exactly one of result and error", std::nullopt};
  if (has_result)
    return Response{std::move(*id_it), std::move(*result)};
  return Response{std::move(*id_it), std::unexpected(RpcError::from_json(*error))};
}

namespace {

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Bytes a JSON string carries as they are: printable ASCII but the quote and the backslash.
// Other bytes are escaped, or checked as UTF-8 when they start a multi-byte sequence.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return plain;
}();

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  auto next_in = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    if (at + k >= s.size()) {
      return false;
    }
    const auto b = static_cast<unsigned char>(s[at + k]);
    return b >= lo && b <= hi;
  };
  auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (!next_in(k, 0x80, 0xBF)) {
        return false;
      }
    }
    return true;
  };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return tail(1, 2) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return next_in(1, lo, hi) && tail(2, 3) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return next_in(1, lo, hi) && tail(2, 4) ? 4 : 0;
  }
  return 0;
}

// Appends `s` as a JSON string, exactly as nlohmann's dump writes it (UTF-8 kept as it is), but
// copying runs of plain bytes at once instead of one character at a time. Text that is not
// UTF-8 is rare: nlohmann writes it, with its replacement characters, or it is refused.
bool append_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  const auto start = out.size();
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto n = utf8_sequence(s, i);
      if (n == 0) {
        out.resize(start);
        if (invalid == InvalidUtf8::Refuse)
          return false;
        out += dump(Json(std::string(s)));
        return true;
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
  return true;
}

void append_string(std::string& out, std::string_view s) {
  (void)append_string(out, s, InvalidUtf8::Replace);
}

// What one byte of UTF-8 text takes written by append_string.
std::size_t written_bytes(unsigned char c) {
  if (kPlain[c] || c >= 0x80)
    return 1;
  switch (c) {
  case '"':
  case '\\':
  case '\b':
  case '\f':
  case '\n':
  case '\r':
  case '\t':
    return 2;
  default:
    return 6; // \u00XX
  }
}

// Appends `j` as nlohmann's compact dump would write it; strings go through append_string.
template <class J> bool append_value(std::string& out, const J& j, InvalidUtf8 invalid) {
  switch (j.type()) {
  case J::value_t::string:
    return append_string(out, j.template get_ref<const std::string&>(), invalid);
  case J::value_t::object: {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) {
        out += ',';
      }
      first = false;
      if (!append_string(out, key, invalid)) {
        return false;
      }
      out += ':';
      if (!append_value(out, value, invalid)) {
        return false;
      }
    }
    out += '}';
    return true;
  }
  case J::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto& value : j) {
      if (!first) {
        out += ',';
      }
      first = false;
      if (!append_value(out, value, invalid)) {
        return false;
      }
    }
    out += ']';
    return true;
  }
  default:
    out += j.dump(); // numbers, booleans, null: short, and never text
    return true;
  }
}

template <class J> bool append_whole(std::string& out, const J& j, InvalidUtf8 invalid) {
  const auto start = out.size();
  if (append_value(out, j, invalid)) {
    return true;
  }
  out.resize(start);
  return false;
}

void append_value(std::string& out, const Json& j) {
  (void)append_value(out, j, InvalidUtf8::Replace);
}

// Messages are built by hand so that large params are serialised once, straight into the line,
// not copied into a wrapper object first. Appends the method and params members and closes the
// object.
std::string finish_call(std::string out, std::string_view method, const Json& params) {
  out += R"("method":)";
  append_string(out, method);
  if (!params.is_null()) {
    out += R"(,"params":)";
    append_value(out, params);
  }
  out += '}';
  return out;
}

} // namespace

std::string encode_request(std::int64_t id, std::string_view method, const Json& params) {
  return finish_call(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", method, params);
}

std::string encode_notification(std::string_view method, const Json& params) {
  return finish_call(R"({"jsonrpc":"2.0",)", method, params);
}

std::string encode_response(const RequestId& id, const Result<Json>& outcome) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_value(out, id);
  if (outcome) {
    out += R"(,"result":)";
    append_value(out, *outcome);
  } else {
    out += R"(,"error":)";
    append_value(out, outcome.error().to_json());
  }
  out += '}';
  return out;
}

bool append_json(std::string& out, const Json& value, InvalidUtf8 invalid) {
  return append_whole(out, value, invalid);
}

bool append_json(std::string& out, const nlohmann::ordered_json& value, InvalidUtf8 invalid) {
  return append_whole(out, value, invalid);
}

std::size_t json_text_prefix(std::string_view s, std::size_t room) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    used += written_bytes(static_cast<unsigned char>(s[i]));
    if (used > room)
      return i;
  }
  return s.size();
}

namespace {

// Lines are parsed with simdjson's on-demand reader, several times faster than nlohmann's lexer on
// long text, into the nlohmann values the rest of the layer works with. The value built is the one
// nlohmann's own parse builds (numbers included: non-negative integers are unsigned, -0 is an
// integer, integers past 64 bits are floating point), and so is every refusal.
class Reader {
public:
  Json parse(std::string_view text, std::size_t limit) {
    // nlohmann skips a byte order mark at the start; simdjson leaves that to its caller.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.starts_with(kBom)) {
      text.remove_prefix(kBom.size());
    }
    // nlohmann ends the text at a NUL byte (one inside a string is refused either way).
    text = text.substr(0, text.find('\0'));
    // simdjson reads whole blocks past the end of the text: it needs a padded copy.
    padded_.assign(text.data(), text.size());
    padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    limit_ = limit;
    depth_ = 0;
    Json value;
    simdjson::ondemand::document doc;
    simdjson::ondemand::json_type type{};
    bool ok = !parser_.iterate(padded_.data(), text.size(), padded_.size()).get(doc) &&
              !doc.type().get(type);
    if (ok) {
      // A number alone is the whole text (simdjson would not say whether anything follows it).
      ok = type == simdjson::ondemand::json_type::number
               ? read_number(text, value)
               : read(doc, value) && trailing_nothing(doc);
    }
    // The buffers grow to several times the longest line read; only those of ordinary lines are
    // worth keeping for the next one.
    if (text.size() > kKeepBuffersUpTo) {
      *this = Reader{};
    }
    return ok ? std::move(value) : Json(Json::value_t::discarded);
  }

private:
  static constexpr std::size_t kKeepBuffersUpTo = std::size_t{256} << 10;

  // The document holds nothing after its value (the iterator has run out of tokens).
  static bool trailing_nothing(simdjson::ondemand::document& doc) {
    const char* at = nullptr;
    return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
  }

  // `V` is the document (the root) or a value inside it: both offer the same reading calls.
  template <class V> bool read(V& v, Json& out) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) {
      return false;
    }
    switch (type) {
    case simdjson::ondemand::json_type::object:
      return read_object(v, out);
    case simdjson::ondemand::json_type::array:
      return read_array(v, out);
    case simdjson::ondemand::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) {
        return false;
      }
      out = std::string(s);
      return true;
    }
    case simdjson::ondemand::json_type::number: {
      simdjson::simdjson_result<std::string_view> token = v.raw_json_token();
      std::string_view text;
      return !std::move(token).get(text) && read_number(text, out);
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) {
        return false;
      }
      out = b;
      return true;
    }
    case simdjson::ondemand::json_type::null: {
      bool null = false;
      if (v.is_null().get(null) || !null) {
        return false;
      }
      out = nullptr;
      return true;
    }
    }
    return false;
  }

  template <class V> bool read_object(V& v, Json& out) {
    simdjson::ondemand::object object;
    if (v.get_object().get(object) || ++depth_ > limit_) {
      return false;
    }
    out = Json::object();
    for (auto field : object) {
      std::string_view key;
      simdjson::ondemand::value child;
      if (field.unescaped_key().get(key)) {
        return false;
      }
      // A repeated key keeps its last value, as in nlohmann's parse.
      Json& slot = out[std::string(key)];
      if (field.value().get(child) || !read(child, slot)) {
        return false;
      }
    }
    --depth_;
    return true;
  }

  template <class V> bool read_array(V& v, Json& out) {
    simdjson::ondemand::array array;
    if (v.get_array().get(array) || ++depth_ > limit_) {
      return false;
    }
    out = Json::array();
    for (auto element : array) {
      simdjson::ondemand::value child;
      Json item;
      if (element.get(child) || !read(child, item)) {
        return false;
      }
      out.push_back(std::move(item));
    }
    --depth_;
    return true;
  }

  // simdjson's token runs up to the next one, so it may carry spaces. Plain integers are read
  // here; anything else (fractions, exponents, integers past 64 bits, malformed numbers) goes to
  // nlohmann, which decides exactly as it would have in a whole-line parse.
  static bool read_number(std::string_view token, Json& out) {
    while (!token.empty() && is_space(token.front())) {
      token.remove_prefix(1);
    }
    while (!token.empty() && is_space(token.back())) {
      token.remove_suffix(1);
    }
    const bool negative = token.starts_with('-');
    const std::string_view digits = token.substr(negative ? 1 : 0);
    const bool plain_integer = !digits.empty() && (digits.size() == 1 || digits.front() != '0') &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (plain_integer) {
      const char* end = token.data() + token.size();
      if (negative) {
        std::int64_t n = 0;
        if (auto [ptr, ec] = std::from_chars(token.data(), end, n); ec == std::errc{}) {
          out = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (auto [ptr, ec] = std::from_chars(token.data(), end, n); ec == std::errc{}) {
          out = n;
          return true;
        }
      }
    }
    Json number = Json::parse(token, nullptr, /*allow_exceptions=*/false);
    if (!number.is_number()) {
      return false;
    }
    out = std::move(number);
    return true;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  simdjson::ondemand::parser parser_;
  std::string padded_;
  std::size_t limit_ = 0;
  std::size_t depth_ = 0;
};

} // namespace

Json parse_within(std::string_view text, std::size_t limit) {
  // One reader per thread keeps its buffers from line to line.
  thread_local Reader reader;
  return reader.parse(text, limit);
}

bool depth_within(const Json& value, std::size_t limit) {
  if (!value.is_structured()) {
    return true;
  }
  // Each entry is a container and its depth; only containers are pushed.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) {
      return false;
    }
    for (const auto& child : *container) {
      if (child.is_structured()) {
        pending.emplace_back(&child, depth + 1);
      }
    }
  }
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty())
    return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

} // namespace acp::protocol
