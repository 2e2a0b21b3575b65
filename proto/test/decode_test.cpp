// Decoding input from peers: hostile bytes are refused as a whole with the place they went wrong,
// and well-formed input follows the merge, presence and unknown-field rules clients rely on.

#include "wire/decode.h"
#include "wire/relay_text.h"

#include "varo/pairing/v1/pairing.pb.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/relay/v1/relay.pb.h"
#include "varo/session/v1/session.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace s = varo::session::v1;
namespace r = varo::registry::v1;
namespace p = varo::pairing::v1;
namespace relay = varo::relay::v1;

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Builds raw bytes from hex pairs, with spaces skipped between them: "0a ff" gives the two bytes
// 0x0a and 0xff. Text that is not hex makes std::stoi throw, and since the tables below are filled
// at namespace scope, that would end the program before a test runs.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    // The value is 0 to 255, and the cast keeps its bit pattern whether or not char is signed, so
    // "ff" ends up as the byte 0xff.
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The tables store this as a function rather than a message, so a test can build a new, empty
// message of the row's type whenever it needs one. The base-class pointer lets rows of different
// types share one array.
template <class M> MessagePtr make() {
  return std::make_unique<M>();
}

// Joins n copies of the unit, used to stack group tags; n of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += unit;
  return out;
}

// One input that must fail. The message type comes from the factory, and the error text is stored
// without the common prefix, which the test puts in front before comparing.
struct Hostile {
  const char* name;
  std::function<MessagePtr()> make;
  std::string bytes;
  const char* error;    // the whole description
  // When false, the test leaves the runtime's parser untried. Several such rows have a known field
  // with the wrong wire type, which protobuf's own parser takes as an unknown field instead of an
  // error.
  bool runtime_rejects; // the runtime's own parser refuses it too
};

const std::string kPrefix = "failed to decode Protobuf message: ";

// A key byte is the field number times 8 plus the wire type. In "2a 02 22 00", 2a is field 5 with
// a 2-byte payload, and 22 is field 4 sent length-delimited where the enum needs a varint. The
// text names the innermost field first, and a oneof arm goes by the name of its oneof, as in
// PromptEvent.event. A failure in a top-level key has no field to name: "80 80 80 80 80 01" is 1
// shifted left by 35, and just 34359738368 is reported.
const Hostile kHostile[] = {
    {"oneof arm with wire type 0", make<s::ContentBlock>, unhex("08 01"),
     "ContentBlock.content: invalid wire type: Varint (expected LengthDelimited)", false},
    {"message field with wire type 0", make<r::SaveTerminalPresetRequest>, unhex("08 00"),
     "SaveTerminalPresetRequest.preset: invalid wire type: Varint (expected LengthDelimited)",
     false},
    {"relay kind with wire type 0", make<relay::ControlMessage>, unhex("08 00"),
     "ControlMessage.msg: invalid wire type: Varint (expected LengthDelimited)", false},
    {"enum sent length-delimited, deep", make<s::PromptEvent>, unhex("2a 02 22 00"),
     "ToolCallUpdate.status: PromptEvent.event: invalid wire type: LengthDelimited (expected "
     "Varint)",
     false},
    {"uint64 sent as fixed64", make<s::PromptEvent>, unhex("49 00 00 00 00 00 00 00 00"),
     "PromptEvent.seq: invalid wire type: SixtyFourBit (expected Varint)", false},
    {"invalid UTF-8 in relay kind", make<relay::ControlMessage>, unhex("2a 03 0a 01 ff"),
     "IncomingConn.conn_id: ControlMessage.msg: invalid string value: data is not UTF-8 encoded",
     true},
    {"invalid UTF-8 in a request", make<p::PairRequest>, unhex("12 02 c3 28"),
     "PairRequest.device_name: invalid string value: data is not UTF-8 encoded", true},
    {"invalid UTF-8 in a map key", make<r::SaveTerminalPresetRequest>,
     unhex("0a 07 2a 05 0a 01 ff 12 00"),
     "TerminalPreset.env: SaveTerminalPresetRequest.preset: invalid string value: data is not "
     "UTF-8 encoded",
     false},
    {"invalid UTF-8 in a map value's map", make<r::Agent>,
     unhex("52 09 0a 07 12 05 22 03 0a 01 ff"),
     "BinaryTarget.env: Distribution.binary: Agent.distribution: invalid string value: data is "
     "not UTF-8 encoded",
     false},
    {"truncated nested bytes", make<s::SendPromptRequest>, unhex("12 04 12 02 0a 05"),
     "ImageContent.data: ContentBlock.content: SendPromptRequest.prompt: buffer underflow", true},
    {"huge length prefix", make<s::SendPromptRequest>, unhex("0a ff ff ff ff 0f 61"),
     "SendPromptRequest.session_id: buffer underflow", true},
    {"nested length past its parent", make<s::SendPromptRequest>, unhex("12 02 0a 05 0a 01 61"),
     "ContentBlock.content: SendPromptRequest.prompt: buffer underflow", true},
    {"truncated varint", make<s::OpenSessionRequest>, unhex("10 80"),
     "OpenSessionRequest.wait_for_agent: buffer underflow", true},
    {"eleven-byte varint", make<s::OpenSessionRequest>,
     unhex("10 ff ff ff ff ff ff ff ff ff ff 01"),
     "OpenSessionRequest.wait_for_agent: invalid varint", true},
    {"truncated key", make<s::OpenSessionRequest>, unhex("80"), "buffer underflow", true},
    {"field number 0", make<s::OpenSessionRequest>, unhex("02 00"), "invalid tag value: 0", true},
    {"wire type 6", make<p::ListDevicesRequest>, unhex("0e"), "invalid wire type value: 6", true},
    {"wire type 7", make<p::ListDevicesRequest>, unhex("0f"), "invalid wire type value: 7", true},
    {"key above 32 bits", make<p::ListDevicesRequest>, unhex("80 80 80 80 80 01"),
     "invalid key value: 34359738368", true},
    {"truncated fixed32", make<p::ListDevicesRequest>, unhex("0d 00 00"), "buffer underflow", true},
    {"stray end group", make<p::ListDevicesRequest>, unhex("0c"), "unexpected end group tag", true},
    {"mismatched end group", make<p::ListDevicesRequest>, unhex("0b 14"),
     "unexpected end group tag", true},
    {"group left open", make<p::ListDevicesRequest>, unhex("0b 08 01"), "buffer underflow", true},
    {"unknown groups nested too deep", make<p::ListDevicesRequest>,
     repeat("\x0b", 101) + repeat("\x0c", 101), "recursion limit reached", true},
};

