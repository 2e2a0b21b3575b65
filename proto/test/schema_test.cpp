// Every message, enum, field number, label and method of the five wire packages, as clients and
// the relay rely on them, checked against the descriptors compiled into varo_proto.

#include "varo/pairing/v1/pairing.pb.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/relay/v1/relay.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One line per message or enum: "Name | field | field ...". A field reads
// "number name type [label]" with label one of optional, repeated, map, oneof=<name>; a type
// without a dot names a type of the current package. "package x" switches packages.
constexpr const char* kSchema = R"(
package varo.session.v1
ContentBlock | 1 text TextContent oneof=content | 2 image ImageContent oneof=content | 3 audio AudioContent oneof=content | 4 resource ResourceContent oneof=content | 5 resource_link ResourceLinkContent oneof=content
TextContent | 1 text string
ImageContent | 1 data bytes | 2 mime_type string | 3 uri string optional
AudioContent | 1 data bytes | 2 mime_type string
ResourceContent | 1 uri string | 2 mime_type string optional | 3 text string oneof=data | 4 blob bytes oneof=data
ResourceLinkContent | 1 uri string | 2 name string | 3 mime_type string optional | 4 title string optional | 5 description string optional | 6 size int64 optional
ContentChunk | 1 content ContentBlock | 2 message_id string optional
enum MessageRole | 0 MESSAGE_ROLE_UNSPECIFIED | 1 MESSAGE_ROLE_USER | 2 MESSAGE_ROLE_AGENT
Message | 1 message_id string | 2 role MessageRole | 3 parts MessagePart repeated | 4 created_at google.protobuf.Timestamp
MessagePart | 1 content ContentBlock oneof=part | 2 thought ContentBlock oneof=part | 3 tool_call ToolCall oneof=part | 4 plan Plan oneof=part
enum ToolKind | 0 TOOL_KIND_UNSPECIFIED | 1 TOOL_KIND_READ | 2 TOOL_KIND_EDIT | 3 TOOL_KIND_DELETE | 4 TOOL_KIND_MOVE | 5 TOOL_KIND_SEARCH | 6 TOOL_KIND_EXECUTE | 7 TOOL_KIND_THINK | 8 TOOL_KIND_FETCH | 9 TOOL_KIND_OTHER
enum ToolCallStatus | 0 TOOL_CALL_STATUS_UNSPECIFIED | 1 TOOL_CALL_STATUS_PENDING | 2 TOOL_CALL_STATUS_IN_PROGRESS | 3 TOOL_CALL_STATUS_COMPLETED | 4 TOOL_CALL_STATUS_FAILED
ToolCall | 1 tool_call_id string | 2 title string | 3 kind ToolKind | 4 status ToolCallStatus | 5 content ToolCallContent repeated | 6 locations ToolCallLocation repeated
ToolCallUpdate | 1 tool_call_id string | 2 title string optional | 3 kind ToolKind optional | 4 status ToolCallStatus optional | 5 content ToolCallContent repeated | 6 locations ToolCallLocation repeated
ToolCallContent | 1 content_block ContentBlock oneof=content | 2 diff DiffContent oneof=content | 3 terminal TerminalContent oneof=content
DiffContent | 1 path string | 2 new_text string | 3 old_text string optional
TerminalContent | 1 terminal_id string
ToolCallLocation | 1 path string | 2 line uint32 optional
enum PlanEntryPriority | 0 PLAN_ENTRY_PRIORITY_UNSPECIFIED | 1 PLAN_ENTRY_PRIORITY_HIGH | 2 PLAN_ENTRY_PRIORITY_MEDIUM | 3 PLAN_ENTRY_PRIORITY_LOW
enum PlanEntryStatus | 0 PLAN_ENTRY_STATUS_UNSPECIFIED | 1 PLAN_ENTRY_STATUS_PENDING | 2 PLAN_ENTRY_STATUS_IN_PROGRESS | 3 PLAN_ENTRY_STATUS_COMPLETED
Plan | 1 entries PlanEntry repeated
PlanEntry | 1 content string | 2 priority PlanEntryPriority | 3 status PlanEntryStatus
enum PermissionOptionKind | 0 PERMISSION_OPTION_KIND_UNSPECIFIED | 1 PERMISSION_OPTION_KIND_ALLOW_ONCE | 2 PERMISSION_OPTION_KIND_ALLOW_ALWAYS | 3 PERMISSION_OPTION_KIND_REJECT_ONCE | 4 PERMISSION_OPTION_KIND_REJECT_ALWAYS
PermissionRequest | 1 session_id string | 2 tool_call ToolCallUpdate | 3 options PermissionOption repeated | 4 permission_id string
PermissionOption | 1 option_id string | 2 name string | 3 kind PermissionOptionKind
PermissionOutcome | 1 selected PermissionSelected oneof=outcome | 2 cancelled PermissionCancelled oneof=outcome
PermissionSelected | 1 option_id string
PermissionCancelled
enum StopReason | 0 STOP_REASON_UNSPECIFIED | 1 STOP_REASON_END_TURN | 2 STOP_REASON_MAX_TOKENS | 3 STOP_REASON_MAX_TURN_REQUESTS | 4 STOP_REASON_REFUSAL | 5 STOP_REASON_CANCELLED
enum SessionKind | 0 SESSION_KIND_UNSPECIFIED | 1 SESSION_KIND_ACP | 2 SESSION_KIND_TERMINAL
Session | 1 id string | 2 agent_id string | 3 cwd string | 4 title string optional | 5 created_at google.protobuf.Timestamp | 6 updated_at google.protobuf.Timestamp | 7 modes SessionModeState | 8 config_options SessionConfigOption repeated | 9 available_commands AvailableCommand repeated | 10 workspace_path string | 11 kind SessionKind | 12 terminal_exit TerminalExit
SessionModeState | 1 current_mode_id string | 2 available_modes SessionMode repeated
SessionMode | 1 id string | 2 name string | 3 description string optional
SessionConfigOption | 1 id string | 2 name string | 3 description string optional | 4 category string optional | 5 current_value string | 6 options SessionConfigSelectOption repeated
SessionConfigSelectOption | 1 value string | 2 name string | 3 description string optional
AvailableCommand | 1 name string | 2 description string | 3 input_hint string optional
enum SessionFileChangeKind | 0 SESSION_FILE_CHANGE_KIND_UNSPECIFIED | 1 SESSION_FILE_CHANGE_KIND_ADDED | 2 SESSION_FILE_CHANGE_KIND_MODIFIED | 3 SESSION_FILE_CHANGE_KIND_DELETED
SessionFileChange | 1 path string | 2 old_text string optional | 3 new_text string optional | 4 kind SessionFileChangeKind | 5 discontinuous bool
TerminalExit | 1 exit_code uint32 optional | 2 signal string optional
PromptEvent | 1 user_message_chunk ContentChunk oneof=event | 2 agent_message_chunk ContentChunk oneof=event | 3 agent_thought_chunk ContentChunk oneof=event | 4 tool_call ToolCall oneof=event | 5 tool_call_update ToolCallUpdate oneof=event | 6 plan Plan oneof=event | 7 permission_request PermissionRequest oneof=event | 8 prompt_done PromptDone oneof=event | 9 seq uint64 | 10 skipped uint64
PromptDone | 1 stop_reason StopReason | 2 message_id string optional
SessionEvent | 1 session_info_update SessionInfoUpdate oneof=event | 2 config_option_update ConfigOptionUpdate oneof=event | 3 current_mode_update CurrentModeUpdate oneof=event | 4 available_commands_update AvailableCommandsUpdate oneof=event | 5 turn_started TurnStarted oneof=event | 6 turn_done TurnDone oneof=event | 7 permission_resolved PermissionResolved oneof=event | 8 seq uint64
SessionInfoUpdate | 1 title string optional | 2 updated_at google.protobuf.Timestamp
ConfigOptionUpdate | 1 config_options SessionConfigOption repeated
CurrentModeUpdate | 1 mode_id string
AvailableCommandsUpdate | 1 available_commands AvailableCommand repeated
TurnStarted | 1 start_seq uint64
TurnDone | 1 last_seq uint64 | 2 stop_reason StopReason
PermissionResolved | 1 permission_id string
SessionListEvent | 1 session_created Session oneof=event | 2 session_updated Session oneof=event | 3 session_removed SessionRemoved oneof=event
SessionRemoved | 1 session_id string
TerminalEvent | 1 snapshot TerminalSnapshot oneof=event | 2 delta bytes oneof=event | 3 exit TerminalExit oneof=event | 4 size TerminalSize oneof=event | 5 role TerminalRole oneof=event
TerminalRole | 1 answers_queries bool
TerminalSnapshot | 1 data bytes | 2 truncated bool | 3 cols uint32 optional | 4 rows uint32 optional
TerminalSize | 1 cols uint32 | 2 rows uint32
TerminalClientEvent | 1 attach TerminalAttach oneof=event | 2 input bytes oneof=event | 3 resize TerminalResize oneof=event
TerminalAttach | 1 session_id string | 2 cols uint32 | 3 rows uint32
TerminalResize | 1 cols uint32 | 2 rows uint32 | 3 force bool
AuthMethod | 1 id string | 2 name string | 3 description string optional | 4 kind string
ListAuthMethodsRequest | 1 agent_id string
ListAuthMethodsResponse | 1 auth_methods AuthMethod repeated
AuthenticateRequest | 1 agent_id string | 2 method_id string
AuthenticateResponse
CreateSessionRequest | 1 agent_id string | 2 workspace_path string | 3 worktree_path string | 4 desired_config_options map<string,string> map
CreateSessionResponse | 1 session Session
GetNewSessionDefaultsRequest | 1 agent_id string | 2 workspace_path string
GetNewSessionDefaultsResponse | 1 config_options SessionConfigOption repeated | 2 modes SessionModeState | 3 available_commands AvailableCommand repeated | 4 options_updated_at google.protobuf.Timestamp
OpenSessionRequest | 1 session_id string | 2 wait_for_agent bool
OpenSessionResponse | 1 session Session | 2 messages Message repeated | 3 agent_attached bool
GetSessionChangesRequest | 1 session_id string
GetSessionChangesResponse | 1 changes SessionFileChange repeated
ListSessionsRequest | 1 agent_id string optional
ListSessionsResponse | 1 sessions Session repeated
DeleteSessionRequest | 1 session_id string
DeleteSessionResponse
SendPromptRequest | 1 session_id string | 2 prompt ContentBlock repeated
AttachPromptRequest | 1 session_id string | 2 from_seq uint64
CancelPromptRequest | 1 session_id string
CancelPromptResponse
SubscribeSessionRequest | 1 session_id string | 2 from_seq uint64
SubscribeSessionListRequest
RespondPermissionRequest | 1 session_id string | 2 permission_id string | 3 outcome PermissionOutcome
RespondPermissionResponse
SetConfigOptionRequest | 1 session_id string | 2 config_id string | 3 value string
SetConfigOptionResponse | 1 config_options SessionConfigOption repeated
SetModeRequest | 1 session_id string | 2 mode_id string
SetModeResponse | 1 modes SessionModeState
StreamTerminalRequest | 1 session_id string | 2 terminal_id string
CreateTerminalSessionRequest | 1 workspace_path string | 2 worktree_path string | 3 preset_id string | 5 input string optional
CreateTerminalSessionResponse | 1 session Session
RestartTerminalRequest | 1 session_id string | 2 cols uint32 | 3 rows uint32
RestartTerminalResponse | 1 session Session
KillTerminalRequest | 1 session_id string
KillTerminalResponse

