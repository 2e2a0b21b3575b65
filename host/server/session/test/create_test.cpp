// CreateSession: request checks, where the session works, the desired options and what a failed
// store leaves behind.
#include "engine_fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>

#include "acp/session/bounds.h"
#include "log/log.h"
#include "server/demo/demo.h"
#include "server/paths/paths.h"

namespace server::session::test {
namespace {

using Kind = server::ServerError::Kind;

// Sends CreateSession requests through the engine and checks the outcome in the places it can
// show: the reply, the stored row, the announcement to list subscribers and the requests the
// scripted agent recorded. A test lists its agent in the registry, registers a workspace where it
// needs one, and then calls engine(), which builds the server on first use from the fixture's
// options. Tests of refusals also look for what must be absent, such as a session/new request, a
// row or a session/close.
class CreateTest : public EngineTest {
public:
  // With both paths left empty the request asks for a chat. A project session needs both, since
  // either one alone is refused.
  pb::CreateSessionRequest request(const std::string& agent_id, const std::string& workspace = "",
                                   const std::string& worktree = "") {
    pb::CreateSessionRequest req;
    req.set_agent_id(agent_id);
    req.set_workspace_path(workspace);
    req.set_worktree_path(worktree);
    return req;
  }
  // Writes the project row straight to the store, with the last path component as its name. The
  // ASSERT returns from this helper only, so a test carries on after a failed registration and
  // fails again at its own checks.
  void register_workspace(const std::filesystem::path& path) {
    auto r = run(db_->run([p = path.string()](db::SyncDb& s) {
      return s.insert_project(p, std::filesystem::path(p).filename().string());
    }));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The command's output is discarded, so a failure is reported by the command text alone. A
  // non-zero result from std::system covers both a shell that could not start and a command that
  // failed.
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // A git repository with one commit and a second worktree beside it.
  void make_repository() {
    // The tests compare these paths as strings with what the engine stores, so symbolic links in
    // the temporary folder's path are resolved first. canonical needs an existing path, which is
    // why it is applied to dir_ and not to the repository that is created below.
    repo_ = std::filesystem::canonical(dir_) / "repo";
    worktree_ = std::filesystem::canonical(dir_) / "repo-feature";
    std::filesystem::create_directories(repo_);
    sh("git -C " + repo_.string() + " init -q");
    std::ofstream(repo_ / "README") << "hello\n";
    // The identity is given on the command line so that the commit also works on a machine where
    // git has no user configured.
    sh("git -C " + repo_.string() + " -c user.name=t -c user.email=t@t add README");
    sh("git -C " + repo_.string() + " -c user.name=t -c user.email=t@t commit -qm init");
    // Runs after the commit because the new branch starts from HEAD, which an empty repository
    // does not have. git creates the worktree folder itself.
    sh("git -C " + repo_.string() + " worktree add -q -b feature " + worktree_.string());
  }
  std::filesystem::path repo_;
  std::filesystem::path worktree_;
};

TEST_F(CreateTest, RefusesBadRequestsBeforeTouchingTheAgent) {
  add_fake(Json::object());
  make_repository();
  register_workspace(repo_);
  // Both extra paths exist on disk, so they pass the usable-path check and reach the later ones.
  // The plain file and the folder are refused as unregistered workspaces, and the folder is also
  // tried as a worktree of the registered repository.
  auto file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  struct Case {
    pb::CreateSessionRequest req;
    Kind code;
    std::string message;
  };
  // The rows also fix the order of the checks. "/x" is reported for the missing worktree and not
  // as an unusable path, so required fields come before the file system. A workspace of one space
  // is not taken as empty: the request still counts as a project session and fails for its missing
  // worktree. The "ghost" row is a valid chat request, so only the registry lookup can refuse it.
  const std::vector<Case> cases = {
      {request("", "/x", ""), Kind::InvalidArgument, "agent_id is required"},
      {request("fake", "/x", ""), Kind::InvalidArgument, "worktree_path is required"},
      {request("fake", " ", ""), Kind::InvalidArgument, "worktree_path is required"},
      {request("fake", "", "/x"), Kind::InvalidArgument, "worktree_path must be empty for a chat"},
      {request("fake", "/does/not/exist", repo_.string()), Kind::InvalidArgument,
       "workspace_path is not a usable path: /does/not/exist"},
      {request("fake", repo_.string(), "/does/not/exist"), Kind::InvalidArgument,
       "worktree_path is not a usable path: /does/not/exist"},
      {request("fake", file.string(), file.string()), Kind::InvalidArgument,
       "workspace_path is not a registered workspace: " + file.string()},
      {request("fake", outside.string(), outside.string()), Kind::InvalidArgument,
       "workspace_path is not a registered workspace: " + outside.string()},
      {request("fake", repo_.string(), outside.string()), Kind::InvalidArgument,
       "worktree_path does not belong to workspace_path: " + outside.string()},
      {request("ghost"), Kind::NotFound, "agent `ghost` not found in registry"},
  };
  for (const auto& c : cases) {
    auto created = call(engine().create_session(c.req));
    ASSERT_FALSE(created) << c.message;
    EXPECT_EQ(created.error().kind(), c.code) << c.message;
    EXPECT_EQ(created.error().to_string(), c.message);
  }
  // Checked once after the loop, which covers the whole table: a single request or row from any
  // case would show here.
  EXPECT_TRUE(received("session/new").empty());
  auto rows = run(db_->run([](db::SyncDb& s) { return s.list_sessions(std::nullopt); }));
  EXPECT_TRUE(rows->empty());
}

// Every client's list carries each session's id and the store keeps it for good: an agent that
// answers with an id longer than any real one is refused with a reason, and nothing is stored.
TEST_F(CreateTest, AnOverLongSessionIdFromTheAgentIsRefused) {
  // The limit is read from the default bounds, so the oversized id and the expected message both
  // follow if the limit is changed.
  const std::size_t max_id = acp::session::FieldBounds{}.session_id;
  add_fake({{"session/new", {{"result", {{"sessionId", std::string(64 * max_id, 'x')}}}}}});
  auto created = call(engine().create_session(request("fake")));
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find(
                "the agent answered with a session id of " + std::to_string(64 * max_id) +
                " bytes; the longest accepted is " + std::to_string(max_id) + " bytes"),
            std::string::npos)
      << created.error().to_string();
  auto rows = run(db_->run([](db::SyncDb& s) { return s.list_sessions(std::nullopt); }));
  EXPECT_TRUE(rows->empty());
  // The listing is asked as well as the store, because it also reports on live sessions and could
  // show one that has no row.
  auto listed = call(engine().list_sessions({}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->sessions_size(), 0);
}

TEST_F(CreateTest, AChatWorksInTheChatsFolderAndIsAnnounced) {
  add_agent("demo", demo());
  // Subscribed before the creation, since the stream carries only events published after the
  // subscription. The log capture below has to start early for the same reason.
  auto stream = call(engine().subscribe_session_list({}));
  auto capture = logging::capture_for_tests("info");
  auto created = call(engine().create_session(request("demo")));
  ASSERT_TRUE(created) << created.error().to_string();
  const auto& s = created->session();
  auto chats = server::chats_dir();
  ASSERT_TRUE(chats);
  EXPECT_EQ(s.cwd(), chats->string());
  EXPECT_EQ(s.workspace_path(), "");
  EXPECT_EQ(s.kind(), pb::SESSION_KIND_ACP);
  // A new session has one timestamp for both fields, in the reply and in the row, so it sorts by
  // its creation time until something updates it.
  EXPECT_EQ(s.created_at().seconds(), s.updated_at().seconds());
  EXPECT_FALSE(s.has_terminal_exit());
  auto row = stored(s.id());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->workspace_path, "");
  EXPECT_EQ(row->cwd, chats->string());
  EXPECT_EQ(row->created_at, row->updated_at);
  auto event = run(stream->recv());
  // The outer value is empty when the stream has ended, and the inner one is false when the stream
  // carried a status. Both must hold before the event is read.
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->session_created().id(), s.id());
  EXPECT_TRUE(capture->contains("started session metadata persistence watcher"));
  EXPECT_TRUE(capture->contains("session created"));
  // A second chat shares the folder.
  auto second = call(engine().create_session(request("demo")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session().cwd(), s.cwd());
}

TEST_F(CreateTest, AProjectSessionWorksInTheWorktreeAndStoresTheRegisteredPath) {
  add_fake(Json::object());
  make_repository();
  register_workspace(repo_);
  struct Case {
    std::string workspace;
    std::string worktree;
    std::string cwd;
  };
  // The workspace is spelled in two ways that differ from the registered string: with a trailing
  // slash, and as "repo/../repo". Both must resolve to the registered path, and that path is
  // stored in place of the client's spelling. The second case also shows that the main checkout
  // counts as a worktree of itself.
  for (const auto& c :
       std::vector<Case>{{repo_.string() + "/", worktree_.string(), worktree_.string()},
                         {repo_.string() + "/../repo", repo_.string(), repo_.string()}}) {
    auto created = call(engine().create_session(request("fake", c.workspace, c.worktree)));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->session().workspace_path(), repo_.string());
    EXPECT_EQ(created->session().cwd(), c.cwd);
    auto row = stored(created->session().id());
    EXPECT_EQ(row->workspace_path, repo_.string());
  }
  auto news = received("session/new");
  // The recorded requests add up over both rounds of the loop, so the first entry belongs to the
  // case with the separate worktree.
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0]["cwd"], worktree_.string());
}