// Decodes into a message that may already hold data, then checks both the full error text and that
// the message serializes exactly as before. A decoder that wrote fields as it went would fail the
// second check on inputs that break off late.
TEST(ProtoDecode, HostileInputFailsAsAWholeAndNamesThePlace) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    auto m = h.make();
    // A field the failed decode must not disturb.
    const auto* first = m->GetDescriptor()->field(0);
    // Seeds the first declared field if it is a single string outside a real oneof. Reflection's
    // SetString must not be used on a repeated field or another type, and an arm of a oneof is
    // left unset. A proto3 optional string still qualifies, because its oneof is synthetic.
    if (first->type() == google::protobuf::FieldDescriptor::TYPE_STRING && !first->is_repeated() &&
        first->real_containing_oneof() == nullptr)
      m->GetReflection()->SetString(m.get(), first, "kept");
    // Taken after the seeding, so the later comparison also covers the "kept" value. For a row
    // without a seed this is the empty string, and the comparison then shows that nothing leaked
    // in.
    const std::string before = m->SerializeAsString();

    const auto result = wire::decode(h.bytes, *m);
    // Has to be an ASSERT, since reading error() from a result that holds a value is undefined. It
    // ends the whole test, so rows after a wrongly accepted one are not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), kPrefix + h.error);
    EXPECT_EQ(m->SerializeAsString(), before);

    if (h.runtime_rejects) {
      // A second message keeps the runtime's parse apart from the seeded one. The check goes one
      // way: a row marked false is not shown to parse.
      auto fresh = h.make();
      EXPECT_FALSE(fresh->ParseFromString(h.bytes));
    }
  }
}