package varo.registry.v1
Agent | 1 id string | 2 name string | 3 version string | 4 description string | 5 repository string optional | 6 website string optional | 7 authors string repeated | 8 license string optional | 9 icon string optional | 10 distribution Distribution | 11 installed bool | 12 update_available bool | 13 installed_version string optional
Distribution | 1 binary map<string,BinaryTarget> map | 2 npx PackageDistribution | 3 uvx PackageDistribution
BinaryTarget | 1 archive string | 2 cmd string | 3 args string repeated | 4 env map<string,string> map
PackageDistribution | 1 package string | 2 args string repeated | 3 env map<string,string> map
TerminalPreset | 1 id string | 2 name string | 3 command string | 4 args string repeated | 5 env map<string,string> map | 6 program_missing bool
ListRequest
ListResponse | 1 agents Agent repeated | 2 registry_version string | 3 fetch_error string
SyncRequest
SyncResponse | 1 agents Agent repeated | 2 registry_version string
InstallRequest | 1 agent_id string
InstallResponse | 1 agent Agent
UninstallRequest | 1 agent_id string
UninstallResponse | 1 agent Agent
ListTerminalPresetsRequest
ListTerminalPresetsResponse | 1 presets TerminalPreset repeated
SaveTerminalPresetRequest | 1 preset TerminalPreset
SaveTerminalPresetResponse | 1 preset TerminalPreset
DeleteTerminalPresetRequest | 1 preset_id string
DeleteTerminalPresetResponse

