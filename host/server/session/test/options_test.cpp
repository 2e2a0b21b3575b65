// Modes, configuration options, new-session defaults and authentication methods.
#include "engine_fixture.h"

#include "log/log.h"

namespace server::session::test {
namespace {

using Kind = server::ServerError::Kind;

// This is the agent's wire form, with camelCase keys. It offers ask and code but no plan, so the
// plan case in SetModeRefusalsAndSuccess is refused.
const Json kModes = {{"currentModeId", "ask"},
                     {"availableModes", Json::array({{{"id", "ask"}, {"name", "Ask"}},
                                                     {{"id", "code"}, {"name", "Code"}}})}};

class OptionsTest : public EngineTest {
public:
  // A live fake-agent session "n1" with modes and one select option.
  void live_session() {
    // The session id comes from the scripted reply, which is why the tests can name n1 literally.
    // The model option offers fast and slow, so a request for turbo is refused further down.
    add_fake({{"session/new",
               {{"result",
                 {{"sessionId", "n1"},
                  {"modes", kModes},
                  {"configOptions",
                   Json::array({select_option("model", "fast", {"fast", "slow"})})}}}}}});
    pb::CreateSessionRequest req;
    req.set_agent_id("fake");
    // A fatal assertion in a helper returns from the helper alone, so a test that calls
    // live_session still runs its own assertions after a failure here.
    ASSERT_TRUE(call(engine().create_session(req)));
  }
  pb::SetModeRequest mode(const std::string& id, const std::string& mode_id) {
    pb::SetModeRequest r;
    r.set_session_id(id);
    r.set_mode_id(mode_id);
    return r;
  }
  pb::SetConfigOptionRequest option(const std::string& id, const std::string& config_id,
                                    const std::string& value) {
    pb::SetConfigOptionRequest r;
    r.set_session_id(id);
    r.set_config_id(config_id);
    r.set_value(value);
    return r;
  }
  // Reads the saved defaults straight from the store instead of through the engine, so a test sees
  // what was really written. The copy into a std::map gives an order by key, which lets the result
  // be compared with a braced list.
  std::map<std::string, std::string> user_defaults(const std::string& agent_id) {
    auto rows =
        run(db_->run([agent_id](db::SyncDb& s) { return s.get_agent_user_defaults(agent_id); }));
    return {rows->begin(), rows->end()};
  }
};

// The refusals run first and the success last, because the count of session/set_mode messages is
// checked between them: none after four refusals, exactly one after the accepted change.
TEST_F(OptionsTest, SetModeRefusalsAndSuccess) {
  live_session();
  // This session has a row in the store but no live connection. Setting a mode needs a live
  // session, so its case fails with "session not found" although the id is known.
  store_session("stored-only");
  struct Case {
    pb::SetModeRequest req;
    Kind code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {mode("", "code"), Kind::InvalidArgument, "session_id is required"},
      {mode("n1", ""), Kind::InvalidArgument, "mode_id is required"},
      {mode("stored-only", "code"), Kind::FailedPrecondition,
       "failed to set mode: session not found: stored-only"},
      {mode("n1", "plan"), Kind::FailedPrecondition,
       "failed to set mode: agent does not support capability: session/set_mode"},
  };
  for (const auto& c : cases) {
    auto r = call(engine().set_mode(c.req));
    // Must be fatal, since the lines after it read error(), which a successful result does not
    // have.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.code);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The plan case proves that the mode is checked against the offered list before anything is
  // sent: the agent would otherwise have received that request.
  EXPECT_TRUE(received("session/set_mode").empty());
  auto set = call(engine().set_mode(mode("n1", "code")));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->modes().current_mode_id(), "code");
  EXPECT_EQ(received("session/set_mode").size(), 1u);
}

TEST_F(OptionsTest, SetConfigOptionRemembersTheChoiceAsTheUserDefault) {
  live_session();
  struct Case {
    pb::SetConfigOptionRequest req;
    Kind code;
    std::string message;
  };
  // An unknown option id and an unknown value give the same message. The failures after the id
  // check are of kind Internal here, while the matching set_mode failures are FailedPrecondition.
  const std::vector<Case> cases = {
      {option("", "model", "slow"), Kind::InvalidArgument, "session_id is required"},
      {option("n1", "ghost", "slow"), Kind::Internal,
       "failed to set config option: agent does not support capability: "
       "session/set_config_option"},
      {option("n1", "model", "turbo"), Kind::Internal,
       "failed to set config option: agent does not support capability: "
       "session/set_config_option"},
      {option("nobody", "model", "slow"), Kind::Internal,
       "failed to set config option: session not found: nobody"},
  };
  for (const auto& c : cases) {
    auto r = call(engine().set_config_option(c.req));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.code);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Has to be checked before the first accepted change. A model=turbo left behind by a refused
  // call would be overwritten by slow below and go unnoticed.
  EXPECT_TRUE(user_defaults("fake").empty());

  auto set = call(engine().set_config_option(option("n1", "model", "slow")));
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_EQ(set->config_options_size(), 1);
  EXPECT_EQ(set->config_options(0).current_value(), "slow");
  EXPECT_EQ(user_defaults("fake"), (std::map<std::string, std::string>{{"model", "slow"}}));
  // A later choice for the same option replaces the earlier one: the defaults go from model=slow
  // to model=fast and keep a single entry.
  ASSERT_TRUE(call(engine().set_config_option(option("n1", "model", "fast"))));
  EXPECT_EQ(user_defaults("fake"), (std::map<std::string, std::string>{{"model", "fast"}}));
}

TEST_F(OptionsTest, NewSessionDefaultsComeFromTheCachesAndTheUserDefaults) {
  // Nothing is cached yet, and that is no error: the reply succeeds with no options, commands,
  // modes or update time.
  auto empty = call(engine().get_new_session_defaults([] {
    pb::GetNewSessionDefaultsRequest r;
    r.set_agent_id("fake");
    r.set_workspace_path("/ws");
    return r;
  }()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config_options_size(), 0);
  EXPECT_FALSE(empty->has_modes());
  EXPECT_FALSE(empty->has_options_updated_at());
  EXPECT_EQ(empty->available_commands_size(), 0);

  auto refused = call(engine().get_new_session_defaults({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "agent_id is required");

  // The cached form uses snake_case keys, unlike the wire form in kModes. The three options cover
  // the three outcomes for a user default: a value among the choices, a value outside them, and an
  // option with no choices.
  const std::string options =
      R"([{"id":"model","name":"model","current_value":"fast","options":[{"value":"fast","name":"fast"},{"value":"slow","name":"slow"}]},)"
      R"({"id":"effort","name":"effort","current_value":"low","options":[{"value":"low","name":"low"}]},)"
      R"({"id":"flag","name":"flag","current_value":"","options":[]}])";
  ASSERT_TRUE(run(db_->run([&](db::SyncDb& s) {
    return s.upsert_agent_option_cache(
        "fake", options, std::string("1.0"),
        std::string(R"({"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask"}]})"));
  })));
  // The default for "gone" names an option that the cache lacks. It must not add an entry, which
  // the size check of 3 below confirms. The first write that fails ends the job with its error.
  ASSERT_TRUE(run(db_->run([](db::SyncDb& s) -> db::DbResult<void> {
    for (auto [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"model", "slow"}, {"effort", "high"}, {"flag", "true"}, {"gone", "x"}}) {
      auto r = s.set_agent_user_default("fake", id, value);
      if (!r)
        return r;
    }
    return s.upsert_workspace_command_cache("fake", "/ws",
                                            R"([{"name":"plan","description":"Plan it"}])");
  })));

  struct Case {
    std::string workspace;
    std::size_t commands;
  };
  // Commands are cached per agent and workspace, so just /ws gets the one stored command. The
  // options and modes belong to the agent alone and come back in all three cases, even with an
  // empty workspace path.
  for (const auto& c : std::vector<Case>{{"/ws", 1}, {"", 0}, {"/elsewhere", 0}}) {
    pb::GetNewSessionDefaultsRequest req;
    req.set_agent_id("fake");
    req.set_workspace_path(c.workspace);
    auto got = call(engine().get_new_session_defaults(req));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->config_options_size(), 3);
    EXPECT_EQ(got->config_options(0).current_value(), "slow"); // a choice: applied
    EXPECT_EQ(got->config_options(1).current_value(), "low");  // not a choice: ignored
    EXPECT_EQ(got->config_options(2).current_value(), "");     // no choices: never
    EXPECT_EQ(got->modes().current_mode_id(), "ask");
    EXPECT_TRUE(got->has_options_updated_at());
    // The cache time is kept in whole seconds, so the timestamp has no fractional part.
    EXPECT_EQ(got->options_updated_at().nanos(), 0);
    EXPECT_EQ(got->available_commands_size(), static_cast<int>(c.commands)) << c.workspace;
  }
}

TEST_F(OptionsTest, AnUnreadableCacheTimeGivesNoTimestamp) {
  ASSERT_TRUE(run(db_->run([](db::SyncDb& s) -> db::DbResult<void> {
    // The row is first written normally, so that it exists with a valid time for the raw UPDATE
    // below to replace.
    auto r = s.upsert_agent_option_cache("fake", "[]", std::nullopt, std::nullopt);
    if (!r)
      return r;
    // Goes under the store's own methods to a pooled connection, because the test needs text in
    // updated_at that is not a time.
    auto lease = s.pool().acquire();
    (void)(*lease)->exec("UPDATE agent_option_cache SET updated_at = 'soon'");
    return {};
  })));
  pb::GetNewSessionDefaultsRequest req;
  req.set_agent_id("fake");
  auto got = call(engine().get_new_session_defaults(req));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_options_updated_at());
}

TEST_F(OptionsTest, AuthMethodsAreTheAgentsOwnInItsOrder) {
  add_fake(
      {{"initialize",
        initialize_with(
            Json::object(),
            Json::array({{{"id", "login"}, {"name", "Log in"}},
                         {{"id", "key"}, {"name", "API key"}, {"description", "Paste a key"}}}))}});
  // This agent has no script and so advertises no methods. Its listing is an empty success, not an
  // error.
  add_fake(Json::object(), "plain");
  pb::ListAuthMethodsRequest req;
  req.set_agent_id("fake");
  auto listed = call(engine().list_auth_methods(req));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->auth_methods_size(), 2);
  EXPECT_EQ(listed->auth_methods(0).id(), "login");
  // The scripted methods carry no kind, so this value is filled in on the server's side.
  EXPECT_EQ(listed->auth_methods(0).kind(), "agent");
  EXPECT_EQ(listed->auth_methods(1).description(), "Paste a key");
  req.set_agent_id("plain");
  EXPECT_EQ(call(engine().list_auth_methods(req))->auth_methods_size(), 0);

