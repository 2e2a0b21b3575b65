#include "client/chat/message_view_data.h"

#include <gtest/gtest.h>

namespace client::chat {
namespace {

namespace pb = varo::session::v1;

pb::MessagePart text_part(const std::string& text) {
  pb::MessagePart part;
  part.mutable_content()->mutable_text()->set_text(text);
  return part;
}

pb::MessagePart image_part(const std::string& bytes) {
  pb::MessagePart part;
  part.mutable_content()->mutable_image()->set_data(bytes);
  return part;
}

pb::Message message(pb::MessageRole role, std::initializer_list<pb::MessagePart> parts) {
  pb::Message m;
  m.set_role(role);
  for (const auto& p : parts)
    *m.add_parts() = p;
  return m;
}

TEST(MessageViewData, UserMessageJoinsTextsThenImagesAndDropsTheRest) {
  pb::MessagePart tool;
  tool.mutable_tool_call()->set_tool_call_id("t1");
  pb::MessagePart thought;
  thought.mutable_thought()->mutable_text()->set_text("hmm");
  const auto parts = build_message_parts(message(
      pb::MESSAGE_ROLE_USER, {text_part("a "), image_part("PNG"), thought, tool, text_part("b")}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "a b");
  EXPECT_EQ(std::get<ImagePart>(parts[1]).bytes, "PNG");

  EXPECT_TRUE(build_message_parts(message(pb::MESSAGE_ROLE_USER, {text_part(""), tool})).empty());
  const auto only_image = build_message_parts(message(pb::MESSAGE_ROLE_USER, {image_part("x")}));
  ASSERT_EQ(only_image.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ImagePart>(only_image[0]));
}

TEST(MessageViewData, AgentMessageKeepsOrderAndPlaceholders) {
  pb::MessagePart audio, resource, blob, link, thought_image, plan, empty_plan, unset;
  audio.mutable_content()->mutable_audio()->set_mime_type("audio/wav");
  resource.mutable_content()->mutable_resource()->set_uri("file:///a");
  resource.mutable_content()->mutable_resource()->set_text("body");
  blob.mutable_content()->mutable_resource()->set_uri("file:///b");
  blob.mutable_content()->mutable_resource()->set_blob("xx");
  link.mutable_content()->mutable_resource_link()->set_uri("https://x");
  link.mutable_content()->mutable_resource_link()->set_name("n");
  link.mutable_content()->mutable_resource_link()->set_title("T");
  thought_image.mutable_thought()->mutable_image()->set_data("i");
  auto* e1 = plan.mutable_plan()->add_entries();
  e1->set_content("one");
  e1->set_status(pb::PLAN_ENTRY_STATUS_UNSPECIFIED);
  auto* e2 = plan.mutable_plan()->add_entries();
  e2->set_content("two");
  e2->set_status(pb::PLAN_ENTRY_STATUS_IN_PROGRESS);
  empty_plan.mutable_plan();
  const auto parts = build_message_parts(
      message(pb::MESSAGE_ROLE_AGENT, {text_part("hi"), text_part("there"), audio, resource, blob,
                                       link, thought_image, plan, empty_plan, unset}));
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "hi");
  EXPECT_EQ(std::get<TextPart>(parts[1]).text, "there");
  EXPECT_EQ(std::get<TextPart>(parts[2]).text, "[Audio: audio/wav]");
  EXPECT_EQ(std::get<TextPart>(parts[3]).text, "body");
  EXPECT_EQ(std::get<TextPart>(parts[4]).text, "[Resource: file:///b]");
  EXPECT_EQ(std::get<TextPart>(parts[5]).text, "[Link: T (https://x)]");
  EXPECT_EQ(std::get<ThoughtPart>(parts[6]).text, "");
  const auto& entries = std::get<PlanPart>(parts[7]).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (PlanEntryData{"one", PlanEntryState::Pending}));
  EXPECT_EQ(entries[1], (PlanEntryData{"two", PlanEntryState::InProgress}));
}

TEST(MessageViewData, ResourceLinkLabels) {
  struct Case {
    std::string title, name, uri;
    QString want;
  };
  const Case cases[] = {
      {"", "", "", "[Link]"},
      {"", "", "https://u", "[Link: https://u]"},
      {"", "n", "n", "[Link: n]"},
      {"T", "n", "", "[Link: T]"},
      {"", "n", "https://u", "[Link: n (https://u)]"},
  };
  for (const auto& c : cases) {
    pb::MessagePart part;
    auto* link = part.mutable_content()->mutable_resource_link();
    link->set_title(c.title);
    link->set_name(c.name);
    link->set_uri(c.uri);
    const auto parts = build_message_parts(message(pb::MESSAGE_ROLE_AGENT, {part}));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(std::get<TextPart>(parts[0]).text, c.want) << c.title << "|" << c.name;
  }
}

TEST(MessageViewData, TransportNoiseIsStripped) {
  EXPECT_EQ(strip_agent_transport_noise("plain\n text"), "plain\n text");
  EXPECT_EQ(strip_agent_transport_noise("  Warning: Falling back from WebSockets to HTTP"), "");
  EXPECT_EQ(strip_agent_transport_noise("Warning: Falling back from WebSockets x\n\n  Answer\nok"),
            "Answer\nok");
  EXPECT_EQ(strip_agent_transport_noise("see Warning: Falling back from WebSockets"),
            "see Warning: Falling back from WebSockets");
  // A block holding only the warning gives no part at all.
  EXPECT_TRUE(build_message_parts(message(pb::MESSAGE_ROLE_AGENT,
                                          {text_part("Warning: Falling back from WebSockets")}))
                  .empty());
}

TEST(MessageViewData, ToolCallAndPermissionRecords) {
  pb::ToolCall call;
  call.set_tool_call_id("c1");
  call.set_title("Edit a");
  call.set_kind(pb::TOOL_KIND_EDIT);
  call.set_status(pb::TOOL_CALL_STATUS_FAILED);
  auto* loc = call.add_locations();
  loc->set_path("/r/a");
  loc->set_line(3);
  call.add_locations()->set_path("/r/b");
  auto* diff = call.add_content()->mutable_diff();
  diff->set_path("/r/a");
  diff->set_new_text("n\n");
  call.add_content()->mutable_terminal()->set_terminal_id("term");
  call.add_content()->mutable_content_block()->mutable_text()->set_text(
      "Warning: Falling back from WebSockets");
  call.add_content();
  const auto data = tool_call_data(call);
  EXPECT_EQ(data.kind, ToolKind::Edit);
  EXPECT_EQ(data.status, ToolStatus::Failed);
  ASSERT_EQ(data.locations.size(), 2u);
  EXPECT_EQ(data.locations[0].line, 3);
  EXPECT_FALSE(data.locations[1].line.has_value());
  ASSERT_EQ(data.contents.size(), 3u);
  EXPECT_EQ(std::get<ToolDiffContent>(data.contents[0]), (ToolDiffContent{"/r/a", "", "n\n"}));
  EXPECT_EQ(std::get<ToolTerminalContent>(data.contents[1]).terminal_id, "term");
  EXPECT_EQ(std::get<ToolTextContent>(data.contents[2]).text,
            "Warning: Falling back from WebSockets");

  pb::ToolCallUpdate update;
  update.set_tool_call_id("p1");
  *update.mutable_locations() = call.locations();
  const auto permission = permission_tool_call_data(update);
  EXPECT_EQ(permission.id, "p1");
  EXPECT_EQ(permission.title, "");
  EXPECT_EQ(permission.kind, ToolKind::Other);
  EXPECT_EQ(permission.status, ToolStatus::Unknown);
  EXPECT_EQ(permission.locations, data.locations);
}

} // namespace
} // namespace client::chat