TEST_F(CreateTest, DesiredOptionsAreAppliedInIdOrderAgainstTheFirstSchema) {
  // Current values are "fast" for model, "low" for effort and false for flag. Against the desired
  // values below, only model differs among the select options, so one change request is expected.
  Json options = Json::array(
      {select_option("model", "fast", {"fast", "slow"}),
       select_option("effort", "low", {"low", "high"}),
       {{"id", "flag"}, {"name", "flag"}, {"type", "boolean"}, {"currentValue", false}}});
  add_fake({{"session/new", {{"result", {{"sessionId", "n1"}, {"configOptions", options}}}}}});
  auto req = request("fake");
  (*req.mutable_desired_config_options())["model"] = "slow";  // set
  (*req.mutable_desired_config_options())["effort"] = "low";  // already so
  (*req.mutable_desired_config_options())["flag"] = "true";   // boolean: skipped
  (*req.mutable_desired_config_options())["ghost"] = "x";     // not offered: skipped
  (*req.mutable_desired_config_options())["model2"] = "slow"; // not offered: skipped
  auto capture = logging::capture_for_tests("info");
  auto created = call(engine().create_session(req));
  ASSERT_TRUE(created) << created.error().to_string();
  // Effort already has the wanted value, so no request is spent on it.
  auto sets = received("session/set_config_option");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["configId"], "model");
  EXPECT_EQ(sets[0]["value"], "slow");
  auto defaults = run(db_->run([](db::SyncDb& s) { return s.get_agent_user_defaults("fake"); }));
  ASSERT_TRUE(defaults);
  // Copied into an ordered map so that the comparison does not depend on the order of the stored
  // defaults. Effort is among them although nothing was sent for it: a wanted value that already
  // holds is still remembered.
  std::map<std::string, std::string> got(defaults->begin(), defaults->end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"effort", "low"}, {"model", "slow"}}));
  std::vector<std::string> skipped;
  for (const auto& e : capture->events())
    if (e.message == "skipping desired config option not in live schema")
      skipped.push_back(e.field("config_id"));
  // A protobuf map has no fixed iteration order, so this exact sequence depends on the ids being
  // sorted first. The inner quotes belong to the expected text because the log keeps string fields
  // in quoted form.
  EXPECT_EQ(skipped, (std::vector<std::string>{"\"flag\"", "\"ghost\"", "\"model2\""}));
  // The reply and the row carry the options after the change.
  std::string model;
  for (const auto& o : created->session().config_options())
    if (o.id() == "model")
      model = o.current_value();
  EXPECT_EQ(model, "slow");
  // The row uses the store's own key, current_value, while the agent's JSON says currentValue. A
  // search for the agent's spelling would find nothing.
  EXPECT_NE(stored("n1")->config_options_json.find("\"current_value\":\"slow\""),
            std::string::npos);
}