package varo.workspace.v1
Workspace | 1 workspace_path string | 2 name string
Worktree | 1 worktree_path string | 2 branch string optional | 3 commit string | 4 is_main bool | 5 locked bool | 6 prunable bool
ListWorkspacesRequest
ListWorkspacesResponse | 1 workspaces Workspace repeated
ListWorktreesRequest | 1 workspace_path string
ListWorktreesResponse | 1 worktrees Worktree repeated
AddWorkspaceRequest | 1 local_path string
AddWorkspaceResponse | 1 workspace Workspace
RemoveWorkspaceRequest | 1 workspace_path string
RemoveWorkspaceResponse

package varo.pairing.v1
DeviceInfo | 1 device_name string | 2 paired_at uint64 | 3 last_seen_at uint64 | 4 current bool | 5 online bool
ListDevicesRequest
ListDevicesResponse | 1 devices DeviceInfo repeated
PairRequest | 1 pairing_token string | 2 device_name string
PairResponse | 1 device_token string

package varo.relay.v1
ControlMessage | 1 host_hello HostHello oneof=msg | 2 challenge Challenge oneof=msg | 3 host_auth HostAuth oneof=msg | 4 host_ready HostReady oneof=msg | 5 incoming_conn IncomingConn oneof=msg
HostHello | 1 host_id string | 2 pubkey bytes
Challenge | 1 nonce bytes
HostAuth | 1 signature bytes
HostReady
IncomingConn | 1 conn_id string
)";

