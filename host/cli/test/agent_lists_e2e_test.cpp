// The served binary with an agent that offers a model list of hundreds of thousands of entries
// (tens of megabytes, under the agent line limit), and with rows such lists left in the store of
// an older server: every client must still list the sessions, in a reply it takes, without the
// server spending minutes of CPU on reading them, and SIGTERM must still stop the server while it
// lists. A stored reply with a plan of hundreds of thousands of entries must open likewise.
#include "served.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varo/session/v1/session.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace sv = varo::session::v1;
using cli::test::context;
using cli::test::Served;
using cli::test::ServeOptions;

constexpr const char* kAgent = "lists-agent";
// What every client takes in one reply.
constexpr std::size_t kClientReceiveLimit = std::size_t{64} << 20;
// What a session keeps of an agent's options, as documented.
constexpr std::size_t kMaxConfigOptions = 32;
constexpr std::size_t kMaxChoicesPerOption = 1024;
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
// The sanitized debug build does the same work several times slower.
constexpr int kSlowdown = 8;
#else
constexpr int kSlowdown = 1;
#endif
// Server CPU one call may take. Reading tens of megabytes of stored lists in one pass takes a
// second or two; reading them quadratically took minutes.
constexpr double kCpuPerCallSeconds = 20.0 * kSlowdown;
// How long a call may take: a safety net, not a speed check.
constexpr std::chrono::seconds kPatience{60 * kSlowdown};

// Server CPU time so far, user and system, of every thread.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold spaces) start behind its closing parenthesis;
  // utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i)
    fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One select option whose choices are about 100 bytes each, as the agent sends it (`stored`
// false) or as a store keeps it (`stored` true).
std::string model_option(std::size_t choices, bool stored) {
  std::string out = stored ? R"({"id":"model","name":"Model","current_value":"model-0","options":[)"
                           : R"({"id":"model","name":"Model","type":"select","category":"model",)"
                             R"("currentValue":"model-0","options":[)";
  out.reserve(choices * 110);
  for (std::size_t i = 0; i < choices; ++i) {
    const std::string n = std::to_string(i);
    out += (i ? "," : "");
    out += R"({"value":"model-)" + n + R"(","name":"Model )" + n +
           R"(","description":"A model the test agent offers, one of very many, number )" + n +
           R"(."})";
  }
  return out + "]}";
}

// The agent: the fake agent of the protocol tests, installed as the registry's only agent so that
// the server starts it without a network, answering with `script` (a JSON object's text).
void install_agent(const fs::path& data, const fs::path& root, const std::string& script) {
  const fs::path script_path = root / "agent.json";
  std::ofstream(script_path) << script;
  const fs::path dir = data / "agents" / kAgent;
  fs::create_directories(dir);
  fs::create_symlink(ACP_FAKE_AGENT_PATH, dir / "agent");
  const std::string archive = "https://127.0.0.1:9/agent.tar.gz";
  std::ofstream(dir / ".installed_url") << archive;
  nlohmann::json registry = {
      {"version", "1"},
      {"agents",
       {{{"id", kAgent},
         {"name", "Lists agent"},
         {"version", "1.0.0"},
         {"description", "an agent with very long lists"},
         {"distribution",
          {{"binary",
            {{"linux-x86_64",
              {{"archive", archive}, {"cmd", "agent"}, {"args", {script_path.string()}}}}}}}}}}}};
  fs::create_directories(data / "registry");
  std::ofstream(data / "registry" / "registry.json") << registry.dump();
}

// Outside demo mode, with the registry's background refresh (and anything else) kept from leaving
// the machine by a dead loopback proxy.
ServeOptions with_agent() {
  return ServeOptions{.env = {{"VARO_DEMO", "0"},
                              {"https_proxy", "http://127.0.0.1:9"},
                              {"HTTPS_PROXY", "http://127.0.0.1:9"},
                              {"http_proxy", "http://127.0.0.1:9"},
                              {"no_proxy", ""}}};
}

grpc::ChannelArguments client_limits() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kClientReceiveLimit));
  return args;
}