TEST_F(CreateTest, AnOptionTheAgentRefusesKeepsItsValueAndStoresNoDefault) {
  Json options = Json::array({select_option("model", "fast", {"fast", "slow"})});
  // Session creation itself succeeds and only the later option change is answered with an error,
  // so the two outcomes can be told apart.
  add_fake({{"session/new", {{"result", {{"sessionId", "n1"}, {"configOptions", options}}}}},
            {"session/set_config_option", {{"error", {{"code", -32603}, {"message", "no"}}}}}});
  auto req = request("fake");
  (*req.mutable_desired_config_options())["model"] = "slow";
  auto capture = logging::capture_for_tests("warn");
  auto created = call(engine().create_session(req));
  // The refused option costs a warning and not the session. No default is kept for it, so a value
  // the agent rejected is not remembered for later sessions.
  ASSERT_TRUE(created);
  EXPECT_TRUE(capture->contains("failed to apply desired config option"));
  auto defaults = run(db_->run([](db::SyncDb& s) { return s.get_agent_user_defaults("fake"); }));
  EXPECT_TRUE(defaults->empty());
}

// When the row cannot be stored (here: the agent hands out an id that is already stored), the
// agent-side session is closed before the error is answered.
TEST_F(CreateTest, AFailedStoreClosesTheAgentSession) {
  // The agent announces the close capability so that the engine has a way to close the session on
  // it.
  add_fake({{"initialize", initialize_with({{"sessionCapabilities", {{"close", Json::object()}}}})},
            {"session/new", {{"result", {{"sessionId", "dup"}}}}}});
  // The row exists but no live session holds the id. The creation therefore gets past the check
  // for ids in use and fails only at the insert.
  store_session("dup", "other");
  auto stream = call(engine().subscribe_session_list({}));
  auto created = call(engine().create_session(request("fake")));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), Kind::Internal);
  // rfind with position 0 tests for a prefix. The database's own wording after it is left open.
  EXPECT_EQ(created.error().to_string().rfind("failed to persist session: database error: ", 0), 0u)
      << created.error().to_string();
  auto closes = received("session/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["sessionId"], "dup");
  EXPECT_FALSE(run(manager_->get_session("dup")));
  // The row that was there first keeps its agent, so the failed insert and the cleanup after it
  // have not overwritten or removed it.
  EXPECT_EQ(stored("dup")->agent_id, "other");
  // try_recv returns at once, whereas recv on an open stream without events would wait.
  EXPECT_FALSE(stream->try_recv());
}

