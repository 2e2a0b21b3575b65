#include "client/core/registry_state.h"

#include <algorithm>

#include "client/core/grpc_request.h"
#include "client/core/list_rows.h"
#include "client/core/qml_request.h"
#include "client/core/services.h"
#include "client/core/state_guard.h"

namespace client::core {

void RegistryState::requestLoadAgents() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::loadAgentsFinished, loadAgents());
}

void RegistryState::requestSyncAgents() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::syncAgentsFinished, syncAgents());
}

void RegistryState::requestLoadTerminalPresets() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::loadTerminalPresetsFinished, loadTerminalPresets());
}

void RegistryState::requestInstallAgent(const QString& agentId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::installAgentFinished, installAgent(agentId));
}

void RegistryState::requestUninstallAgent(const QString& agentId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::uninstallAgentFinished, uninstallAgent(agentId));
}

void RegistryState::requestSaveTerminalPreset(const ListedPreset& preset) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::saveTerminalPresetFinished, saveTerminalPreset(preset.preset));
}

void RegistryState::requestDeleteTerminalPreset(const QString& presetId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &RegistryState::deleteTerminalPresetFinished, deleteTerminalPreset(presetId));
}

namespace {

std::string agentKey(const RegistryState::Agent& a) {
  return a.id();
}

} // namespace

RegistryState::RegistryState(RegistryService& service, QObject* parent)
    : QObject(parent), service_(service), agents_(agentKey, agentRow),
      presets_([](const TerminalPreset& p) { return p.id(); }, presetRow) {}

RegistryState::~RegistryState() = default;

QStringList RegistryState::busyAgentIdList() const {
  return {busyAgentIds_.begin(), busyAgentIds_.end()};
}

std::vector<RegistryState::Agent> RegistryState::installedAgents() const {
  std::vector<Agent> out;
  for (const auto& a : agents()) {
    if (a.installed()) {
      out.push_back(a);
    }
  }
  return out;
}

QAbstractListModel* RegistryState::installedAgentsModel() {
  if (!installed_) {
    installed_ = std::make_unique<ProtoListModel<Agent>>(agentKey, agentRow);
    installed_->replace(installedAgents());
  }
  return installed_.get();
}

QCoro::Task<Done> RegistryState::loadAgents() {
  auto task = loadAgentList(false);
  co_return co_await task;
}

QCoro::Task<Done> RegistryState::syncAgents() {
  auto task = loadAgentList(true);
  co_return co_await task;
}

QCoro::Task<Done> RegistryState::loadAgentList(bool sync) {
  QPointer<RegistryState> self(this);
  auto task = runGrpcRequest<AgentListing>(
      [self, sync] {
        if (!live(self)) {
          return gone<AgentListing>();
        }
        return sync ? self->service_.syncAgents() : self->service_.listAgents();
      },
      guarded(self, &RegistryState::setError),
      {.setLoading = guarded(self, &RegistryState::setLoading), .deferStart = !sync});
  Result<std::optional<AgentListing>> listed = co_await task;
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  if (*listed && live(self)) {
    setAgents(std::move((*listed)->agents));
    if (fetchError_ != (*listed)->fetchError) {
      fetchError_ = std::move((*listed)->fetchError);
      emit fetchFailureChanged();
    }
  }
  co_return Done{};
}

QCoro::Task<Done> RegistryState::loadTerminalPresets() {
  QPointer<RegistryState> self(this);
  using List = std::vector<TerminalPreset>;
  auto task = runGrpcRequest<List>(
      [self] { return live(self) ? self->service_.listTerminalPresets() : gone<List>(); },
      guarded(self, &RegistryState::setPresetsError),
      {.setLoading = guarded(self, &RegistryState::setPresetsLoading), .deferStart = true});
  Result<std::optional<List>> listed = co_await task;
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  if (*listed && live(self)) {
    setPresets(std::move(**listed));
  }
  co_return Done{};
}

QCoro::Task<Result<RegistryState::Agent>> RegistryState::installAgent(QString agentId) {
  auto task = runAgentAction(std::move(agentId), AgentAction::Install);
  co_return co_await task;
}

QCoro::Task<Result<RegistryState::Agent>> RegistryState::uninstallAgent(QString agentId) {
  auto task = runAgentAction(std::move(agentId), AgentAction::Uninstall);
  co_return co_await task;
}