// A call of the served binary and the server CPU it took.
template <class Call> double cpu_of(const Served& server, Call call) {
  const double before = cpu_seconds(server.pid());
  call();
  return cpu_seconds(server.pid()) - before;
}

// Opens a session without waiting for its agent; the server CPU it took.
double open_session(const Served& server, sv::SessionService::Stub& sessions,
                    const std::string& token, const std::string& id,
                    sv::OpenSessionResponse& opened) {
  sv::OpenSessionRequest request;
  request.set_session_id(id);
  return cpu_of(server, [&] {
    const auto status = sessions.OpenSession(context(token, kPatience).get(), request, &opened);
    ASSERT_TRUE(status.ok()) << status.error_message();
  });
}

// Puts `options` into every session row, as an older server would have stored them.
void store_options(const fs::path& db_path, const std::string& options) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "UPDATE sessions SET config_options_json = ?", -1, &update, nullptr),
      SQLITE_OK);
  sqlite3_bind_text(update, 1, options.data(), static_cast<int>(options.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// Every listed or opened session's option lists stay within the session bounds.
void expect_bounded(const sv::Session& session) {
  EXPECT_LE(static_cast<std::size_t>(session.config_options_size()), kMaxConfigOptions);
  for (const auto& option : session.config_options())
    EXPECT_LE(static_cast<std::size_t>(option.options_size()), kMaxChoicesPerOption)
        << session.id();
}

struct ListCase {
  const char* name;
  std::size_t choices;
};

class HugeModelList : public ::testing::TestWithParam<ListCase> {};

TEST_P(HugeModelList, ListsWithinWhatAClientTakesLiveAndAfterARestart) {
  const std::size_t choices = GetParam().choices;
  test_support::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  install_agent(data, tmp.path(),
                R"({"session/new":{"result":{"configOptions":[)" + model_option(choices, false) +
                    "]}}}");
  std::vector<std::string> ids;
  std::string token;
  std::size_t live_bytes = 0;
  {
    Served server(tmp.path(), with_agent());
    ASSERT_FALSE(server.ready().is_null());
    token = server.pair();
    auto sessions = sv::SessionService::NewStub(server.channel(client_limits()));
    for (int i = 0; i < 3; ++i) {
      sv::CreateSessionRequest request;
      request.set_agent_id(kAgent);
      sv::CreateSessionResponse created;
      const auto status =
          sessions->CreateSession(context(token, kPatience).get(), request, &created);
      ASSERT_TRUE(status.ok()) << status.error_message();
      expect_bounded(created.session());
      ASSERT_EQ(created.session().config_options_size(), 1);
      EXPECT_EQ(created.session().config_options(0).options(0).value(), "model-0");
      ids.push_back(created.session().id());
    }
    sv::ListSessionsResponse listed;
    const double cpu = cpu_of(server, [&] {
      const auto status = sessions->ListSessions(context(token, kPatience).get(), {}, &listed);
      ASSERT_TRUE(status.ok()) << status.error_message();
    });
    live_bytes = listed.ByteSizeLong();
    EXPECT_LT(live_bytes, kClientReceiveLimit);
    EXPECT_EQ(listed.sessions_size(), 3);
    for (const auto& session : listed.sessions())
      expect_bounded(session);
    EXPECT_LT(cpu, kCpuPerCallSeconds);
  }

  // What an older server stored: the whole list, in every session's row.
  store_options(data / "varo.db", "[" + model_option(choices, true) + "]");

  Served server(tmp.path(), with_agent());
  ASSERT_FALSE(server.ready().is_null());
  auto sessions = sv::SessionService::NewStub(server.channel(client_limits()));
  sv::ListSessionsResponse listed;
  const double list_cpu = cpu_of(server, [&] {
    const auto status = sessions->ListSessions(context(token, kPatience).get(), {}, &listed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  });
  EXPECT_LT(listed.ByteSizeLong(), kClientReceiveLimit);
  EXPECT_EQ(listed.sessions_size(), 3);
  for (const auto& session : listed.sessions())
    expect_bounded(session);
  EXPECT_LT(list_cpu, kCpuPerCallSeconds);
  std::printf(
      "%zu choices: listing %zu bytes live, %zu after the restart in %.2f s of server CPU\n",
      choices, live_bytes, static_cast<std::size_t>(listed.ByteSizeLong()), list_cpu);

  // Opening reads a row's options whole, bounded as they are read.
  for (const auto& id : ids) {
    sv::OpenSessionResponse opened;
    const double cpu = open_session(server, *sessions, token, id, opened);
    ASSERT_EQ(opened.session().config_options_size(), 1) << id;
    expect_bounded(opened.session());
    EXPECT_EQ(opened.session().config_options(0).options_size(),
              std::min(choices, kMaxChoicesPerOption));
    EXPECT_LT(cpu, kCpuPerCallSeconds) << id;
  }

  // SIGTERM stops the server while it lists.
  auto listing = context(token, kPatience);
  sv::ListSessionsResponse ignored;
  std::promise<void> sent;
  auto call = std::async(std::launch::async, [&] {
    sent.set_value();
    (void)sessions->ListSessions(listing.get(), {}, &ignored);
  });
  sent.get_future().wait();
  std::this_thread::sleep_for(50ms);
  const pid_t pid = server.pid();
  auto stopped = std::async(std::launch::async, [&] { server.stop(SIGTERM); });
  // The stop waits for the listing under way, which the sanitized build makes several times slower.
  constexpr auto kStopLimit = std::chrono::seconds(15 * kSlowdown);
  if (stopped.wait_for(kStopLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not stop within " << kStopLimit.count()
                  << " s of SIGTERM while it listed";
    ::kill(pid, SIGKILL);
  }
  stopped.wait();
  listing->TryCancel();
  call.wait();
}

INSTANTIATE_TEST_SUITE_P(Choices, HugeModelList,
                         ::testing::Values(ListCase{"50k", 50'000}, ListCase{"100k", 100'000},
                                           ListCase{"200k", 200'000}, ListCase{"350k", 350'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply whose plan has hundreds of thousands of entries is stored whole and opens after a
// restart without minutes of server CPU.
TEST(HugeStoredPlan, OpensAfterARestart) {
  // As many as a stored reply holds (16 MiB) without being cut.
  constexpr std::size_t kEntries = 270'000;
  test_support::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  std::string plan = R"({"sessionUpdate":"plan","entries":[)";
  for (std::size_t i = 0; i < kEntries; ++i)
    plan += std::string(i ? "," : "") + R"({"content":"s)" + std::to_string(i) +
            R"(","priority":"high","status":"pending"})";
  plan += "]}";
  install_agent(data, tmp.path(), R"({"session/prompt":{"updates":[)" + plan + "]}}");

  std::string token;
  std::string id;
  {
    Served server(tmp.path(), with_agent());
    ASSERT_FALSE(server.ready().is_null());
    token = server.pair();
    auto sessions = sv::SessionService::NewStub(server.channel(client_limits()));
    sv::CreateSessionRequest create;
    create.set_agent_id(kAgent);
    sv::CreateSessionResponse created;
    auto status = sessions->CreateSession(context(token, kPatience).get(), create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    id = created.session().id();
    sv::SendPromptRequest prompt;
    prompt.set_session_id(id);
    prompt.add_prompt()->mutable_text()->set_text("plan");
    auto ctx = context(token, kPatience);
    auto stream = sessions->SendPrompt(ctx.get(), prompt);
    sv::PromptEvent event;
    bool done = false;
    while (stream->Read(&event))
      done = done || event.has_prompt_done();
    status = stream->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(done);
  }

  Served server(tmp.path(), with_agent());
  ASSERT_FALSE(server.ready().is_null());
  auto sessions = sv::SessionService::NewStub(server.channel(client_limits()));
  sv::OpenSessionResponse opened;
  const double cpu = open_session(server, *sessions, token, id, opened);
  EXPECT_LT(cpu, kCpuPerCallSeconds);
  std::printf("a plan of %zu entries opened in %.2f s of server CPU\n", kEntries, cpu);
  std::size_t entries = 0;
  for (const auto& message : opened.messages())
    for (const auto& part : message.parts())
      if (part.has_plan())
        entries += static_cast<std::size_t>(part.plan().entries_size());
  EXPECT_EQ(entries, kEntries);
}

} // namespace