// Strips spaces only, so a tab or carriage return in the schema text would stay part of the word.
// A string that is empty or all spaces comes back empty, which split() relies on to drop blank
// pieces.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  // This check also protects the length calculation below: once one non-space character exists,
  // find_last_not_of() cannot return npos.
  if (b == std::string::npos)
    return {};
  // Both ends are inclusive, hence the + 1. For " ab ", b is 1 and the last non-space index is 2,
  // so the length is 2 and the result is "ab".
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Cuts at each separator, trims every piece and leaves out empty ones. That lets the schema text
// hold blank lines between packages and extra spaces between words without producing empty
// entries. The same helper works at three levels: lines by newline, members by '|', and the words
// of one member by space.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    if (auto t = trim(part); !t.empty())
      out.push_back(t);
  return out;
}

// One parsed schema line. The package is kept beside the full name because check_field() needs it
// to complete the undotted type names in the members.
struct Entry {
  std::string package;
  std::string name; // full name
  // Selects both the descriptor lookup and the member grammar: enum members are "number name",
  // message members are "number name type [label]".
  bool is_enum = false;
  // The member specs as trimmed text, in schema order, split into words only when checked. Empty
  // for a message without fields, such as PermissionCancelled, which the tests then require to
  // have a field count of 0.
  std::vector<std::string> members;
};

// Walks the schema text from top to bottom. The current package is carried from line to line, so
// each type line must stand below the "package" line it belongs to. Both schema tests call this,
// and each gets its own freshly parsed copy.
std::vector<Entry> parse_schema() {
  std::vector<Entry> entries;
  std::string package;
  for (const auto& line : split(kSchema, '\n')) {
    // rfind() with position 0 can match only at the start of the string, so this is a prefix test
    // and does not fire on "package" later in a line, such as the field named package in
    // PackageDistribution.
    if (line.rfind("package ", 0) == 0) {
      package = line.substr(8);
      // A package line only changes the state for the lines below it and yields no entry of its
      // own.
      continue;
    }
    // The first part is the type's head and the rest are its members. A line without '|' gives
    // exactly one part, which is how types without fields are written.
    auto parts = split(line, '|');
    Entry e{package, {}, false, {}};
    std::string head = parts.front();
    // The trailing space is part of the prefix, so only the keyword "enum" followed by a name
    // matches. The 5 removed below is the length of that prefix.
    if (head.rfind("enum ", 0) == 0) {
      e.is_enum = true;
      head = head.substr(5);
    }
    // Builds the name that the descriptor pool is searched by. Under "package varo.session.v1",
    // the head "enum ToolKind" becomes "varo.session.v1.ToolKind".
    e.name = package + "." + head;
    // Skips the head. With a single part the range is empty, so members ends up empty too.
    e.members.assign(parts.begin() + 1, parts.end());
    entries.push_back(std::move(e));
  }
  return entries;
}