  struct Case {
    std::string agent_id;
    Kind code;
    std::string message;
  };
  for (const auto& c :
       std::vector<Case>{{"", Kind::InvalidArgument, "agent_id is required"},
                         {"ghost", Kind::NotFound, "agent `ghost` not found in registry"}}) {
    req.set_agent_id(c.agent_id);
    auto r = call(engine().list_auth_methods(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.code);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(SelectValue, OnlyTheFirstOptionWithTheIdCounts) {
  acp::protocol::SessionConfigOption boolean{.id = "x",
                                             .kind = acp::protocol::SessionConfigBoolean{true}};
  acp::protocol::SessionConfigOption select{
      .id = "x",
      .kind = acp::protocol::SessionConfigSelect{
          .current_value = "a",
          .options = std::vector<acp::protocol::SessionConfigSelectOption>{{.value = "a"}}}};
  // The search stops at the first option whose id matches. With the boolean first, x has no select
  // value even though a select with the same id follows; with the select first, the answer is "a".
  EXPECT_EQ(find_select_config_current_value({boolean, select}, "x"), std::nullopt);
  EXPECT_EQ(find_select_config_current_value({select, boolean}, "x"), "a");
  EXPECT_EQ(find_select_config_current_value({select}, "y"), std::nullopt);
}

} // namespace
} // namespace server::session::test