QCoro::Task<Result<RegistryState::Agent>> RegistryState::runAgentAction(QString agentId,
                                                                        AgentAction action) {
  QPointer<RegistryState> self(this);
  if (!live(self)) {
    co_return std::unexpected(holderGone());
  }
  setBusy(agentId, true);
  auto task = action == AgentAction::Install ? service_.installAgent(agentId)
                                             : service_.uninstallAgent(agentId);
  Result<Agent> agent = co_await task;
  if (!live(self)) {
    co_return agent;
  }
  if (agent) {
    const std::string id = agentId.toStdString();
    std::vector<Agent> next = agents();
    for (auto& a : next) {
      if (a.id() == id) {
        a = *agent;
        setAgents(std::move(next));
        break;
      }
    }
  }
  setBusy(agentId, false);
  co_return agent;
}

QCoro::Task<Result<RegistryState::TerminalPreset>>
RegistryState::saveTerminalPreset(TerminalPreset preset) {
  QPointer<RegistryState> self(this);
  if (!live(self)) {
    co_return std::unexpected(holderGone());
  }
  auto task = service_.saveTerminalPreset(std::move(preset));
  Result<TerminalPreset> saved = co_await task;
  if (saved && live(self)) {
    std::vector<TerminalPreset> next = terminalPresets();
    auto it = std::find_if(next.begin(), next.end(),
                           [&](const TerminalPreset& p) { return p.id() == saved->id(); });
    if (it != next.end()) {
      *it = *saved;
    } else {
      next.push_back(*saved);
    }
    setPresets(std::move(next));
  }
  co_return saved;
}

QCoro::Task<Done> RegistryState::deleteTerminalPreset(QString presetId) {
  QPointer<RegistryState> self(this);
  if (!live(self)) {
    co_return std::unexpected(holderGone());
  }
  auto task = service_.deleteTerminalPreset(presetId);
  Done deleted = co_await task;
  if (deleted && live(self)) {
    const std::string id = presetId.toStdString();
    std::vector<TerminalPreset> next;
    for (const auto& p : terminalPresets()) {
      if (p.id() != id) {
        next.push_back(p);
      }
    }
    setPresets(std::move(next));
  }
  co_return deleted;
}

std::optional<RegistryState::Agent> RegistryState::agentById(const QString& agentId) const {
  const std::string id = agentId.toStdString();
  for (const auto& a : agents()) {
    if (a.id() == id) {
      return a;
    }
  }
  return std::nullopt;
}

ListedAgent RegistryState::listedAgent(const QString& agentId) const {
  return {agentById(agentId).value_or(Agent{})};
}

std::optional<QString> RegistryState::iconUrlForAgent(const QString& agentId) const {
  auto agent = agentById(agentId);
  if (!agent || !agent->has_icon()) {
    return std::nullopt;
  }
  return QString::fromStdString(agent->icon());
}

void RegistryState::setAgents(std::vector<Agent> list) {
  agents_.replace(std::move(list));
  if (installed_) {
    installed_->replace(installedAgents());
  }
  emit agentsChanged();
}

void RegistryState::setPresets(std::vector<TerminalPreset> list) {
  presets_.replace(std::move(list));
  emit terminalPresetsChanged();
}

void RegistryState::setBusy(const QString& agentId, bool busy) {
  // A new set each time, so a reader holding the old one never sees it change.
  std::set<QString> next = busyAgentIds_;
  if (busy) {
    next.insert(agentId);
  } else {
    next.erase(agentId);
  }
  if (next != busyAgentIds_) {
    busyAgentIds_ = std::move(next);
    emit busyAgentIdsChanged();
  }
}

QString RegistryState::fetchFailure() const {
  if (fetchError_.isEmpty()) {
    return {};
  }
  return QStringLiteral("The server could not fetch the agent registry (%1). Check its network "
                        "connection, then sync the registry.")
      .arg(fetchError_);
}

void RegistryState::setLoading(bool on) {
  if (loading_ != on) {
    loading_ = on;
    emit loadingChanged();
  }
}

void RegistryState::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    emit errorChanged();
  }
}

void RegistryState::setPresetsLoading(bool on) {
  if (presetsLoading_ != on) {
    presetsLoading_ = on;
    emit presetsLoadingChanged();
  }
}

void RegistryState::setPresetsError(std::optional<QString> error) {
  if (presetsError_ != error) {
    presetsError_ = std::move(error);
    emit presetsErrorChanged();
  }
}

} // namespace client::core
#include "moc_registry_state.cpp"
