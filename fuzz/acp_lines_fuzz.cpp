// Fuzz target for what an agent writes on its standard output: the line splitter (the same bytes
// cut at another point give the same lines), the line reader (it builds and refuses what
// nlohmann's parse does, within the nesting limit), the JSON-RPC sorting of each line (an answer
// encoded again sorts the same), and the protocol records read from any params or result (a record
// read, written and read again is unchanged).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp/protocol/json_rpc.h"
#include "acp/protocol/schema.h"

namespace {

namespace p = acp::protocol;

template <class T> void round_trip(const p::Json& j) {
  auto first = p::parse<T>(j);
  if (!first)
    return;
  const p::Json written = p::to_value(*first);
  auto again = p::parse<T>(written);
  if (!again || !(*again == *first) || p::to_value(*again) != written)
    std::abort();
}

void records(const p::Json& j) {
  round_trip<p::InitializeRequest>(j);
  round_trip<p::InitializeResponse>(j);
  round_trip<p::AuthenticateRequest>(j);
  round_trip<p::NewSessionRequest>(j);
  round_trip<p::NewSessionResponse>(j);
  round_trip<p::LoadSessionRequest>(j);
  round_trip<p::LoadSessionResponse>(j);
  round_trip<p::SetSessionModeRequest>(j);
  round_trip<p::SetSessionConfigOptionRequest>(j);
  round_trip<p::SetSessionConfigOptionResponse>(j);
  round_trip<p::PromptRequest>(j);
  round_trip<p::PromptResponse>(j);
  round_trip<p::SessionNotification>(j);
  round_trip<p::RequestPermissionRequest>(j);
  round_trip<p::RequestPermissionResponse>(j);
  round_trip<p::CreateTerminalRequest>(j);
  round_trip<p::CreateTerminalResponse>(j);
  round_trip<p::TerminalIdParams>(j);
  round_trip<p::TerminalOutputResponse>(j);
  round_trip<p::TerminalExitStatus>(j);
  round_trip<p::ContentBlock>(j);
  round_trip<p::SessionUpdate>(j);
  round_trip<p::ToolCall>(j);
  round_trip<p::ToolCallUpdate>(j);
}

std::string text_of(const p::Json& j) {
  return j.dump(-1, ' ', false, p::Json::error_handler_t::replace);
}

p::Json read_line(std::string_view line) {
  p::Json value = p::parse_within(line);
  const p::Json reference = p::Json::parse(line, nullptr, /*allow_exceptions=*/false);
  const bool readable = !reference.is_discarded() && p::depth_within(reference);
  // The text tells the kinds of numbers apart too (1, 1.0, -0.0).
  if (value.is_discarded() != !readable || (readable && text_of(value) != text_of(reference)))
    std::abort();
  return value;
}

p::Message sort_line(std::string_view line) {
  p::Json value = read_line(line);
  if (value.is_discarded())
    return p::Malformed{"unreadable", std::nullopt};
  return p::classify(std::move(value));
}

void one_line(std::string_view line) {
  p::Message msg = sort_line(line);
  if (auto* req = std::get_if<p::Request>(&msg)) {
    records(req->params);
    if (req->id.is_number_integer()) {
      if (auto id = p::exact_integer<std::int64_t>(req->id)) {
        auto again = sort_line(p::encode_request(*id, req->method, req->params));
        auto* r = std::get_if<p::Request>(&again);
        if (!r || r->method != req->method || r->params != req->params || r->id != req->id)
          std::abort();
      }
    }
  } else if (auto* note = std::get_if<p::Notification>(&msg)) {
    records(note->params);
    auto again = sort_line(p::encode_notification(note->method, note->params));
    auto* n = std::get_if<p::Notification>(&again);
    if (!n || n->method != note->method || n->params != note->params)
      std::abort();
  } else if (auto* resp = std::get_if<p::Response>(&msg)) {
    if (resp->outcome)
      records(*resp->outcome);
    else
      (void)p::RpcError::from_json(resp->outcome.error().to_json()).to_string();
    auto again = sort_line(p::encode_response(resp->id, resp->outcome));
    auto* r = std::get_if<p::Response>(&again);
    if (!r || r->id != resp->id || r->outcome != resp->outcome)
      std::abort();
  }
}

std::vector<std::string> split(std::string_view bytes, std::size_t cut, std::size_t cap) {
  std::vector<std::string> lines;
  p::LineSplitter splitter(cap);
  auto keep = [&lines](std::string_view line) { lines.emplace_back(line); };
  if (!splitter.feed(bytes.substr(0, cut), keep) || !splitter.feed(bytes.substr(cut), keep))
    lines.emplace_back("<over the cap>");
  else if (auto rest = splitter.finish())
    lines.push_back(std::move(*rest));
  return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  // A generous cap sees every line; a small one must fail the same way however the bytes come.
  const auto whole = split(bytes, bytes.size(), p::LineSplitter::kDefaultMaxLine);
  if (split(bytes, cut, p::LineSplitter::kDefaultMaxLine) != whole)
    std::abort();
  if (split(bytes, 0, 64) != split(bytes, cut, 64))
    std::abort();
  for (const auto& line : whole)
    one_line(line);
  return 0;
}