// An agent that answers session/new with the id of a live session, another agent's or its own,
// is refused before the id is indexed: the session keeps its agent, is not closed, and its next
// prompt reaches that agent.
TEST_F(CreateTest, AnIdAlreadyInUseIsRefusedAndItsSessionLeftAlone) {
  const Json answer = {{"result", {{"sessionId", "victim"}}}};
  const Json close = initialize_with({{"sessionCapabilities", {{"close", Json::object()}}}});
  // Both agents give the same answer, so whichever creates first owns the id and every later
  // creation collides with it.
  add_fake({{"initialize", close}, {"session/new", answer}}, "fake");
  add_fake({{"initialize", close}, {"session/new", answer}}, "evil");
  auto first = call(engine().create_session(request("fake")));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->session().id(), "victim");

  // The owner's own second attempt must be refused like the stranger's, because accepting it would
  // put two sessions behind one id.
  for (const std::string creator : {"evil", "fake"}) {
    SCOPED_TRACE(creator);
    auto refused = call(engine().create_session(request(creator)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Internal);
    EXPECT_NE(refused.error().to_string().find("already in use"), std::string::npos)
        << refused.error().to_string();
    auto live = run(manager_->get_session("victim"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->agent_id(), "fake");
  }
  // Here the cleanup must differ from that of a failed store: a close for this id would end the
  // session that is still in use.
  EXPECT_TRUE(received("session/close", "fake").empty());
  EXPECT_EQ(stored("victim")->agent_id, "fake");

  // The agent id checked above is only a label. Sending a prompt shows which connection the
  // session really uses.
  auto prompt = acp::protocol::ContentBlock{acp::protocol::TextContent{.text = "still mine"}};
  auto sent = call(manager_->send_prompt("victim", {prompt}, "u1", "a1"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(
      run(acp::test::eventually([&] { return !received("session/prompt", "fake").empty(); })));
  // Read after the first agent has its prompt, so an empty list here means the prompt went to one
  // agent only.
  EXPECT_TRUE(received("session/prompt", "evil").empty());
}

TEST_F(CreateTest, AFailedWorkspaceListingIsRefusedWithItsText) {
  add_fake(Json::object());
  sqlite3* handle = nullptr;
  // A second connection to the fixture's database file removes the table behind the store's back,
  // which makes the workspace lookup fail with a real database error.
  ASSERT_EQ(sqlite3_open((dir_ / "varo.db").c_str(), &handle), SQLITE_OK);
  // EXPECT and not ASSERT, so that the handle below is closed even when the statement fails.
  EXPECT_EQ(sqlite3_exec(handle, "DROP TABLE projects", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  // dir_ exists, so the request passes the path check and gets as far as listing the workspaces.
  auto created = call(engine().create_session(request("fake", dir_.string(), dir_.string())));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), Kind::InvalidArgument);
  EXPECT_TRUE(
      created.error().to_string().starts_with("failed to list workspaces: database error: "))
      << created.error().to_string();
  EXPECT_TRUE(received("session/new").empty());
}

// In demo mode the prepared demo folder is the one workspace, whatever the projects table holds.
TEST_F(CreateTest, InDemoModeTheDemoFolderIsTheWorkspace) {
  add_fake(Json::object());
  make_repository();
  register_workspace(repo_);
  ::setenv("VARO_DEMO", "1", 1);
  // The environment belongs to the whole process. The destructor clears the variable also when an
  // ASSERT leaves the test early, so later tests do not run in demo mode.
  struct Unset {
    ~Unset() { ::unsetenv("VARO_DEMO"); }
  } unset;
  auto folder = demo::prepare_workspace();
  ASSERT_TRUE(folder) << folder.error().message();
  auto created = call(engine().create_session(request("fake", folder->string(), folder->string())));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->session().workspace_path(), folder->string());
  EXPECT_EQ(created->session().cwd(), folder->string());
  // The repository is registered in the projects table, and the same request would be accepted
  // outside demo mode.
  auto refused = call(engine().create_session(request("fake", repo_.string(), repo_.string())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "workspace_path is not a registered workspace: " + repo_.string());
}

} // namespace
} // namespace server::session::test