// Maps the scalar keywords used in the schema text to descriptor types. Membership matters as much
// as the value: a type word not found here is taken for a message or enum and gets the package
// prefix. A scalar keyword new to the schema must therefore be added here, or "double" would be
// looked for as "varo.session.v1.double".
const std::map<std::string, FieldDescriptor::Type> kScalars = {
    {"string", FieldDescriptor::TYPE_STRING}, {"bytes", FieldDescriptor::TYPE_BYTES},
    {"bool", FieldDescriptor::TYPE_BOOL},     {"uint32", FieldDescriptor::TYPE_UINT32},
    {"uint64", FieldDescriptor::TYPE_UINT64}, {"int64", FieldDescriptor::TYPE_INT64},
};

// A dot marks a name as already complete. In varo.session.v1, "ToolKind" becomes
// "varo.session.v1.ToolKind", while "google.protobuf.Timestamp" is returned unchanged.
std::string qualify(const std::string& package, const std::string& type) {
  return type.find('.') == std::string::npos ? package + "." + type : type;
}

// The full name of a field's type, or its scalar keyword.
std::string type_name(const FieldDescriptor& f) {
  // message_type() and enum_type() are null unless the field has that type, so these tests pick
  // the right source of the name. They must come first, because type_name() on a message or enum
  // field gives just the generic word "message" or "enum".
  if (f.message_type() != nullptr)
    return f.message_type()->full_name();
  if (f.enum_type() != nullptr)
    return f.enum_type()->full_name();
  return f.type_name();
}

// Compares one schema member with the compiled field. The ASSERT checks here return from this
// function only, so after a fatal mismatch the calling loop still goes on to the message's next
// field.
void check_field(const std::string& package, const Descriptor& d, const std::string& spec) {
  // Adds the message and the spec text to every failure reported below, since the checks
  // themselves show only the two values that differ.
  SCOPED_TRACE(d.full_name() + ": " + spec);
  const auto words = split(spec, ' ');
  // Number, name and type are required, and the code below indexes words[0] to words[2] without
  // further checks. The label is the optional fourth word.
  ASSERT_GE(words.size(), 3u);
  // Looks up by number, the field's identity on the wire, and then compares the name. A renamed
  // field therefore shows up as a name mismatch, and a renumbered one as a missing number or as
  // another field's name. stoi() throws if the first word is not a number.
  const FieldDescriptor* f = d.FindFieldByNumber(std::stoi(words[0]));
  ASSERT_NE(f, nullptr) << "no field with that number";
  EXPECT_EQ(f->name(), words[1]);
  // An empty label stands for a plain singular field. It matches none of the labels tested below,
  // so each of those properties is then required to be absent.
  const std::string label = words.size() > 3 ? words[3] : "";

  if (label == "map") {
    // Fatal, because the code below reads the key and value from the map's entry message, which a
    // field of another kind does not have.
    ASSERT_TRUE(f->is_map());
    // Drops the 4 characters of "map<" and the closing ">", 5 in all. "map<string,string>" has 18
    // characters, so 13 are taken from index 4, giving "string,string". The spec must have no
    // space after the comma, since the words were already split at spaces.
    const auto inner = words[2].substr(4, words[2].size() - 5); // map<K,V>
    const auto comma = inner.find(',');
    const auto* entry = f->message_type();
    // The key is compared without a package prefix because protobuf allows only scalar types as
    // map keys.
    EXPECT_EQ(type_name(*entry->map_key()), inner.substr(0, comma));
    const auto value = inner.substr(comma + 1);
    // Map values may be scalars or messages. "string" is compared as it stands, while BinaryTarget
    // in varo.registry.v1 is compared as "varo.registry.v1.BinaryTarget".
    EXPECT_EQ(type_name(*entry->map_value()),
              kScalars.contains(value) ? value : qualify(package, value));
    // Protobuf represents a map as a repeated field of entry messages, so is_repeated() is true
    // for it. Going on to the general checks would fail, because the label is "map" and not
    // "repeated".
    return;
  }
  // Catches a field that became a map while the schema still lists it as something else, including
  // as repeated.
  EXPECT_FALSE(f->is_map());
  // Scalars are compared by descriptor type, which separates encodings that share a C++ type:
  // fixed64 in place of uint64 fails here. Other types are compared by full name, so a type of the
  // same name from another package fails as well.
  if (kScalars.contains(words[2]))
    EXPECT_EQ(f->type(), kScalars.at(words[2]));
  else
    EXPECT_EQ(type_name(*f), qualify(package, words[2]));

  // This and the next check compare two booleans, so they fail in both directions: when a listed
  // label is missing from the field, and when the field has a label the schema does not list.
  EXPECT_EQ(f->is_repeated(), label == "repeated");
  // Tests for the written keyword, not for presence in general. A message field such as created_at
  // tracks presence without the keyword and is listed with no label.
  EXPECT_EQ(f->has_optional_keyword(), label == "optional");
  // In proto3 an optional field is placed in a synthetic oneof of its own. This accessor returns
  // null for those, so fields labelled optional pass the check below for not being in a oneof.
  const auto* oneof = f->real_containing_oneof();
  if (label.rfind("oneof=", 0) == 0) {
    ASSERT_NE(oneof, nullptr) << "not in a oneof";
    // The 6 is the length of "oneof=", so "oneof=content" is compared as "content".
    EXPECT_EQ(oneof->name(), label.substr(6));
  } else {
    // The message operands are evaluated only when the check fails, and it fails only when oneof
    // is not null, so name() is not called through a null pointer.
    EXPECT_EQ(oneof, nullptr) << "unexpectedly in oneof " << oneof->name();
  }
}

