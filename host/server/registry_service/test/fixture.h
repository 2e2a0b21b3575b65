// A fresh data folder, store, runtime and connection manager per test; a loopback server that
// serves registry indexes; a stand-in npm first on PATH whose packages start an agent script of
// the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "acp/manager/connection_manager.h"
#include "registry/test/support.h"
#include "rt/runtime.h"
#include "server/db/db.h"
#include "server/registry_service/registry_server.h"

namespace server::registry_service::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in npm: logs "start <spec>" and "end <spec>", waits while the file `hold` exists in
// its calls folder, then lays out a package whose bin runs `agent.sh` from that folder.
inline const std::string kFakeNpm = R"(
echo "start $spec" >> "$calls/log"
while [ -e "$calls/hold" ]; do sleep 0.01; done
name="${spec%@*}"
[ -n "$name" ] || name="$spec"
exe="${name##*/}"
mkdir -p "$prefix/node_modules/$name" "$prefix/node_modules/.bin"
printf '{"name":"%s","bin":"cli.js"}' "$name" > "$prefix/node_modules/$name/package.json"
printf '#!/bin/sh\nexec sh "%s/agent.sh" "$@"\n' "$calls" > "$prefix/node_modules/.bin/$exe"
chmod +x "$prefix/node_modules/.bin/$exe"
echo "end $spec" >> "$calls/log"
)";

// A file that cannot be opened gives an empty string, so a caller that must tell a missing file
// from an empty one has to check for it first.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RegistryFixture : public ::testing::Test {
public:
  static ::registry::Agent npm_agent(const std::string& id, const std::string& package) {
    ::registry::Agent a;
    a.id = id;
    a.name = "Agent " + id;
    a.version = "1.0.0";
    a.description = "test agent";
    a.distribution.npx = ::registry::PackageDistribution{package, {}, {}};
    return a;
  }

protected:
  // The environment is set before the store is opened and the server is built, and the folders
  // exist before anything is written into them.
  RegistryFixture() {
    ::unsetenv("VARO_DEMO");
    root_ = fs::canonical(tmp_.path());
    home_ = root_ / "home";
    ::setenv("VARO_HOME", home_.c_str(), 1);
    fs::create_directories(calls_);
    fs::create_directories(root_ / "bin");
    registry::test::write_script(root_ / "bin" / "npm", "calls='" + calls_.string() + R"('
prefix="$3"
spec="$4"
)" + kFakeNpm);
    path_.emplace(root_ / "bin");
    auto core = db::SyncDb::open(home_ / "varo.db");
    if (!core)
      throw std::runtime_error(core.error().to_string());
    db_.emplace(*core);
    acp::manager::ManagerOptions o;
    o.spawn.initialize_timeout = 10s;
    o.spawn.shutdown_timeout = 2s;
    o.spawn.process = {.after_close = 300ms, .after_term = 300ms};
    manager_ = acp::manager::ConnectionManager::create(o);
    shared_ = make_shared_index({});
    // The server shares the index, the manager and the failure record with the fixture, so a test
    // can change or read them behind its back. The fetch address is the loopback server's.
    server_.emplace(
        shared_, manager_, *db_,
        RegistryServiceOptions{
            .fetch = {.url = http_.url("/registry/v1/latest/registry.json"), .timeout = 5s},
            .fetch_failure = failure_});
  }
  // The body runs while the members are still alive, so agents are disconnected on a working
  // runtime and before their scripts' folder goes away.
  ~RegistryFixture() override {
    runtime_.block_on(manager_->disconnect_all());
    ::unsetenv("VARO_DEMO");
    ::unsetenv("VARO_HOME");
  }

  template <class T> T run(rt::Task<T> task) { return runtime_.block_on(std::move(task)); }

  // Serves `index` as the public registry index.
  void serve_index(const ::registry::RegistryIndex& index) {
    http_.route("/registry/v1/latest/registry.json", {.body = index.to_json_pretty()});
  }
  void serve_body(int status, std::string body) {
    http_.route("/registry/v1/latest/registry.json", {.status = status, .body = std::move(body)});
  }

  // The agent the installed packages start.
  void agent_script(const std::string& body) { std::ofstream(calls_ / "agent.sh") << body; }

  void set_index(std::vector<::registry::Agent> agents, std::string version = "7") {
    run(shared_->replace(::registry::RegistryIndex{std::move(version), std::move(agents)}));
  }

  // The lines come in the order npm wrote them; the list is empty when npm has not run, since the
  // log does not exist then.
  std::vector<std::string> npm_log() const {
    std::vector<std::string> lines;
    std::ifstream in(calls_ / "log");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order: the server goes first, then the manager, the store and
  // the runtime they use, and this folder last.
  registry::test::TempDir tmp_;
  fs::path root_;
  fs::path home_;
  fs::path calls_ = tmp_.path() / "calls";
  std::optional<registry::test::PathPrefix> path_;
  registry::test::HttpServer http_;
  rt::Runtime runtime_;
  std::optional<db::Db> db_;
  std::shared_ptr<acp::manager::ConnectionManager> manager_;
  SharedRegistryIndex shared_;
  SharedFetchFailure failure_ = std::make_shared<RegistryFetchFailure>();
  std::optional<RegistryServer> server_;
};

} // namespace server::registry_service::test
