// The deterministic demo agent: answers ACP in the agent role by echoing the user's prompt inside
// a fixed reply, optionally word by word, without calling any model or service.
//
//   int main() {                                   // what `varo-cli demo-agent` does
//     rt::Runtime runtime;
//     auto r = runtime.block_on(demo_agent::run_stdio());
//     return r ? 0 : 1;                            // r.error().to_string() says why
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/rpc_peer.h"
#include "acp/protocol/schema.h"
#include "rt/runtime.h"

namespace demo_agent {

inline constexpr std::string_view kAgentName = "varo-demo-agent";
inline constexpr std::string_view kReplyLeadIn = "Varo Demo Agent received: ";
inline constexpr std::string_view kReplyTail =
    "This is a deterministic ACP response for app review and onboarding. No LLM or external AI "
    "provider was called.";
inline constexpr std::string_view kEmptyPromptText = "your prompt";
inline constexpr std::string_view kSessionIdPrefix = "demo-";
inline constexpr std::string_view kUnhandledMessage = "unhandled message";

// Milliseconds as an unsigned 64-bit count, the full range the environment variable allows.
using Delay = std::chrono::duration<std::uint64_t, std::milli>;

// The text a prompt stands for: text blocks and resource-link names, each trimmed, empty ones
// dropped, joined with "\n"; "your prompt" when nothing is left.
[[nodiscard]] std::string prompt_text(const std::vector<acp::protocol::ContentBlock>& prompt);
// The fixed reply with the prompt text quoted unchanged.
[[nodiscard]] std::string demo_reply(std::string_view prompt_text);
// VARO_DEMO_CHUNK_DELAY_MS read now; anything unreadable means zero.
[[nodiscard]] Delay chunk_delay();
// Reads a delay value as chunk_delay does (for tests and callers with their own source).
[[nodiscard]] Delay parse_chunk_delay(std::string_view text);
// The reply in the pieces sent: whole for a zero delay, else cut after each white-space character.
[[nodiscard]] std::vector<std::string> reply_chunks(std::string_view reply, Delay delay);

struct Options {
  // Where each prompt's delay comes from; chunk_delay by default.
  std::function<Delay()> delay = chunk_delay;
};

// The demo agent's handler chain (initialize, session/new, session/load, session/prompt,
// session/cancel, and the answer for anything else).
[[nodiscard]] acp::protocol::Handlers handlers(Options options = {});

// Serves the demo agent over the two descriptors (taken over and closed at the end) until the
// input ends (success) or the transport fails (that error).
[[nodiscard]] rt::Task<acp::protocol::Result<void>> run(int input_fd, int output_fd,
                                                        Options options = {});

// Serves the demo agent over this process's standard input and output; writes nothing else to
// standard output. Runs on the current rt::Runtime.
[[nodiscard]] rt::Task<acp::protocol::Result<void>> run_stdio();

} // namespace demo_agent