TEST(ProtoSchema, EveryMessageAndEnumHasExactlyItsFields) {
  // The generated pool holds the descriptors of the protobuf code linked into this binary, so the
  // lookups by name below need no .proto files at run time.
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& e : parse_schema()) {
    SCOPED_TRACE(e.name);
    if (e.is_enum) {
      const auto* en = pool->FindEnumTypeByName(e.name);
      ASSERT_NE(en, nullptr) << "enum missing";
      // The count catches values that the schema does not list; the loop below catches listed ones
      // that are missing or renamed. Together they make the match exact, provided each number is
      // listed once. The check is not fatal, so the loop still runs and shows which value differs.
      // The cast avoids comparing a signed with an unsigned number.
      EXPECT_EQ(static_cast<std::size_t>(en->value_count()), e.members.size());
      for (std::size_t i = 0; i < e.members.size(); ++i) {
        const auto words = split(e.members[i], ' ');
        const auto* v = en->FindValueByNumber(std::stoi(words[0]));
        // Unlike a fatal check inside check_field(), this one ends the whole test, so later types
        // are not checked in that run.
        ASSERT_NE(v, nullptr) << e.members[i];
        EXPECT_EQ(v->name(), words[1]);
      }
      // Enum entries are finished here; their two-word members would fail the three-word minimum
      // in check_field().
      continue;
    }
    const auto* d = pool->FindMessageTypeByName(e.name);
    ASSERT_NE(d, nullptr) << "message missing";
    // Works as for enums: check_field() goes only through the listed fields, so the count is what
    // reveals an unlisted one.
    EXPECT_EQ(static_cast<std::size_t>(d->field_count()), e.members.size()) << "extra fields";
    for (const auto& spec : e.members)
      check_field(e.package, *d, spec);
  }
}

// Nothing beyond the listed types: a stray message or enum in a package is a contract change.
TEST(ProtoSchema, PackagesHoldNoOtherTypes) {
  // Full names grouped by package. Sets make the comparison below independent of the order in
  // which the types are declared.
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& e : parse_schema())
    listed[e.package].insert(e.name);

  // Reaches each package's file descriptor through one of its generated messages. Only the file
  // that declares that message is examined, so each package is expected to keep its types in a
  // single file.
  const std::vector<const google::protobuf::FileDescriptor*> files = {
      varo::session::v1::Session::descriptor()->file(),
      varo::registry::v1::Agent::descriptor()->file(),
      varo::workspace::v1::Workspace::descriptor()->file(),
      varo::pairing::v1::DeviceInfo::descriptor()->file(),
      varo::relay::v1::ControlMessage::descriptor()->file(),
  };
  // Fails when a package is added to the schema text without a message from it being added to the
  // list above, which would otherwise leave that package unchecked here.
  ASSERT_EQ(files.size(), listed.size());
  for (const auto* file : files) {
    SCOPED_TRACE(file->name());
    // The label checks in check_field() rest on proto3 rules, such as optional being an explicit
    // keyword and its oneof being synthetic.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::set<std::string> actual;
    // Counts top-level messages only. That leaves out the entry types protobuf generates for map
    // fields, which are nested in the message that owns the map and have no line of their own in
    // the schema.
    for (int i = 0; i < file->message_type_count(); ++i)
      actual.insert(file->message_type(i)->full_name());
    for (int i = 0; i < file->enum_type_count(); ++i)
      actual.insert(file->enum_type(i)->full_name());
    // operator[] gives an empty set for a package the schema does not list, so an unexpected
    // package name fails with all its types shown as the difference.
    EXPECT_EQ(actual, listed[file->package()]);
  }
}

