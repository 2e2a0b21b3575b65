// The agents the connected server offers, their installation, and the terminal presets. One per
// connection, in the connection scope; nothing loads until a screen asks.
//
//   RegistryState registry(registryService);
//   co_await registry.loadAgents();                  // failures land in error()
//   auto agent = co_await registry.installAgent(id); // failures come back; busy while it runs
//   registry.installedAgents();                      // follows agents()
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/list_rows.h"
#include "client/core/proto_list_model.h"
#include "varo/registry/v1/registry.pb.h"

namespace client::core {

class RegistryService;

class RegistryState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QAbstractListModel* agents READ agentsModel CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  // Why the list may be empty although the server answered: its last registry refresh failed.
  // Empty while the refresh has not failed.
  Q_PROPERTY(QString fetchFailure READ fetchFailure NOTIFY fetchFailureChanged)
  Q_PROPERTY(QStringList busyAgentIds READ busyAgentIdList NOTIFY busyAgentIdsChanged)
  Q_PROPERTY(QAbstractListModel* installedAgents READ installedAgentsModel CONSTANT)
  Q_PROPERTY(QAbstractListModel* terminalPresets READ terminalPresetsModel CONSTANT)
  Q_PROPERTY(bool presetsLoading READ presetsLoading NOTIFY presetsLoadingChanged)
  Q_PROPERTY(QString presetsError READ presetsErrorText NOTIFY presetsErrorChanged)

public:
  using Agent = varo::registry::v1::Agent;
  using TerminalPreset = varo::registry::v1::TerminalPreset;

  // The service must outlive this object.
  explicit RegistryState(RegistryService& service, QObject* parent = nullptr);
  ~RegistryState() override;

  [[nodiscard]] const std::vector<Agent>& agents() const { return agents_.items(); }
  [[nodiscard]] QAbstractListModel* agentsModel() { return &agents_; }
  [[nodiscard]] bool loading() const { return loading_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }
  [[nodiscard]] QString fetchFailure() const;
  [[nodiscard]] const std::set<QString>& busyAgentIds() const { return busyAgentIds_; }
  [[nodiscard]] QStringList busyAgentIdList() const;
  // The agents whose installed flag is set, in list order.
  [[nodiscard]] std::vector<Agent> installedAgents() const;
  // Made on first read and kept in step with agents() from then on.
  [[nodiscard]] QAbstractListModel* installedAgentsModel();
  [[nodiscard]] const std::vector<TerminalPreset>& terminalPresets() const {
    return presets_.items();
  }
  [[nodiscard]] QAbstractListModel* terminalPresetsModel() { return &presets_; }
  [[nodiscard]] bool presetsLoading() const { return presetsLoading_; }
  [[nodiscard]] const std::optional<QString>& presetsError() const { return presetsError_; }
  [[nodiscard]] QString presetsErrorText() const { return presetsError_.value_or(QString()); }

  // List loads: a failed request shows in the error member and the list stays; other failures
  // are returned. The agent and preset loads start after the current event has been handled,
  // the sync at once.
  QCoro::Task<Done> loadAgents();
  QCoro::Task<Done> syncAgents();
  QCoro::Task<Done> loadTerminalPresets();
  // The agent is busy while its request runs; the server's agent takes its place in the list
  // (an agent that is not listed is not added). Failures come back unchanged.
  QCoro::Task<Result<Agent>> installAgent(QString agentId);
  QCoro::Task<Result<Agent>> uninstallAgent(QString agentId);
  // The stored preset (with the server's id when it was sent without one) replaces the one with
  // its id or is appended.
  QCoro::Task<Result<TerminalPreset>> saveTerminalPreset(TerminalPreset preset);
  QCoro::Task<Done> deleteTerminalPreset(QString presetId);

  // The views' forms: each returns at once and ends with its own signal,
  // `<operation>Finished(ok, error)`.
  Q_INVOKABLE void requestLoadAgents();
  Q_INVOKABLE void requestSyncAgents();
  Q_INVOKABLE void requestLoadTerminalPresets();
  Q_INVOKABLE void requestInstallAgent(const QString& agentId);
  Q_INVOKABLE void requestUninstallAgent(const QString& agentId);
  Q_INVOKABLE void requestSaveTerminalPreset(const client::core::ListedPreset& preset);
  Q_INVOKABLE void requestDeleteTerminalPreset(const QString& presetId);

  [[nodiscard]] std::optional<Agent> agentById(const QString& agentId) const;
  // The listed agent with the id; an empty one when none is listed.
  Q_INVOKABLE client::core::ListedAgent listedAgent(const QString& agentId) const;
  [[nodiscard]] std::optional<QString> iconUrlForAgent(const QString& agentId) const;

signals:
  void agentsChanged();
  void loadingChanged();
  void errorChanged();
  void fetchFailureChanged();
  void busyAgentIdsChanged();
  void terminalPresetsChanged();
  void presetsLoadingChanged();
  void presetsErrorChanged();
  void loadAgentsFinished(bool ok, const QString& error);
  void syncAgentsFinished(bool ok, const QString& error);
  void loadTerminalPresetsFinished(bool ok, const QString& error);
  void installAgentFinished(bool ok, const QString& error);
  void uninstallAgentFinished(bool ok, const QString& error);
  void saveTerminalPresetFinished(bool ok, const QString& error);
  void deleteTerminalPresetFinished(bool ok, const QString& error);

private:
  enum class AgentAction { Install, Uninstall };
  QCoro::Task<Done> loadAgentList(bool sync);
  QCoro::Task<Result<Agent>> runAgentAction(QString agentId, AgentAction action);
  void setAgents(std::vector<Agent> list);
  void setPresets(std::vector<TerminalPreset> list);
  void setBusy(const QString& agentId, bool busy);
  void setLoading(bool on);
  void setError(std::optional<QString> error);
  void setPresetsLoading(bool on);
  void setPresetsError(std::optional<QString> error);

  RegistryService& service_;
  ProtoListModel<Agent> agents_;
  std::unique_ptr<ProtoListModel<Agent>> installed_;
  bool loading_ = false;
  std::optional<QString> error_;
  QString fetchError_;
  std::set<QString> busyAgentIds_;
  ProtoListModel<TerminalPreset> presets_;
  bool presetsLoading_ = false;
  std::optional<QString> presetsError_;
};

} // namespace client::core