// Follows "12 04 12 02 0a 05" down three levels: a 4-byte prompt block, in it a 2-byte image arm,
// in it a data field that claims 5 bytes with none left. The expected path starts at data, where
// reading stopped, and ends at the request.
TEST(ProtoDecode, ErrorPathIsInnermostFirst) {
  s::SendPromptRequest req;
  const auto result = wire::decode(unhex("12 04 12 02 0a 05"), req);
  ASSERT_FALSE(result);
  // Message and field names are compared as separate parts here, while the table test sees them
  // joined as "ImageContent.data". Vector equality also pins the number of steps and their order.
  const std::vector<wire::DecodeError::Step> want = {
      {"ImageContent", "data"}, {"ContentBlock", "content"}, {"SendPromptRequest", "prompt"}};
  EXPECT_EQ(result.error().path, want);
}

// Byte 0b opens a group for field 1 and 0c closes it, so this is 100 groups inside one another.
// With the table row that fails at 101, it fixes the limit at exactly 100; a change to the limit
// must move both.
TEST(ProtoDecode, NestingUpToTheLimitIsAccepted) {
  p::ListDevicesRequest m;
  EXPECT_TRUE(wire::decode(repeat("\x0b", 100) + repeat("\x0c", 100), m));
}

// One input that must decode, starting from an empty message, with a check in place of an error
// text.
struct Accepted {
  const char* name;
  std::function<MessagePtr()> make;
  std::string bytes;
  std::function<void(const google::protobuf::Message&)> check;
};

// Wraps a check written for M so that it fits the table's common signature. The static_cast is
// unchecked, so M must be the type that the same row's factory makes; a mismatch would compile and
// be undefined behavior.
template <class M, class F> std::function<void(const google::protobuf::Message&)> expect(F f) {
  return [f](const google::protobuf::Message& m) { f(static_cast<const M&>(m)); };
}