// The streaming shapes in use. A method that streams only from the client has no value here and
// cannot pass: its client flag would demand Bidi, while its server flag would demand Unary.
enum class Kind { Unary, ServerStream, Bidi };

// One expected method. The path is complete, but request and response are short names that the
// test prefixes with the service's package, so both messages must come from the same package as
// the service.
struct MethodRow {
  const char* path;
  Kind kind;
  const char* request;
  const char* response;
};

// The 35 methods in service-definition order.
// clang-format off
const MethodRow kMethods[] = {
    {"/varo.session.v1.SessionService/ListAuthMethods", Kind::Unary, "ListAuthMethodsRequest", "ListAuthMethodsResponse"},
    {"/varo.session.v1.SessionService/Authenticate", Kind::Unary, "AuthenticateRequest", "AuthenticateResponse"},
    {"/varo.session.v1.SessionService/CreateSession", Kind::Unary, "CreateSessionRequest", "CreateSessionResponse"},
    {"/varo.session.v1.SessionService/GetNewSessionDefaults", Kind::Unary, "GetNewSessionDefaultsRequest", "GetNewSessionDefaultsResponse"},
    {"/varo.session.v1.SessionService/OpenSession", Kind::Unary, "OpenSessionRequest", "OpenSessionResponse"},
    {"/varo.session.v1.SessionService/GetSessionChanges", Kind::Unary, "GetSessionChangesRequest", "GetSessionChangesResponse"},
    {"/varo.session.v1.SessionService/ListSessions", Kind::Unary, "ListSessionsRequest", "ListSessionsResponse"},
    {"/varo.session.v1.SessionService/DeleteSession", Kind::Unary, "DeleteSessionRequest", "DeleteSessionResponse"},
    {"/varo.session.v1.SessionService/SendPrompt", Kind::ServerStream, "SendPromptRequest", "PromptEvent"},
    {"/varo.session.v1.SessionService/AttachPrompt", Kind::ServerStream, "AttachPromptRequest", "PromptEvent"},
    {"/varo.session.v1.SessionService/CancelPrompt", Kind::Unary, "CancelPromptRequest", "CancelPromptResponse"},
    {"/varo.session.v1.SessionService/SubscribeSession", Kind::ServerStream, "SubscribeSessionRequest", "SessionEvent"},
    {"/varo.session.v1.SessionService/SubscribeSessionList", Kind::ServerStream, "SubscribeSessionListRequest", "SessionListEvent"},
    {"/varo.session.v1.SessionService/RespondPermission", Kind::Unary, "RespondPermissionRequest", "RespondPermissionResponse"},
    {"/varo.session.v1.SessionService/SetConfigOption", Kind::Unary, "SetConfigOptionRequest", "SetConfigOptionResponse"},
    {"/varo.session.v1.SessionService/SetMode", Kind::Unary, "SetModeRequest", "SetModeResponse"},
    {"/varo.session.v1.SessionService/StreamTerminal", Kind::ServerStream, "StreamTerminalRequest", "TerminalEvent"},
    {"/varo.session.v1.SessionService/CreateTerminalSession", Kind::Unary, "CreateTerminalSessionRequest", "CreateTerminalSessionResponse"},
    {"/varo.session.v1.SessionService/AttachTerminal", Kind::Bidi, "TerminalClientEvent", "TerminalEvent"},
    {"/varo.session.v1.SessionService/RestartTerminal", Kind::Unary, "RestartTerminalRequest", "RestartTerminalResponse"},
    {"/varo.session.v1.SessionService/KillTerminal", Kind::Unary, "KillTerminalRequest", "KillTerminalResponse"},
    {"/varo.registry.v1.RegistryService/List", Kind::Unary, "ListRequest", "ListResponse"},
    {"/varo.registry.v1.RegistryService/Sync", Kind::Unary, "SyncRequest", "SyncResponse"},
    {"/varo.registry.v1.RegistryService/Install", Kind::Unary, "InstallRequest", "InstallResponse"},
    {"/varo.registry.v1.RegistryService/Uninstall", Kind::Unary, "UninstallRequest", "UninstallResponse"},
    {"/varo.registry.v1.RegistryService/ListTerminalPresets", Kind::Unary, "ListTerminalPresetsRequest", "ListTerminalPresetsResponse"},
    {"/varo.registry.v1.RegistryService/SaveTerminalPreset", Kind::Unary, "SaveTerminalPresetRequest", "SaveTerminalPresetResponse"},
    {"/varo.registry.v1.RegistryService/DeleteTerminalPreset", Kind::Unary, "DeleteTerminalPresetRequest", "DeleteTerminalPresetResponse"},
    {"/varo.workspace.v1.WorkspaceService/ListWorkspaces", Kind::Unary, "ListWorkspacesRequest", "ListWorkspacesResponse"},
    {"/varo.workspace.v1.WorkspaceService/ListWorktrees", Kind::Unary, "ListWorktreesRequest", "ListWorktreesResponse"},
    {"/varo.workspace.v1.WorkspaceService/AddWorkspace", Kind::Unary, "AddWorkspaceRequest", "AddWorkspaceResponse"},
    {"/varo.workspace.v1.WorkspaceService/RemoveWorkspace", Kind::Unary, "RemoveWorkspaceRequest", "RemoveWorkspaceResponse"},
    {"/varo.pairing.v1.DeviceService/ListDevices", Kind::Unary, "ListDevicesRequest", "ListDevicesResponse"},
    {"/varo.pairing.v1.DeviceService/WatchDevices", Kind::ServerStream, "ListDevicesRequest", "ListDevicesResponse"},
    {"/varo.pairing.v1.PairingService/Pair", Kind::Unary, "PairRequest", "PairResponse"},
};
// clang-format on

