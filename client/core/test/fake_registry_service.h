// A scripted stand-in for `RegistryService`: every answer comes from the test (at once, from
// `always`, or held until released), and the calls that change something are recorded.
//
//   FakeRegistryService service;
//   RegistryState registry(service);
//   service.serveAgents({agent});              // every listing answers at once
//   registry.requestInstallAgent("a");         // held: the agent is busy meanwhile
//   service.action.release(0, installed);      // the install ends here
#pragma once

#include <vector>

#include "client/core/services.h"
#include "client/core/test/answers.h"

namespace client::core::test {

class FakeRegistryService : public RegistryService {
public:
  QCoro::Task<Result<AgentListing>> listAgents(std::optional<std::chrono::milliseconds>) override {
    return listing(list.next(), fetchError);
  }
  QCoro::Task<Result<AgentListing>> syncAgents() override { return listing(sync.next(), {}); }
  QCoro::Task<Result<rpb::Agent>> installAgent(QString agentId) override {
    actions.push_back("install " + agentId);
    return action.next();
  }
  QCoro::Task<Result<rpb::Agent>> uninstallAgent(QString agentId) override {
    actions.push_back("uninstall " + agentId);
    return action.next();
  }
  QCoro::Task<Result<std::vector<rpb::TerminalPreset>>> listTerminalPresets() override {
    return presets.next();
  }
  QCoro::Task<Result<rpb::TerminalPreset>> saveTerminalPreset(rpb::TerminalPreset p) override {
    sent.push_back(p);
    return save.next();
  }
  QCoro::Task<Done> deleteTerminalPreset(QString presetId) override {
    actions.push_back("delete " + presetId);
    return remove.next();
  }

  Answers<Result<std::vector<rpb::Agent>>> list;
  Answers<Result<std::vector<rpb::Agent>>> sync;
  Answers<Result<std::vector<rpb::TerminalPreset>>> presets;
  Answers<Result<rpb::Agent>> action;
  Answers<Result<rpb::TerminalPreset>> save;
  Answers<Done> remove;
  std::vector<QString> actions;
  std::vector<rpb::TerminalPreset> sent;
  // What every listing says of the server's last registry refresh.
  QString fetchError;

  static QCoro::Task<Result<AgentListing>>
  listing(QCoro::Task<Result<std::vector<rpb::Agent>>> next, QString fetchError) {
    auto agents = co_await next;
    if (!agents) {
      co_return std::unexpected(agents.error());
    }
    co_return AgentListing{std::move(*agents), std::move(fetchError)};
  }

  // Every listing answers at once with these from now on.
  void serveAgents(std::vector<rpb::Agent> agents) { list.always = std::move(agents); }
  void servePresets(std::vector<rpb::TerminalPreset> listed) { presets.always = std::move(listed); }

  // Fails every call still held, so no caller outlives the test.
  void finishAll() {
    const auto over = std::unexpected(
        CoreError(GrpcRequestException::from(GrpcError{1, QStringLiteral("test over")})));
    list.releaseAll(over);
    sync.releaseAll(over);
    presets.releaseAll(over);
    action.releaseAll(over);
    save.releaseAll(over);
    remove.releaseAll(over);
  }
};

} // namespace client::core::test
