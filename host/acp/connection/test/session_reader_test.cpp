// How each kind of session/update folds into a live session: metadata, session events, prompt
// events and mirrored terminals.
#include <gtest/gtest.h>

#include <array>

#include "acp/connection/session_reader.h"
#include "acp/session/bounds.h"
#include "log/log.h"
#include "pty/terminal_manager.h"
#include "rt/runtime.h"

namespace acp::connection {
namespace {

using protocol::Json;

// Feeds one agent update at a time into a fresh session and checks what comes out of it. The
// update goes in as JSON, is parsed, dispatched to the session, and the outcome is gathered in one
// value: the session's info, the session events it published and the prompt events it pushed. The
// tests then compare those three views, since an update may change stored state, be published,
// both or neither. Sessions are not shared between updates; only the terminal manager, where a
// test passes one, outlives a single fold.
struct Folded {
  session::SessionInfo info;
  std::vector<session::SessionEvent> events;
  std::vector<session::PromptEvent> prompt_events;
};

// Runs the whole path from JSON to session on a new session, so no case sees what an earlier one
// left. Without `modes` the session has no mode state at all, which the table uses to tell a
// stored mode change from one that is only published.
Folded fold(const Json& update, std::optional<protocol::SessionModeState> modes,
            const std::shared_ptr<pty::TerminalManager>& terminals = nullptr) {
  auto s = Session::create({.session_id = "s",
                            .agent_id = "a",
                            .cwd = "/",
                            .modes = std::move(modes),
                            .terminals = terminals});
  // Comes before the subscription on purpose: setting a local title publishes a session event too,
  // and a receiver already listening would count it, so a case expecting 0 events would see 1.
  s.set_local_title("kept");
  auto rx = s.subscribe_session_events();
  auto parsed = protocol::parse<protocol::SessionUpdate>(update);
  EXPECT_TRUE(parsed) << update.dump();
  dispatch_session_message(s, *parsed);
  // Taken after the dispatch, so it shows the state the update left behind.
  Folded f{.info = s.info()};
  while (auto r = rx.try_recv())
    f.events.push_back(r->second);
  // No turn is ever begun here. Events pushed outside a turn are still readable, and a cursor from
  // 0 starts at the oldest one held.
  auto cursor = s.prompt_cursor(0);
  while (auto e = cursor.try_next())
    f.prompt_events.push_back(e->second);
  return f;
}

// Starts in "ask", so that an update to "code" shows up as a real change in the stored state.
protocol::SessionModeState two_modes() {
  return {.current_mode_id = "ask",
          .available_modes = {{.id = "ask", .name = "Ask"}, {.id = "code", .name = "Code"}}};
}

TEST(AcpSessionReader, UpdateKindTable) {
  struct Case {
    const char* name;
    Json update;
    bool with_modes;
    std::size_t session_events;
    std::size_t prompt_events;
    // Runs only once both counts have matched, so it may index the first event without checking
    // for an empty list.
    std::function<void(const Folded&)> check;
  };
  const Case cases[] = {
      {"user chunk becomes a prompt event",
       {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}},
       false,
       0,
       1,
       [](const Folded& f) {
         EXPECT_TRUE(std::holds_alternative<session::UserMessageChunk>(f.prompt_events[0]));
       }},
      {"plan",
       {{"sessionUpdate", "plan"}, {"entries", Json::array()}},
       false,
       0,
       1,
       [](const Folded& f) {
         EXPECT_TRUE(std::holds_alternative<session::Plan>(f.prompt_events[0]));
       }},
      {"null title keeps the stored one and is still published",
       {{"sessionUpdate", "session_info_update"}, {"title", nullptr}},
       false,
       1,
       0,
       [](const Folded& f) {
         EXPECT_EQ(f.info.title, "kept");
         // The published title is three-state: null, absent or text. Null and absent both leave
         // the stored title alone, yet null must still reach subscribers as null.
         EXPECT_TRUE(std::get<session::SessionInfoUpdate>(f.events[0]).title.is_null());
       }},
      {"absent title keeps the stored one",
       {{"sessionUpdate", "session_info_update"}, {"updatedAt", "2026-01-01T00:00:00Z"}},
       false,
       1,
       0,
       [](const Folded& f) { EXPECT_EQ(f.info.title, "kept"); }},
      {"text title replaces it",
       {{"sessionUpdate", "session_info_update"}, {"title", "New"}},
       false,
       1,
       0,
       [](const Folded& f) { EXPECT_EQ(f.info.title, "New"); }},
      {"mode change without modes changes nothing but is published",
       {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "code"}},
       false,
       1,
       0,
       [](const Folded& f) {
         // There is no mode state to update and none is made up from the bare id, while
         // subscribers still get the id.
         EXPECT_FALSE(f.info.modes);
         EXPECT_EQ(std::get<session::CurrentModeUpdate>(f.events[0]).current_mode_id, "code");
       }},
      {"mode change with modes",
       {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "code"}},
       true,
       1,
       0,
       [](const Folded& f) { EXPECT_EQ(f.info.modes->current_mode_id, "code"); }},
      {"commands replaced",
       {{"sessionUpdate", "available_commands_update"},
        {"availableCommands", {{{"name", "test"}, {"description", "run tests"}}}}},
       false,
       1,
       0,
       [](const Folded& f) {
         ASSERT_EQ(f.info.available_commands.size(), 1u);
         EXPECT_EQ(f.info.available_commands[0].name, "test");
       }},
      {"options replaced",
       {{"sessionUpdate", "config_option_update"},
        {"configOptions",
         {{{"id", "m"},
           {"name", "M"},
           {"type", "select"},
           {"currentValue", "x"},
           {"options", {{{"value", "x"}, {"name", "X"}}}}}}}},
       false,
       1,
       0,
       [](const Folded& f) { EXPECT_EQ(f.info.config_options.size(), 1u); }},
      {"usage has no effect",
       {{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}},
       false,
       0,
       0,
       [](const Folded&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fold(c.update, c.with_modes ? std::optional(two_modes()) : std::nullopt);
    // These two must stay ASSERTs: they leave the test before `check` reads element 0 of a list
    // that may be empty.
    ASSERT_EQ(f.events.size(), c.session_events);
    ASSERT_EQ(f.prompt_events.size(), c.prompt_events);
    c.check(f);
  }
}

// The title is nine ASCII letters and a check mark that takes three bytes in UTF-8: 10 characters
// but 12 bytes, so a byte count would log "12".
TEST(AcpSessionReader, TitleLogCountsCharactersNotBytes) {
  // Captures from debug up, because the line for an update without a title is logged at Debug and
  // an info capture would not hold it.
  auto capture = logging::capture_for_tests("debug");
  (void)fold({{"sessionUpdate", "session_info_update"}, {"title", "ABCDEFGHI\u2713"}},
             std::nullopt);
  (void)fold({{"sessionUpdate", "session_info_update"}, {"title", nullptr}}, std::nullopt);
  // The checks inside the loop run only for lines that match, so without these flags a log missing
  // both messages would pass.
  bool info = false, debug = false;
  for (const auto& e : capture->events()) {
    if (e.message == "received ACP session title update") {
      info = true;
      EXPECT_EQ(e.field("title_len"), "10");
      EXPECT_EQ(e.level, logging::Level::Info);
    }
    if (e.message == "received ACP session info update without title") {
      debug = true;
      EXPECT_EQ(e.level, logging::Level::Debug);
    }
  }
  EXPECT_TRUE(info);
  EXPECT_TRUE(debug);
}

// Each fold uses its own session, so what is checked between and after them lives in the shared
// terminal manager.
TEST(AcpSessionReader, ToolCallsRegisterAndFeedMirroredTerminals) {
  // Declared before the manager that takes its executor, so it is destroyed after the test's own
  // reference to that manager.
  rt::Runtime runtime(rt::Runtime::Options{.workers = 1});
  auto terminals = std::make_shared<pty::TerminalManager>(runtime.executor());
  (void)fold({{"sessionUpdate", "tool_call"},
              {"toolCallId", "t1"},
              {"title", "run"},
              {"content", {{{"type", "terminal"}, {"terminalId", "term-a"}}}}},
             std::nullopt, terminals);
  // Naming a terminal in a tool call's content is enough to make it known: the snapshot exists,
  // with empty output, before any data arrives.
  auto a = terminals->snapshot("term-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->output, "");

  // An update without content still feeds the mirror from its _meta.
  auto f =
      fold({{"sessionUpdate", "tool_call_update"},
            {"toolCallId", "t1"},
            {"_meta", {{"terminal_output_delta", {{"terminal_id", "term-b"}, {"data", "x\n"}}}}}},
           std::nullopt, terminals);
  auto b = terminals->snapshot("term-b");
  ASSERT_TRUE(b);
  // The mirror holds text as a terminal would receive it, with a line feed turned into carriage
  // return and line feed: "x\n" is stored as "x\r\n".
  EXPECT_EQ(b->output, "x\r\n");
  ASSERT_EQ(f.prompt_events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<session::ToolCallUpdate>(f.prompt_events[0]));
}

// An agent may send titles of any length and as often as it likes: the session keeps at most
// 512 bytes, cut on a character boundary, publishes that, and logs a bounded line.
TEST(AcpSessionReader, AgentTitlesAreCutAsATerminalsAre) {
  // Two bytes in UTF-8, which lets the cases place the 512-byte limit just after or in the middle
  // of a character.
  const std::string e_acute = "\u00e9";
  struct Case {
    std::string title;
    std::string kept;
  };
  // In the fourth case 510 + 2 bytes fill the limit exactly, so the accented letter stays and "b"
  // goes. In the last, 511 + 2 makes 513: cutting at 512 would split the letter, so it is dropped
  // whole and 511 bytes remain.
  const Case cases[] = {
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(512, 'a')},
      {std::string(1024 * 1024, 'a'), std::string(512, 'a')},
      {std::string(510, 'a') + e_acute + "b", std::string(510, 'a') + e_acute},
      {std::string(511, 'a') + e_acute, std::string(511, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.size());
    auto capture = logging::capture_for_tests("info");
    auto f = fold({{"sessionUpdate", "session_info_update"}, {"title", c.title}}, std::nullopt);
    EXPECT_EQ(f.info.title, c.kept);
    ASSERT_EQ(f.events.size(), 1u);
    const auto& published = std::get<session::SessionInfoUpdate>(f.events[0]);
    ASSERT_TRUE(published.title.has_value());
    EXPECT_EQ(published.title.value(), c.kept);
    // Holds for the 1 MiB title as well, so the log cannot be writing the title as it was
    // received.
    for (const auto& line : capture->lines())
      EXPECT_LT(line.size(), 1024u);
  }
}

TEST(AcpSessionReader, AgentListsAreBoundedInInfoAndEvents) {
  Json choices = Json::array();
  for (int i = 0; i < 5000; ++i)
    choices.push_back({{"value", "m" + std::to_string(i)}, {"name", "M"}});
  // Only option 0 carries the 5000 choices; the other 39 have none. One update thus exercises both
  // the limit on options and the limit on choices within an option.
  Json options = Json::array();
  for (int i = 0; i < 40; ++i)
    options.push_back({{"id", "o" + std::to_string(i)},
                       {"name", "O"},
                       {"type", "select"},
                       {"currentValue", "m0"},
                       {"options", i == 0 ? choices : Json::array()}});
  Json commands = Json::array();
  for (int i = 0; i < 5000; ++i)
    commands.push_back({{"name", "c" + std::to_string(i)}, {"description", "d"}});

  auto f =
      fold({{"sessionUpdate", "config_option_update"}, {"configOptions", options}}, std::nullopt);
  ASSERT_EQ(f.events.size(), 1u);
  // Refers into `f`, so it must not be used once `f` is assigned again for the commands below.
  const auto& published = std::get<session::ConfigOptionUpdate>(f.events[0]).config_options;
  using Options = std::vector<protocol::SessionConfigOption>;
  // The stored list and the published one are checked alike, through pointers to avoid copying
  // them. Bounding only one would let the other grow with what the agent sends.
  for (const Options* list : std::array<const Options*, 2>{&f.info.config_options, &published}) {
    ASSERT_EQ(list->size(), session::kMaxConfigOptions);
    const auto& select = std::get<protocol::SessionConfigSelect>((*list)[0].kind);
    // Element 0 must still be the option with the long choice list, so the cut has to keep the
    // front of the options.
    EXPECT_EQ(std::get<0>(select.options).size(), session::kMaxChoicesPerOption);
  }

  f = fold({{"sessionUpdate", "available_commands_update"}, {"availableCommands", commands}},
           std::nullopt);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.info.available_commands.size(), session::kMaxCommands);
  EXPECT_EQ(std::get<session::AvailableCommandsUpdate>(f.events[0]).available_commands.size(),
            session::kMaxCommands);
}

} // namespace
} // namespace acp::connection