TEST(ProtoServices, MethodPathsKindsAndMessages) {
  // Walks the compiled services in a fixed order and compares each method with the table row at
  // the same position. This makes declaration order part of the check: swapping two methods in a
  // .proto file fails even if both are otherwise unchanged.
  const auto* pool = DescriptorPool::generated_pool();
  // Must follow the order of the blocks in kMethods, because the row index runs on from one
  // service to the next and is never looked up by name.
  const std::vector<std::string> services = {
      "varo.session.v1.SessionService", "varo.registry.v1.RegistryService",
      "varo.workspace.v1.WorkspaceService", "varo.pairing.v1.DeviceService",
      "varo.pairing.v1.PairingService"};
  // Separate counts show which service gained or lost a method. They add up to 35, the number of
  // rows in kMethods, so a new method needs both a table row and a higher count here.
  const std::map<std::string, int> sizes = {
      {services[0], 21}, {services[1], 7}, {services[2], 4}, {services[3], 2}, {services[4], 1}};

  std::vector<std::string> actual_paths;
  // Runs across all services while i restarts at 0 in each. After the 21 session methods,
  // RegistryService/List has i = 0 and row = 21. One method too many or too few therefore shifts
  // every later comparison, so the first reported mismatch is the one to look at.
  std::size_t row = 0;
  for (const auto& name : services) {
    const auto* s = pool->FindServiceByName(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->method_count(), sizes.at(name)) << name;
    const std::string package = s->file()->package();
    for (int i = 0; i < s->method_count(); ++i, ++row) {
      const auto* m = s->method(i);
      // The path has the form gRPC uses for requests, a slash, the full service name, a slash and
      // the method name, as in "/varo.pairing.v1.PairingService/Pair".
      const std::string path = "/" + s->full_name() + "/" + m->name();
      // Must come before the table access and be fatal, or a surplus method would read past the
      // end of kMethods.
      ASSERT_LT(row, std::size(kMethods)) << "extra method " << path;
      const auto& want = kMethods[row];
      SCOPED_TRACE(want.path);
      EXPECT_EQ(path, want.path);
      // The two flags together determine the kind: Unary sets neither, ServerStream only the
      // server flag, and Bidi both.
      EXPECT_EQ(m->client_streaming(), want.kind == Kind::Bidi);
      EXPECT_EQ(m->server_streaming(), want.kind != Kind::Unary);
      EXPECT_EQ(m->input_type()->full_name(), package + "." + want.request);
      EXPECT_EQ(m->output_type()->full_name(), package + "." + want.response);
    }
  }
  // Catches the opposite case to the bound check in the loop: rows left over in the table because
  // the services declare fewer methods than expected.
  EXPECT_EQ(row, std::size(kMethods));
  // The relay package is carried over WebSocket frames and has no service.
  EXPECT_EQ(varo::relay::v1::ControlMessage::descriptor()->file()->service_count(), 0);
}

} // namespace