// Pairs of neighboring rows show what absence means, such as a field sent with an empty value and
// the same field not sent. Bytes are decoded in the order given, which matters to rows where a
// later field merges with or replaces an earlier one.
const Accepted kAccepted[] = {
    {"unknown field dropped", make<s::ContentBlock>, unhex("32 00 0a 03 0a 01 61"),
     expect<s::ContentBlock>([](const auto& m) {
       EXPECT_EQ(m.text().text(), "a");
       // Field 6 (32 00) comes first and is unknown here. Encoding the result gives back just the
       // 5 bytes of the text arm, so the unknown field was dropped, not carried along.
       EXPECT_EQ(m.SerializeAsString(), unhex("0a 03 0a 01 61"));
     })},
    {"same arm twice merges", make<s::ContentBlock>, unhex("12 03 0a 01 61 12 03 12 01 62"),
     expect<s::ContentBlock>([](const auto& m) {
       // The two image records hold half each: data "a" in the first, mime type "b" in the second.
       // If the second replaced the first, data would be empty.
       EXPECT_EQ(m.image().data(), "a");
       EXPECT_EQ(m.image().mime_type(), "b");
     })},
    {"later arm replaces earlier", make<s::ContentBlock>, unhex("12 03 0a 01 61 0a 00"),
     expect<s::ContentBlock>(
         [](const auto& m) { EXPECT_EQ(m.content_case(), s::ContentBlock::kText); })},
    {"unknown outcome field ignored", make<s::PermissionOutcome>, unhex("1a 00 12 00"),
     expect<s::PermissionOutcome>([](const auto& m) { EXPECT_TRUE(m.has_cancelled()); })},
    {"update without status", make<s::ToolCallUpdate>, unhex("0a 01 74"),
     expect<s::ToolCallUpdate>([](const auto& m) {
       EXPECT_FALSE(m.has_status());
       EXPECT_FALSE(m.has_title());
     })},
    {"update with unspecified status", make<s::ToolCallUpdate>, unhex("20 00"),
     expect<s::ToolCallUpdate>([](const auto& m) {
       // Key 20 is field 4 as a varint, sent with value 0. Presence comes from the field being on
       // the wire, not from its value, unlike the row above, where it was not sent.
       EXPECT_TRUE(m.has_status());
       EXPECT_EQ(m.status(), s::TOOL_CALL_STATUS_UNSPECIFIED);
     })},
    {"empty elements keep the count", make<s::Message>, unhex("1a 00 1a 00"),
     expect<s::Message>([](const auto& m) {
       ASSERT_EQ(m.parts_size(), 2);
       EXPECT_EQ(m.parts(1).part_case(), s::MessagePart::PART_NOT_SET);
     })},
    {"bare session keeps absent fields absent", make<s::Session>, unhex("0a 01 69"),
     expect<s::Session>([](const auto& m) {
       EXPECT_FALSE(m.has_title());
       EXPECT_FALSE(m.has_created_at());
       EXPECT_FALSE(m.has_updated_at());
       EXPECT_FALSE(m.has_modes());
       EXPECT_FALSE(m.has_terminal_exit());
     })},
    {"agent id present and empty", make<s::ListSessionsRequest>, unhex("0a 00"),
     expect<s::ListSessionsRequest>([](const auto& m) {
       EXPECT_TRUE(m.has_agent_id());
       EXPECT_EQ(m.agent_id(), "");
     })},
    {"agent id absent", make<s::ListSessionsRequest>, "",
     expect<s::ListSessionsRequest>([](const auto& m) { EXPECT_FALSE(m.has_agent_id()); })},
    {"field 4 skipped, empty input present", make<s::CreateTerminalSessionRequest>,
     unhex("22 01 78 2a 00"), expect<s::CreateTerminalSessionRequest>([](const auto& m) {
       // Field 4 (22 01 78) is skipped with its one-byte payload, and reading goes on at 2a 00,
       // which is field 5 with length 0.
       EXPECT_TRUE(m.has_input());
       EXPECT_EQ(m.input(), "");
     })},
    {"later map entry wins, key-only entry maps to empty", make<s::CreateSessionRequest>,
     unhex("22 06 0a 01 6b 12 01 31 22 06 0a 01 6b 12 01 32 22 03 0a 01 6a 22 00"),
     expect<s::CreateSessionRequest>([](const auto& m) {
       const auto& map = m.desired_config_options();
       // Four entries give three keys: "k" comes twice, "j" has no value, and the last entry (22
       // 00) has neither key nor value and lands under the empty key. The size is asserted first
       // because at() on a missing key aborts the program.
       ASSERT_EQ(map.size(), 3u);
       EXPECT_EQ(map.at("k"), "2");
       EXPECT_EQ(map.at("j"), "");
       EXPECT_EQ(map.at(""), "");
     })},
    {"binary entry with key only", make<r::Distribution>, unhex("0a 03 0a 01 6b"),
     expect<r::Distribution>([](const auto& m) {
       ASSERT_EQ(m.binary().count("k"), 1u);
       EXPECT_EQ(m.binary().at("k").ByteSizeLong(), 0u);
     })},
    {"outcome absent", make<s::RespondPermissionRequest>, unhex("0a 01 73"),
     expect<s::RespondPermissionRequest>([](const auto& m) { EXPECT_FALSE(m.has_outcome()); })},
    {"outcome present without arm", make<s::RespondPermissionRequest>, unhex("1a 00"),
     expect<s::RespondPermissionRequest>([](const auto& m) {
       ASSERT_TRUE(m.has_outcome());
       EXPECT_EQ(m.outcome().outcome_case(), s::PermissionOutcome::OUTCOME_NOT_SET);
     })},
    {"prompt blocks keep their order", make<s::SendPromptRequest>,
     unhex("12 05 0a 03 0a 01 61 12 00 12 05 0a 03 0a 01 62"),
     expect<s::SendPromptRequest>([](const auto& m) {
       ASSERT_EQ(m.prompt_size(), 3);
       EXPECT_EQ(m.prompt(0).text().text(), "a");
       EXPECT_EQ(m.prompt(1).content_case(), s::ContentBlock::CONTENT_NOT_SET);
       EXPECT_EQ(m.prompt(2).text().text(), "b");
     })},
    {"two presets merge", make<r::SaveTerminalPresetRequest>,
     unhex("0a 11 0a 01 69 12 01 6e 22 01 61 2a 06 0a 01 65 12 01 31 "
           "0a 0e 12 01 6d 22 01 62 2a 06 0a 01 65 12 01 32"),
     expect<r::SaveTerminalPresetRequest>([](const auto& m) {
       // The first preset has id "i", name "n", arg "a" and e=1; the second has name "m", arg "b"
       // and e=2. Merging keeps the id, replaces the name, appends to the args and overwrites the
       // value under the same key.
       const auto& preset = m.preset();
       EXPECT_EQ(preset.id(), "i");
       EXPECT_EQ(preset.name(), "m");
       ASSERT_EQ(preset.args_size(), 2);
       EXPECT_EQ(preset.args(0), "a");
       EXPECT_EQ(preset.args(1), "b");
       ASSERT_EQ(preset.env().size(), 1u);
       EXPECT_EQ(preset.env().at("e"), "2");
     })},
    {"empty request from unknown fields only", make<r::ListRequest>,
     unhex("08 01 12 01 78 1d 00 00 00 00 19 00 00 00 00 00 00 00 00 23 08 01 24"),
     expect<r::ListRequest>([](const auto& m) { EXPECT_EQ(m.ByteSizeLong(), 0u); })},
    {"last of attach and input wins", make<s::TerminalClientEvent>,
     unhex("0a 03 0a 01 73 12 01 78 22 00"), expect<s::TerminalClientEvent>([](const auto& m) {
       // After input "x" comes field 4 with an empty payload (22 00), which must not clear or
       // change the chosen arm.
       EXPECT_EQ(m.event_case(), s::TerminalClientEvent::kInput);
     })},
    {"relay: later kind replaces", make<relay::ControlMessage>,
     unhex("12 03 0a 01 6e 2a 03 0a 01 63"), expect<relay::ControlMessage>([](const auto& m) {
       EXPECT_EQ(m.incoming_conn().conn_id(), "c");
     })},
    {"relay: same kind merges", make<relay::ControlMessage>, unhex("2a 03 0a 01 61 2a 03 0a 01 62"),
     expect<relay::ControlMessage>(
         [](const auto& m) { EXPECT_EQ(m.incoming_conn().conn_id(), "b"); })},
    {"relay: empty payload", make<relay::ControlMessage>, "",
     expect<relay::ControlMessage>(
         [](const auto& m) { EXPECT_EQ(m.msg_case(), relay::ControlMessage::MSG_NOT_SET); })},
    {"relay: unknown kind only", make<relay::ControlMessage>, unhex("32 00"),
     expect<relay::ControlMessage>(
         [](const auto& m) { EXPECT_EQ(m.msg_case(), relay::ControlMessage::MSG_NOT_SET); })},
    {"relay: ready skips what it reads", make<relay::ControlMessage>, unhex("22 02 08 01"),
     expect<relay::ControlMessage>([](const auto& m) { EXPECT_TRUE(m.has_host_ready()); })},
};

