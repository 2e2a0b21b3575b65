/*
 * Turns filled protobuf messages into QVariant maps and reads the keys back. Field names become
 * camel case keys, known enum values become their names, timestamps become QDateTime, and nested
 * messages and map fields become nested maps. A oneof adds a key ending in Case that holds the
 * name of the set member. Fields that track presence are missing while unset, whereas plain ones
 * show their default. The tests share no state: each fills its own messages.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "client/core/message_variant.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"

namespace client::core {
namespace {

namespace spb = ::varo::session::v1;
namespace registry = ::varo::registry::v1;

TEST(MessageToVariant, SessionFieldsPresenceEnumsAndTimestamps) {
  spb::Session s;
  s.set_id("s1");
  s.set_agent_id("demo");
  s.set_kind(spb::SESSION_KIND_ACP);
  // Seconds and nanoseconds join into one millisecond count: 1'700'000'000 s and 250'000'000 ns
  // give the 1'700'000'000'250 ms expected below.
  s.mutable_updated_at()->set_seconds(1'700'000'000);
  s.mutable_updated_at()->set_nanos(250'000'000);
  auto* option = s.add_config_options();
  option->set_id("model");
  auto* choice = option->add_options();
  choice->set_value("fast");

  const auto v = messageToVariant(s);
  struct Case {
    const char* key;
    QVariant expected; // invalid: the key must be missing
  };
  // A QVariant holding a null QString is still valid, so cwd and workspacePath must be present and
  // empty, while an entry of {} is invalid and demands that the key be missing.
  const Case cases[] = {
      {"id", QStringLiteral("s1")},
      {"agentId", QStringLiteral("demo")},
      {"cwd", QString()},
      {"workspacePath", QString()},
      {"kind", QStringLiteral("SESSION_KIND_ACP")},
      {"updatedAt", QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC)},
      // Unset optional scalars and message fields are absent, not defaults.
      {"title", {}},
      {"modes", {}},
      {"createdAt", {}},
      {"terminalExit", {}},
  };
  for (const auto& c : cases) {
    if (c.expected.isValid()) {
      ASSERT_TRUE(v.contains(c.key)) << c.key;
      EXPECT_EQ(v.value(c.key), c.expected) << c.key;
    } else {
      EXPECT_FALSE(v.contains(c.key)) << c.key;
    }
  }
  const auto options = v.value("configOptions").toList();
  ASSERT_EQ(options.size(), 1);
  EXPECT_EQ(options[0].toMap().value("id"), QStringLiteral("model"));
  EXPECT_EQ(options[0].toMap().value("options").toList()[0].toMap().value("value"),
            QStringLiteral("fast"));
  EXPECT_EQ(v.value("availableCommands").toList().size(), 0);

  // An optional scalar set to its default is present.
  s.set_title("");
  // A null and an empty QString compare equal, so the expected QString() matches a title of "".
  EXPECT_EQ(messageToVariant(s).value("title"), QString());
  EXPECT_TRUE(messageToVariant(s).contains("title"));
}

TEST(MessageToVariant, OneofCasesNameTheMemberThatIsSet) {
  struct Case {
    const char* name;
    spb::MessagePart part;
    QString partCase;
  };
  std::vector<Case> cases;
  // A part with no member set still carries the case key, with the text notSet.
  cases.push_back({"fresh", {}, QStringLiteral("notSet")});
  {
    spb::MessagePart p;
    p.mutable_content()->mutable_text()->set_text("hi");
    // Setting a second member of a oneof clears the first, so content is gone by the time the part
    // is converted.
    p.mutable_thought()->mutable_text()->set_text("think");
    cases.push_back({"last member wins", p, QStringLiteral("thought")});
  }
  {
    spb::MessagePart p;
    p.mutable_tool_call()->set_tool_call_id("t");
    cases.push_back({"two-word member", p, QStringLiteral("toolCall")});
  }
  for (const auto& c : cases) {
    const auto v = messageToVariant(c.part);
    EXPECT_EQ(v.value("partCase").toString(), c.partCase) << c.name;
    // Members that are not set are absent.
    for (const char* member : {"content", "thought", "toolCall", "plan"}) {
      // For the fresh part no member equals notSet, so all four keys must be missing; for the
      // others just the named one may be there.
      EXPECT_EQ(v.contains(member), c.partCase == QLatin1String(member)) << c.name << member;
    }
  }

  spb::MessagePart thought;
  thought.mutable_thought()->mutable_text()->set_text("think");
  const auto block = messageToVariant(thought).value("thought").toMap();
  EXPECT_EQ(block.value("contentCase"), QStringLiteral("text"));
  EXPECT_EQ(block.value("text").toMap().value("text"), QStringLiteral("think"));

  // A oneof scalar member and the fields beside the group.
  spb::ContentBlock resource;
  resource.mutable_resource()->set_uri("file:///a");
  // The length is given because the bytes start with a NUL; without it the string would end there
  // and be empty.
  resource.mutable_resource()->set_blob(std::string("\0\x01\xff", 3));
  const auto r = messageToVariant(resource).value("resource").toMap();
  EXPECT_EQ(r.value("dataCase"), QStringLiteral("blob"));
  EXPECT_EQ(r.value("blob").toByteArray(), QByteArray("\0\x01\xff", 3));
  EXPECT_FALSE(r.contains("text"));
  EXPECT_FALSE(r.contains("mimeType"));
  EXPECT_EQ(r.value("uri"), QStringLiteral("file:///a"));
}

TEST(MessageToVariant, SixtyFourBitIntegersMapsAndUnknownEnumNumbers) {
  spb::PromptEvent e;
  // This is 2^53 + 1; passing through a double would round it to 9'007'199'254'740'992 and the
  // check on seq would fail.
  e.set_seq(9'007'199'254'740'993LL); // beyond a double's exact range
  e.mutable_tool_call_update()->set_tool_call_id("t");
  // A number without a name in the enum can't become a text, so the map is expected to hold the
  // plain number 77.
  e.mutable_tool_call_update()->set_status(static_cast<spb::ToolCallStatus>(77));
  const auto v = messageToVariant(e);
  EXPECT_EQ(v.value("seq").toLongLong(), 9'007'199'254'740'993LL);
  EXPECT_EQ(v.value("eventCase"), QStringLiteral("toolCallUpdate"));
  const auto update = v.value("toolCallUpdate").toMap();
  EXPECT_EQ(update.value("status").toInt(), 77);
  EXPECT_FALSE(update.contains("title"));
  EXPECT_FALSE(update.contains("kind"));

  registry::Distribution d;
  // Indexing the map field inserts the entry, and the reference then fills it in place.
  auto& target = (*d.mutable_binary())["linux-x86_64"];
  target.set_cmd("./agent");
  target.add_args("--stdio");
  (*target.mutable_env())["A"] = "1";
  const auto dv = messageToVariant(d);
  const auto binary = dv.value("binary").toMap();
  ASSERT_EQ(binary.size(), 1);
  const auto t = binary.value("linux-x86_64").toMap();
  EXPECT_EQ(t.value("cmd"), QStringLiteral("./agent"));
  EXPECT_EQ(t.value("args").toList(), QVariantList{QStringLiteral("--stdio")});
  EXPECT_EQ(t.value("env").toMap().value("A"), QStringLiteral("1"));
  EXPECT_FALSE(dv.contains("npx"));

  std::vector<spb::PlanEntry> entries(2);
  entries[0].set_content("one");
  entries[1].set_priority(spb::PLAN_ENTRY_PRIORITY_HIGH);
  const auto list = messagesToVariant(entries);
  ASSERT_EQ(list.size(), 2);
  // The first entry never set its status, yet the key is there with the name of the zero value;
  // this field has no presence, unlike the update's kind above.
  EXPECT_EQ(list[0].toMap().value("status"), QStringLiteral("PLAN_ENTRY_STATUS_UNSPECIFIED"));
  EXPECT_EQ(list[1].toMap().value("priority"), QStringLiteral("PLAN_ENTRY_PRIORITY_HIGH"));
}

} // namespace
} // namespace client::core
