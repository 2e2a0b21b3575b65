/*
 * Answers ACP requests over a pair of descriptors without keeping any session. run() hands the
 * table built by handlers() to a connection and drives it until the input ends. For
 * session/prompt, on_prompt passes the request through prompt_text, demo_reply and reply_chunks,
 * then sends the pieces as session/update notifications before it answers. The delay is read once
 * per prompt and settles both how the reply is cut and how long the pauses are. Session ids are
 * made up on session/new and never looked up, so session/load and session/prompt accept any id.
 */
#include "demo_agent/demo_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"
#include "util/env.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace demo_agent {

namespace protocol = acp::protocol;
using protocol::Json;
using protocol::Result;
using protocol::RpcError;

namespace {

constexpr std::string_view kLogTarget = "demo_agent";

// Length of the UTF-8 sequence at s[i] and its code point; an ill-formed byte counts as one
// non-space character.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  // The length check comes first, so a sequence cut off at the end of the text counts as
  // ill-formed and is not read past the end.
  if (len == 0 || i + len > s.size() || !util::is_valid_utf8(s.substr(i, len))) {
    // Returning 1 keeps reply_chunks moving forward, and as U+FFFD is not white space the bad byte
    // simply stays in its chunk.
    cp = 0xFFFD;
    return 1;
  }
  if (len == 1) {
    cp = b;
  } else {
    // The mask drops the lead byte's length bits. For U+3000 (E3 80 80), len is 3, so 0xE3 & 0x0F
    // gives 3; two shifts by 6 then give 0x3000.
    cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return len;
}

// The longest wait a timer is handed; longer delays are waited out in steps.
constexpr auto kMaxSleepStep = std::chrono::hours(24);

rt::Task<void> sleep_for(Delay d) {
  auto remaining = d;
  while (remaining.count() > 0) {
    // A delay may be as large as 2^64-1 ms, which would overflow the signed, finer-grained clock
    // duration below, so the conversion only sees a day at most. 25 hours becomes 86,400,000 ms,
    // then 3,600,000 ms.
    auto step = std::min<Delay>(remaining, std::chrono::duration_cast<Delay>(kMaxSleepStep));
    co_await rt::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(step.count()))));
    // The count is unsigned, but step is never larger than remaining, so this reaches zero without
    // wrapping.
    remaining -= step;
  }
}

rt::Task<Result<Json>> on_initialize(Json params, protocol::Connection) {
  // The client's version is echoed as sent; capabilities and client info are not looked at.
  if (!params.is_object() || !params.contains("protocolVersion"))
    co_return std::unexpected(RpcError::invalid_params(Json("protocolVersion is required")));
  protocol::AgentCapabilities caps;
  caps.load_session = true;
  co_return Json{{"protocolVersion", params["protocolVersion"]},
                 {"agentCapabilities", protocol::to_value(caps)},
                 {"authMethods", Json::array()}};
}

rt::Task<Result<Json>> on_new_session(Json, protocol::Connection) {
  co_return protocol::to_value(
      protocol::NewSessionResponse{.session_id = std::string(kSessionIdPrefix) + util::uuid_v4()});
}

rt::Task<Result<Json>> on_load_session(Json, protocol::Connection) {
  co_return protocol::to_value(protocol::LoadSessionResponse{});
}

// The parameters are taken by value so that they live in the coroutine's frame across the pauses.
rt::Task<Result<Json>> on_prompt(Json params, protocol::Connection peer, Options options) {
  auto request = protocol::parse<protocol::PromptRequest>(params);
  if (!request)
    co_return std::unexpected(request.error());
  // An empty function counts as no delay; calling it would throw.
  const Delay delay = options.delay ? options.delay() : Delay::zero();
  const auto chunks = reply_chunks(demo_reply(prompt_text(request->prompt)), delay);
  for (const auto& chunk : chunks) {
    protocol::SessionNotification note{
        .session_id = request->session_id,
        .update = protocol::AgentMessageChunk{{.content = protocol::TextContent{.text = chunk}}}};
    // A failed send ends the turn at once with that error, leaving the remaining chunks unsent.
    if (auto sent = peer.notify("session/update", protocol::to_value(note)); !sent)
      co_return std::unexpected(sent.error());
    // The pause follows the last chunk too, so three chunks at 25 ms hold the answer back for at
    // least 75 ms.
    if (delay.count() > 0)
      co_await sleep_for(delay);
  }
  co_return protocol::to_value(
      protocol::PromptResponse{.stop_reason = protocol::StopReason::EndTurn});
}

} // namespace

