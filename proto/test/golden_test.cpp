// Encodings that peers rely on, byte for byte: presence of optional fields, empty oneof arms,
// the place of sequence numbers, and the keys of every pinned field. Expected bytes are written by
// hand from the wire format, not produced by the library under test.

#include "varo/pairing/v1/pairing.pb.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/relay/v1/relay.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace s = varo::session::v1;
namespace r = varo::registry::v1;
namespace w = varo::workspace::v1;
namespace p = varo::pairing::v1;
namespace relay = varo::relay::v1;

// Writes lowercase pairs with one space between them and none at the ends, the same form as the
// table's text. No bytes give an empty string, which is what rows with nothing to encode expect.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, 0xff would be -1, and shifting it would give a
  // negative index into the digits.
  for (const unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    // The high half comes first: 0xac is 172, 172 >> 4 is 10 for 'a', and 172 & 15 is 12 for 'c'.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Pairs a function that fills a message with the bytes it must encode to. The name goes into the
// trace, so a failure points to its row.
struct Golden {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* bytes; // hex, space separated
};

// Turns a function that fills in an M into one that creates, fills and returns a new message. M is
// given by the caller and F is deduced; the filler is copied into the result, so the table does
// not depend on temporaries.
template <class M, class F> std::function<std::unique_ptr<google::protobuf::Message>()> msg(F f) {
  return [f] {
    auto m = std::make_unique<M>();
    f(*m);
    return m;
  };
}

// A key is the field number times 8 plus the wire type: 0 for a varint, 2 for a length and
// payload. "0a 04 0a 02 68 69" is field 1 with 4 bytes, in which field 1 has the 2 bytes of "hi".
// Fields come out in number order however the builder sets them. A change to an expected value
// here means a change that peers can see on the wire.
const Golden kGolden[] = {
    // Content blocks and chunks.
    {"text block", msg<s::ContentBlock>([](auto& m) { m.mutable_text()->set_text("hi"); }),
     "0a 04 0a 02 68 69"},
    {"empty block writes nothing", msg<s::ContentBlock>([](auto&) {}), ""},
    {"empty arm is still written", msg<s::ContentBlock>([](auto& m) { m.mutable_audio(); }),
     "1a 00"},
    {"image with empty uri keeps presence", msg<s::ContentBlock>([](auto& m) {
       auto* i = m.mutable_image();
       i->set_data(std::string("\x01\xff", 2));
       i->set_mime_type("a");
       // Setting the empty string still marks the uri as present, so it is written as 1a 00 and
       // counts toward the arm's length: 4 bytes of data, 3 of mime type and 2 of uri make 09.
       i->set_uri("");
     }),
     "12 09 0a 02 01 ff 12 01 61 1a 00"},
    {"resource with text contents", msg<s::ContentBlock>([](auto& m) {
       auto* r = m.mutable_resource();
       r->set_uri("u");
       r->set_mime_type("");
       // Text is a choice as well as a string, so the empty value is written (1a 00) to show that
       // text was chosen. The next row uses the other choice, blob, under key 22.
       r->set_text("");
     }),
     "22 07 0a 01 75 12 00 1a 00"},
    {"resource with blob contents", msg<s::ResourceContent>([](auto& m) { m.set_blob("b"); }),
     "22 01 62"},
    {"resource link, size 0 is written", msg<s::ContentBlock>([](auto& m) {
       auto* l = m.mutable_resource_link();
       l->set_uri("u");
       l->set_name("n");
       l->set_mime_type("m");
       l->set_title("t");
       l->set_description("d");
       // This size has presence, so 0 is sent as 30 00. The payload is five 3-byte strings plus
       // these 2 bytes, 17 in all, or 11 in hex.
       l->set_size(0);
     }),
     "2a 11 0a 01 75 12 01 6e 1a 01 6d 22 01 74 2a 01 64 30 00"},
    {"chunk with empty block and empty message id", msg<s::ContentChunk>([](auto& m) {
       // Calling the mutable accessor is enough to make a submessage present, even with nothing
       // set in it, which gives 0a 00.
       m.mutable_content();
       m.set_message_id("");
     }),
     "0a 00 12 00"},
    // Stored messages.
    {"message with every part kind", msg<s::Message>([](auto& m) {
       m.set_message_id("m");
       m.set_role(s::MESSAGE_ROLE_AGENT);
       // The four arms differ in their inner key alone: 0a, 12, 1a and 22, each with length 0
       // inside an element of 2 bytes (1a 02).
       m.add_parts()->mutable_content();
       m.add_parts()->mutable_thought();
       m.add_parts()->mutable_tool_call();
       m.add_parts()->mutable_plan();
       m.add_parts(); // no arm: an empty element that keeps the count
       m.mutable_created_at()->set_seconds(1);
       m.mutable_created_at()->set_nanos(2);
     }),
     "0a 01 6d 10 02 1a 02 0a 00 1a 02 12 00 1a 02 1a 00 1a 02 22 00 1a 00 22 04 08 01 10 02"},
    // Tool calls and plans.
    {"tool call", msg<s::ToolCall>([](auto& m) {
       m.set_tool_call_id("t");
       m.set_title("x");
       m.set_kind(s::TOOL_KIND_OTHER);
       m.set_status(s::TOOL_CALL_STATUS_FAILED);
       m.add_content()->mutable_content_block();
       // The diff sits two lengths deep: 2a 0a is the content element with 10 bytes, and 12 08 is
       // its diff arm with 8, made of path (3), new text (3) and the empty old text (2).
       auto* diff = m.add_content()->mutable_diff();
       diff->set_path("p");
       diff->set_new_text("n");
       // An empty old text is sent as 1a 00, so a reader can tell it from a diff that has no old
       // text.
       diff->set_old_text("");
       m.add_content()->mutable_terminal()->set_terminal_id("i");
       auto* loc = m.add_locations();
       loc->set_path("f");
       loc->set_line(0);
     }),
     "0a 01 74 12 01 78 18 09 20 04 2a 02 0a 00 2a 0a 12 08 0a 01 70 12 01 6e 1a 00 "
     "2a 05 1a 03 0a 01 69 32 05 0a 01 66 10 00"},
    {"update with unspecified status keeps presence", msg<s::ToolCallUpdate>([](auto& m) {
       // Title, kind and status are all set to their default values and still appear, as 12 00 18
       // 00 20 00. The next row leaves them unset and just the id remains, which is how a reader
       // tells "set to empty" from "not changed here".
       m.set_tool_call_id("t");
       m.set_title("");
       m.set_kind(s::TOOL_KIND_UNSPECIFIED);
       m.set_status(s::TOOL_CALL_STATUS_UNSPECIFIED);
     }),
     "0a 01 74 12 00 18 00 20 00"},
    {"update without optional fields",
     msg<s::ToolCallUpdate>([](auto& m) { m.set_tool_call_id("t"); }), "0a 01 74"},
    {"plan", msg<s::Plan>([](auto& m) {
       auto* e = m.add_entries();
       e->set_content("c");
       e->set_priority(s::PLAN_ENTRY_PRIORITY_LOW);
       e->set_status(s::PLAN_ENTRY_STATUS_COMPLETED);
     }),
     "0a 07 0a 01 63 10 03 18 03"},
    // Permissions.
    {"permission request", msg<s::PermissionRequest>([](auto& m) {
       m.set_session_id("s");
       m.mutable_tool_call()->set_tool_call_id("t");
       auto* o = m.add_options();
       o->set_option_id("o");
       o->set_name("n");
       o->set_kind(s::PERMISSION_OPTION_KIND_REJECT_ALWAYS);
       // Set last, and also last on the wire, because its field number 4 follows the options (key
       // 1a). The option itself takes 8 bytes: id (3), name (3) and kind (2).
       m.set_permission_id("7");
     }),
     "0a 01 73 12 03 0a 01 74 1a 08 0a 01 6f 12 01 6e 18 04 22 01 37"},
    {"outcome cancelled", msg<s::PermissionOutcome>([](auto& m) { m.mutable_cancelled(); }),
     "12 00"},
    {"outcome selected",
     msg<s::PermissionOutcome>([](auto& m) { m.mutable_selected()->set_option_id("o"); }),
     "0a 03 0a 01 6f"},
    // Session record.
    {"session with empty title and no times", msg<s::Session>([](auto& m) {
       m.set_id("i");
       m.set_title("");
     }),
     "0a 01 69 22 00"},
    {"session with every field", msg<s::Session>([](auto& m) {
       // Fills in the nested lists too, so lengths add up over several levels. The mode takes 8
       // bytes, which with its 2-byte header and the 3-byte current id gives 13, the 0d after key
       // 3a.
       m.set_id("i");
       m.set_agent_id("a");
       m.set_cwd("c");
       m.set_title("t");
       m.mutable_created_at()->set_seconds(1);
       m.mutable_updated_at()->set_seconds(2);
       auto* modes = m.mutable_modes();
       modes->set_current_mode_id("m");
       auto* mode = modes->add_available_modes();
       mode->set_id("m");
       mode->set_name("M");
       mode->set_description("");
       // The option's 23 bytes (17 in hex) are id (3), name (3), empty description (2), empty
       // category (2), current value (3) and one choice of 8 bytes with its 2-byte header (10).
       auto* opt = m.add_config_options();
       opt->set_id("o");
       opt->set_name("O");
       opt->set_description("");
       opt->set_category("");
       opt->set_current_value("v");
       auto* sel = opt->add_options();
       sel->set_value("v");
       sel->set_name("V");
       sel->set_description("");
       auto* cmd = m.add_available_commands();
       cmd->set_name("c");
       cmd->set_description("d");
       cmd->set_input_hint("");
       m.set_workspace_path("w");
       m.set_kind(s::SESSION_KIND_TERMINAL);
       // An empty signal keeps its presence inside the exit record, so 62 02 is followed by 12 00
       // and not by a bare 62 00.
       m.mutable_terminal_exit()->set_signal("");
     }),
     "0a 01 69 12 01 61 1a 01 63 22 01 74 2a 02 08 01 32 02 08 02 "
     "3a 0d 0a 01 6d 12 08 0a 01 6d 12 01 4d 1a 00 "
     "42 17 0a 01 6f 12 01 4f 1a 00 22 00 2a 01 76 32 08 0a 01 76 12 01 56 1a 00 "
     "4a 08 0a 01 63 12 01 64 1a 00 52 01 77 58 02 62 02 12 00"},
    {"file change", msg<s::SessionFileChange>([](auto& m) {
       // Field 3 is left unset, so the keys go from 12 straight to 20. The old text is empty but
       // present, which the 12 00 shows.
       m.set_path("p");
       m.set_old_text("");
       m.set_kind(s::SESSION_FILE_CHANGE_KIND_DELETED);
       m.set_discontinuous(true);
     }),
     "0a 01 70 12 00 20 03 28 01"},
    {"exit code 0 is written", msg<s::TerminalExit>([](auto& m) { m.set_exit_code(0); }), "08 00"},
    {"exit by signal only", msg<s::TerminalExit>([](auto& m) { m.set_signal("K"); }), "12 01 4b"},
    // Prompt stream: the arm first, seq (key 72) last, seq 0 left out.
    {"prompt done, unspecified", msg<s::PromptEvent>([](auto& m) { m.mutable_prompt_done(); }),
     "42 00"},
    {"prompt done with seq", msg<s::PromptEvent>([](auto& m) {
       // Set first here but written after the arm, since its field number 9 is the higher one. 300
       // takes two varint bytes: the low seven bits are 2c, which with the continuation bit give
       // ac, and the rest is 02.
       m.set_seq(300);
       auto* d = m.mutable_prompt_done();
       d->set_stop_reason(s::STOP_REASON_CANCELLED);
       d->set_message_id("");
     }),
     "42 04 08 05 12 00 48 ac 02"},
    {"prompt event arms 1 to 7", msg<s::PromptEvent>([](auto& m) { m.set_seq(1); }), "48 01"},
    {"user chunk", msg<s::PromptEvent>([](auto& m) { m.mutable_user_message_chunk(); }), "0a 00"},
    {"agent chunk", msg<s::PromptEvent>([](auto& m) { m.mutable_agent_message_chunk(); }), "12 00"},
    {"thought chunk", msg<s::PromptEvent>([](auto& m) { m.mutable_agent_thought_chunk(); }),
     "1a 00"},
    {"tool call arm", msg<s::PromptEvent>([](auto& m) { m.mutable_tool_call(); }), "22 00"},
    {"tool call update arm", msg<s::PromptEvent>([](auto& m) { m.mutable_tool_call_update(); }),
     "2a 00"},
    {"plan arm", msg<s::PromptEvent>([](auto& m) { m.mutable_plan(); }), "32 00"},
    {"permission arm", msg<s::PromptEvent>([](auto& m) { m.mutable_permission_request(); }),
     "3a 00"},
    // Session stream: the arm, then seq (key 64).
    {"turn started at 0", msg<s::SessionEvent>([](auto& m) { m.mutable_turn_started(); }), "2a 00"},
    {"info update with seq", msg<s::SessionEvent>([](auto& m) {
       // Both calls to the mutable accessor return the same submessage, so title and time end up
       // in one arm of 4 bytes: 0a 00 for the empty title and 12 00 for the empty time.
       m.mutable_session_info_update()->set_title("");
       m.mutable_session_info_update()->mutable_updated_at();
       m.set_seq(2);
     }),
     "0a 04 0a 00 12 00 40 02"},
    {"config option update",
     msg<s::SessionEvent>([](auto& m) { m.mutable_config_option_update()->add_config_options(); }),
     "12 02 0a 00"},
    {"current mode update",
     msg<s::SessionEvent>([](auto& m) { m.mutable_current_mode_update()->set_mode_id("m"); }),
     "1a 03 0a 01 6d"},
    {"commands update", msg<s::SessionEvent>([](auto& m) {
       m.mutable_available_commands_update()->add_available_commands();
     }),
     "22 02 0a 00"},
    {"turn done", msg<s::SessionEvent>([](auto& m) {
       // Two sequence numbers are in play: last_seq 4 is inside the arm (08 04), while the event's
       // own seq 9 follows the arm (40 09).
       m.mutable_turn_done()->set_last_seq(4);
       m.mutable_turn_done()->set_stop_reason(s::STOP_REASON_END_TURN);
       m.set_seq(9);
     }),
     "32 04 08 04 10 01 40 09"},
    {"permission resolved",
     msg<s::SessionEvent>([](auto& m) { m.mutable_permission_resolved()->set_permission_id("0"); }),
     "3a 03 0a 01 30"},
    // Session-list stream.
    {"session created", msg<s::SessionListEvent>([](auto& m) { m.mutable_session_created(); }),
     "0a 00"},
    {"session updated", msg<s::SessionListEvent>([](auto& m) { m.mutable_session_updated(); }),
     "12 00"},
    {"session removed",
     msg<s::SessionListEvent>([](auto& m) { m.mutable_session_removed()->set_session_id("s"); }),
     "1a 03 0a 01 73"},
    // Terminal streams.
    {"empty delta is written", msg<s::TerminalEvent>([](auto& m) { m.set_delta(""); }), "12 00"},
    {"snapshot with zero size", msg<s::TerminalEvent>([](auto& m) {
       auto* snap = m.mutable_snapshot();
       snap->set_data("d");
       snap->set_truncated(true);
       // The snapshot's size fields have presence, so zeros are written as 18 00 20 00. The next
       // row leaves them unset and they vanish, so a zero size and an unknown size differ on the
       // wire.
       snap->set_cols(0);
       snap->set_rows(0);
     }),
     "0a 09 0a 01 64 10 01 18 00 20 00"},
    {"snapshot without size", msg<s::TerminalSnapshot>([](auto& m) { m.set_data("d"); }),
     "0a 01 64"},
    {"exit arm", msg<s::TerminalEvent>([](auto& m) { m.mutable_exit()->set_exit_code(1); }),
     "1a 02 08 01"},
    {"size with zero cols", msg<s::TerminalEvent>([](auto& m) { m.mutable_size()->set_rows(24); }),
     "22 02 10 18"},
    {"attach", msg<s::TerminalClientEvent>([](auto& m) {
       auto* a = m.mutable_attach();
       a->set_session_id("s");
       // Here cols has no presence, so setting 0 is the same as not setting it: the bytes go from
       // the session id straight to rows (18 05). The snapshot above treats its zero size
       // differently.
       a->set_cols(0);
       a->set_rows(5);
     }),
     "0a 05 0a 01 73 18 05"},
    {"input", msg<s::TerminalClientEvent>([](auto& m) { m.set_input("x"); }), "12 01 78"},
    {"resize without force", msg<s::TerminalClientEvent>([](auto& m) {
       // 80 is 50 in hex and 24 is 18, both below 128, so each fits one varint byte. The force
       // flag is left false and is not written; the next row shows it as 18 01.
       m.mutable_resize()->set_cols(80);
       m.mutable_resize()->set_rows(24);
     }),
     "1a 04 08 50 10 18"},
    {"forced resize", msg<s::TerminalResize>([](auto& m) { m.set_force(true); }), "18 01"},
    // Session service requests and responses.
    {"auth methods", msg<s::ListAuthMethodsResponse>([](auto& m) {
       auto* a = m.add_auth_methods();
       a->set_id("i");
       a->set_name("n");
       a->set_description("");
       // The kind is plain text, so its five letters follow the length 05. The whole entry is 3 +
       // 3 + 2 + 7 = 15 bytes, the 0f at the front.
       a->set_kind("agent");
     }),
     "0a 0f 0a 01 69 12 01 6e 1a 00 22 05 61 67 65 6e 74"},
    {"authenticate", msg<s::AuthenticateRequest>([](auto& m) {
       m.set_agent_id("a");
       m.set_method_id("m");
     }),
     "0a 01 61 12 01 6d"},
    {"create session", msg<s::CreateSessionRequest>([](auto& m) {
       m.set_agent_id("a");
       m.set_workspace_path("w");
       // The option set next is a map entry, which is encoded as a small message with the key in
       // field 1 and the value in field 2: 22 06, then "k" and "v". One entry keeps the bytes
       // fixed, as protobuf does not define the order of several.
       m.set_worktree_path("t");
       (*m.mutable_desired_config_options())["k"] = "v";
     }),
     "0a 01 61 12 01 77 1a 01 74 22 06 0a 01 6b 12 01 76"},
    {"new session defaults", msg<s::GetNewSessionDefaultsResponse>([](auto& m) {
       m.add_config_options();
       m.mutable_modes();
       m.add_available_commands();
       m.mutable_options_updated_at();
     }),
     "0a 00 12 00 1a 00 22 00"},
    {"open without wait", msg<s::OpenSessionRequest>([](auto& m) { m.set_session_id("s"); }),
     "0a 01 73"},
    {"open with wait", msg<s::OpenSessionRequest>([](auto& m) {
       m.set_session_id("s");
       // The value true appears as 10 01. In the row above the flag is left at false and nothing
       // is written for it.
       m.set_wait_for_agent(true);
     }),
     "0a 01 73 10 01"},
    {"open answer without record",
     msg<s::OpenSessionResponse>([](auto& m) { m.set_agent_attached(true); }), "18 01"},
    {"open answer with history", msg<s::OpenSessionResponse>([](auto& m) {
       m.mutable_session();
       m.add_messages();
     }),
     "0a 00 12 00"},
    {"list sessions, empty agent id kept",
     msg<s::ListSessionsRequest>([](auto& m) { m.set_agent_id(""); }), "0a 00"},
    {"attach prompt from 0", msg<s::AttachPromptRequest>([](auto& m) { m.set_session_id("s"); }),
     "0a 01 73"},
    {"subscribe from 3", msg<s::SubscribeSessionRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_from_seq(3);
     }),
     "0a 01 73 10 03"},
    {"send prompt", msg<s::SendPromptRequest>([](auto& m) {
       m.set_session_id("s");
       m.add_prompt()->mutable_text()->set_text("a");
       // A block with no arm is still an element, written as 12 00, so the reader sees two blocks
       // and not one.
       m.add_prompt();
     }),
     "0a 01 73 12 05 0a 03 0a 01 61 12 00"},
    {"respond permission", msg<s::RespondPermissionRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_permission_id("1");
       // The outcome is present but holds no choice, giving 1a 00. The decode tests read this form
       // back as present with no arm set.
       m.mutable_outcome();
     }),
     "0a 01 73 12 01 31 1a 00"},
    {"set config option", msg<s::SetConfigOptionRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_config_id("c");
       m.set_value("v");
     }),
     "0a 01 73 12 01 63 1a 01 76"},
    {"set mode answer", msg<s::SetModeResponse>([](auto& m) { m.mutable_modes(); }), "0a 00"},
    {"stream terminal", msg<s::StreamTerminalRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_terminal_id("t");
     }),
     "0a 01 73 12 01 74"},
    {"terminal session with empty input", msg<s::CreateTerminalSessionRequest>([](auto& m) {
       m.set_workspace_path("w");
       m.set_worktree_path("t");
       m.set_preset_id("p");
       // The empty input is written as 2a 00, key for field 5, right after field 3 (1a). Number 4
       // does not occur here, and the decode tests skip it on input.
       m.set_input("");
     }),
     "0a 01 77 12 01 74 1a 01 70 2a 00"},
    {"restart terminal", msg<s::RestartTerminalRequest>([](auto& m) {
       m.set_session_id("s");
       m.set_cols(1);
       m.set_rows(2);
     }),
     "0a 01 73 10 01 18 02"},
    {"empty request", msg<s::SubscribeSessionListRequest>([](auto&) {}), ""},
    // Registry.
    {"agent, empty optional strings kept, empty singular ones dropped", msg<r::Agent>([](auto& m) {
       m.set_id("a");
       // Of the three empty strings, the description disappears because it has no presence, while
       // repository (2a 00) and installed version (6a 00) are kept.
       m.set_description("");
       m.set_repository("");
       m.set_installed_version("");
     }),
     "0a 01 61 2a 00 6a 00"},
    {"agent with every field", msg<r::Agent>([](auto& m) {
       m.set_id("a");
       m.set_name("n");
       m.set_version("1");
       m.set_description("d");
       m.set_repository("r");
       m.set_website("w");
       m.add_authors("x");
       m.add_authors("y");
       m.set_license("l");
       m.set_icon("i");
       // The two package kinds are filled in side by side and both are written, 5 bytes each for a
       // total of 0a, so one does not push out the other as oneof arms would.
       auto* dist = m.mutable_distribution();
       dist->mutable_npx()->set_package("p");
       dist->mutable_uvx()->add_args("g");
       m.set_installed(true);
       m.set_update_available(true);
       m.set_installed_version("0");
     }),
     "0a 01 61 12 01 6e 1a 01 31 22 01 64 2a 01 72 32 01 77 3a 01 78 3a 01 79 42 01 6c "
     "4a 01 69 52 0a 12 03 0a 01 70 1a 03 12 01 67 58 01 60 01 6a 01 30"},
    {"binary target", msg<r::Distribution>([](auto& m) {
       // Map values can be messages: the outer entry holds key "k" and a 17-byte target (12 11),
       // whose own env map is nested in the same key and value form. 3 bytes of key, 2 of header
       // and 17 of target make 22, or 16 in hex.
       auto& t = (*m.mutable_binary())["k"];
       t.set_archive("a");
       t.set_cmd("c");
       t.add_args("x");
       (*t.mutable_env())["e"] = "v";
     }),
     "0a 16 0a 01 6b 12 11 0a 01 61 12 01 63 1a 01 78 22 06 0a 01 65 12 01 76"},
    {"package distribution env",
     msg<r::PackageDistribution>([](auto& m) { (*m.mutable_env())["e"] = "v"; }),
     "1a 06 0a 01 65 12 01 76"},
    {"terminal preset", msg<r::TerminalPreset>([](auto& m) {
       m.set_id("i");
       m.set_name("n");
       m.set_command("c");
       m.add_args("a");
       (*m.mutable_env())["e"] = "v";
     }),
     "0a 01 69 12 01 6e 1a 01 63 22 01 61 2a 06 0a 01 65 12 01 76"},
    {"list response", msg<r::ListResponse>([](auto& m) {
       // An agent with nothing set still counts as a list element, written as 0a 00. The sync
       // answer below has the same bytes, so the two responses share their layout.
       m.add_agents();
       m.set_registry_version("1");
     }),
     "0a 00 12 01 31"},
    {"sync response", msg<r::SyncResponse>([](auto& m) {
       m.add_agents();
       m.set_registry_version("1");
     }),
     "0a 00 12 01 31"},
    {"install", msg<r::InstallRequest>([](auto& m) { m.set_agent_id("a"); }), "0a 01 61"},
    {"uninstall answer", msg<r::UninstallResponse>([](auto& m) { m.mutable_agent(); }), "0a 00"},
    {"save preset", msg<r::SaveTerminalPresetRequest>([](auto& m) { m.mutable_preset(); }),
     "0a 00"},
    {"delete preset", msg<r::DeleteTerminalPresetRequest>([](auto& m) { m.set_preset_id("p"); }),
     "0a 01 70"},
    // Workspaces.
    {"detached worktree with flags off", msg<w::Worktree>([](auto& m) {
       // No branch is set and the three flags stay false, so just the path and commit are written.
       // The next row sets them all, and there even the empty branch is kept, as 12 00.
       m.set_worktree_path("p");
       m.set_commit("c");
     }),
     "0a 01 70 1a 01 63"},
    {"main worktree", msg<w::Worktree>([](auto& m) {
       m.set_worktree_path("p");
       m.set_branch("");
       m.set_commit("c");
       m.set_is_main(true);
       m.set_locked(true);
       m.set_prunable(true);
     }),
     "0a 01 70 12 00 1a 01 63 20 01 28 01 30 01"},
    {"workspaces", msg<w::ListWorkspacesResponse>([](auto& m) {
       auto* ws = m.add_workspaces();
       ws->set_workspace_path("p");
       ws->set_name("n");
     }),
     "0a 06 0a 01 70 12 01 6e"},
    {"add workspace", msg<w::AddWorkspaceRequest>([](auto& m) { m.set_local_path("l"); }),
     "0a 01 6c"},
    // Pairing.
    {"device never seen", msg<p::DeviceInfo>([](auto& m) {
       m.set_device_name("d");
       // 1700000000 takes five varint bytes, lowest seven bits first. Those are zero, so the first
       // byte is 80, a bare continuation bit. The last-seen time is left unset and nothing is
       // written for it.
       m.set_paired_at(1700000000);
     }),
     "0a 01 64 10 80 e2 cf aa 06"},
    {"device list", msg<p::ListDevicesResponse>([](auto& m) {
       auto* d = m.add_devices();
       // Name and pairing time are left at their defaults and drop out, so the entry starts at
       // field 3: 18 02, then the two flags as 20 01 and 28 01.
       d->set_last_seen_at(2);
       d->set_current(true);
       d->set_online(true);
     }),
     "0a 06 18 02 20 01 28 01"},
    {"pair", msg<p::PairRequest>([](auto& m) {
       m.set_pairing_token("t");
       m.set_device_name("d");
     }),
     "0a 01 74 12 01 64"},
    {"paired", msg<p::PairResponse>([](auto& m) { m.set_device_token("k"); }), "0a 01 6b"},
    // Relay control messages.
    {"host ready", msg<relay::ControlMessage>([](auto& m) { m.mutable_host_ready(); }), "22 00"},
    {"hello without host id", msg<relay::ControlMessage>([](auto& m) {
       // The host id is not set and has no presence, so the hello starts directly with the key
       // bytes under 12. The row below sets both and starts with 0a.
       m.mutable_host_hello()->set_pubkey(std::string("\x01\x02", 2));
     }),
     "0a 04 12 02 01 02"},
    {"hello", msg<relay::ControlMessage>([](auto& m) {
       m.mutable_host_hello()->set_host_id("h");
       m.mutable_host_hello()->set_pubkey("k");
     }),
     "0a 06 0a 01 68 12 01 6b"},
    {"auth with empty signature",
     msg<relay::ControlMessage>([](auto& m) { m.mutable_host_auth(); }), "1a 00"},
    {"challenge and auth share their inner form",
     msg<relay::ControlMessage>([](auto& m) { m.mutable_challenge()->set_nonce("n"); }),
     "12 03 0a 01 6e"},
    {"auth", msg<relay::ControlMessage>([](auto& m) { m.mutable_host_auth()->set_signature("n"); }),
     "1a 03 0a 01 6e"},
    {"incoming",
     msg<relay::ControlMessage>([](auto& m) { m.mutable_incoming_conn()->set_conn_id("c"); }),
     "2a 03 0a 01 63"},
    {"no kind", msg<relay::ControlMessage>([](auto&) {}), ""},
};

// Builds and encodes the rows one by one and compares them as hex text, so a mismatch prints both
// sides readably. The table's bytes are the reference: a mismatch means the schema or the encoding
// has moved.
TEST(ProtoGolden, EncodingsMatchHandWrittenBytes) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.name);
    const auto m = g.build();
    std::string bytes;
    // Stops the test if encoding fails, since comparing a partly filled buffer would tell nothing.
    ASSERT_TRUE(m->SerializeToString(&bytes));
    EXPECT_EQ(hex(bytes), g.bytes);
    // The size computed ahead of encoding must agree with the bytes really produced, as code that
    // writes length prefixes or reserves buffers relies on it.
    EXPECT_EQ(m->ByteSizeLong(), bytes.size());
  }
}

} // namespace