TEST(ProtoDecode, WellFormedInputFollowsTheMergeAndPresenceRules) {
  for (const auto& a : kAccepted) {
    SCOPED_TRACE(a.name);
    auto m = a.make();
    const auto result = wire::decode(a.bytes, *m);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // An ASSERT that fails inside the check returns from that lambda alone, so the loop still goes
    // on to the next row.
    a.check(*m);
  }
}

TEST(ProtoRelayText, KindsPrintWithTheirFields) {
  struct Row {
    std::function<void(relay::ControlMessage&)> build;
    const char* text;
  };
  // Bytes fields print as lists of decimal numbers, with 0xff as 255 and not -1, and string fields
  // print in quotes with escapes. The nonce is given its length of 3 because a plain literal would
  // stop at the zero byte.
  const Row rows[] = {
      {[](auto& m) { m.mutable_host_ready(); }, "HostReady(HostReady)"},
      {[](auto& m) { m.mutable_challenge()->set_nonce(std::string("\x01\x00\xff", 3)); },
       "Challenge(Challenge { nonce: [1, 0, 255] })"},
      {[](auto& m) { m.mutable_host_auth(); }, "HostAuth(HostAuth { signature: [] })"},
      {[](auto& m) {
         m.mutable_host_hello()->set_host_id("h\"\\\n\x01");
         m.mutable_host_hello()->set_pubkey("\x07");
       },
       "HostHello(HostHello { host_id: \"h\\\"\\\\\\n\\u{1}\", pubkey: [7] })"},
      {[](auto& m) { m.mutable_incoming_conn()->set_conn_id("c-1"); },
       "IncomingConn(IncomingConn { conn_id: \"c-1\" })"},
      {[](auto&) {}, "None"},
  };
  for (const auto& row : rows) {
    relay::ControlMessage m;
    row.build(m);
    EXPECT_EQ(wire::kind_text(m), row.text);
  }
}

} // namespace