std::string prompt_text(const std::vector<protocol::ContentBlock>& prompt) {
  std::string out;
  bool first = true;
  for (const auto& block : prompt) {
    std::string_view part;
    if (const auto* t = std::get_if<protocol::TextContent>(&block))
      part = t->text;
    else if (const auto* l = std::get_if<protocol::ResourceLink>(&block))
      part = l->name;
    else
      continue;
    part = util::trim(part);
    if (part.empty())
      continue;
    // The separator is written only before a second or later kept part, so dropped blocks leave no
    // blank lines.
    if (!first)
      out.push_back('\n');
    out.append(part);
    first = false;
  }
  if (out.empty())
    out = kEmptyPromptText;
  return out;
}

std::string demo_reply(std::string_view text) {
  std::string out;
  // The extra 4 covers the two quotes and the two newlines.
  out.reserve(kReplyLeadIn.size() + text.size() + kReplyTail.size() + 4);
  out.append(kReplyLeadIn);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  out.append("\n\n");
  out.append(kReplyTail);
  return out;
}

Delay parse_chunk_delay(std::string_view text) {
  std::string_view s = util::trim(text);
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return Delay::zero();
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return Delay::zero();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value at 1844674407370955161, a digit 5 just
    // fits the maximum, while a digit 6 lowers the bound to 1844674407370955160 and the result is
    // zero.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return Delay::zero();
    value = value * 10 + digit;
  }
  return Delay(value);
}

Delay chunk_delay() {
  auto value = util::env_var("VARO_DEMO_CHUNK_DELAY_MS");
  return value ? parse_chunk_delay(*value) : Delay::zero();
}

std::vector<std::string> reply_chunks(std::string_view reply, Delay delay) {
  if (delay.count() == 0)
    return {std::string(reply)};
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (std::size_t i = 0; i < reply.size();) {
    char32_t cp = 0;
    std::size_t len = decode_at(reply, i, cp);
    i += len;
    if (util::is_unicode_whitespace(cp)) {
      // The white space stays at the end of its chunk, so joining the chunks gives back the reply
      // byte for byte.
      chunks.emplace_back(reply.substr(start, i - start));
      start = i;
    }
  }
  // Text ending in white space has nothing left here, which avoids an empty last chunk.
  if (start < reply.size())
    chunks.emplace_back(reply.substr(start));
  return chunks;
}

protocol::Handlers handlers(Options options) {
  protocol::Handlers h;
  h.on_request("initialize", on_initialize);
  h.on_request("session/new", on_new_session);
  h.on_request("session/load", on_load_session);
  // The handler keeps its own copy of the options and gives another to each prompt's coroutine.
  h.on_request("session/prompt", [options](Json params, protocol::Connection peer) {
    return on_prompt(std::move(params), std::move(peer), options);
  });
  h.on_notification("session/cancel",
                    [](Json, protocol::Connection) -> rt::Task<void> { co_return; });
  h.fallback_request([](std::string method, Json, protocol::Connection) -> rt::Task<Result<Json>> {
    LOG_DEBUG(kLogTarget, "unhandled request", {{"method", logging::display(method)}});
    co_return std::unexpected(RpcError::internal_error(Json(kUnhandledMessage)));
  });
  h.fallback_notification([](std::string method, Json, protocol::Connection) -> rt::Task<void> {
    LOG_DEBUG(kLogTarget, "unhandled notification", {{"method", logging::display(method)}});
    co_return;
  });
  return h;
}

rt::Task<Result<void>> run(int input_fd, int output_fd, Options options) {
  auto ex = co_await rt::this_executor;
  auto conn = protocol::Connection::create(
      ex, input_fd, output_fd, handlers(std::move(options)),
      {.name = std::string(kAgentName), .end_of_input = protocol::EndOfInput::AnswerRequests});
  co_return co_await conn.run();
}

rt::Task<Result<void>> run_stdio() {
  // Own copies, so that closing the connection leaves the process's descriptors 0 and 1 alone.
  int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // Skipped when the first copy failed, so errno still tells of that failure.
  int out = in < 0 ? -1 : ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    if (in >= 0)
      ::close(in);
    co_return std::unexpected(RpcError::internal_error(
        Json(fmt::format("cannot use standard input and output: {}", std::strerror(err)))));
  }
  // Named rather than a temporary: GCC 12 can destroy temporaries of a co_await operand twice.
  Options options;
  co_return co_await run(in, out, std::move(options));
}

} // namespace demo_agent
