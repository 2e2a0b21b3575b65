#include "client/screens/phone_screens.h"

#include <algorithm>

#include "client/core/proto_list_model.h"
#include "client/core/session_groups.h"
#include "client/screens/agents_screen.h"
#include "client/screens/connection_settings.h"
#include "client/screens/session_sidebar.h"

namespace client::screens {

using varo::session::v1::Session;

QString sessionListTabName(SessionListTab tab) {
  return tab == SessionListTab::chats ? QStringLiteral("chats") : QStringLiteral("projects");
}

SessionListTab sessionListTabFromStored(const std::optional<QString>& stored) {
  return stored && *stored == QStringLiteral("chats") ? SessionListTab::chats
                                                      : SessionListTab::projects;
}

QString phoneTimeAgo(const std::optional<QDateTime>& updated, const QDateTime& now) {
  if (!updated || !updated->isValid()) {
    return {};
  }
  const qint64 minutes = updated->secsTo(now) / 60;
  if (minutes < 1) {
    return QStringLiteral("just now");
  }
  if (minutes < 60) {
    return QString::number(minutes) + QStringLiteral("m ago");
  }
  const qint64 hours = minutes / 60;
  if (hours > 23) {
    return QString::number(hours / 24) + QStringLiteral("d ago");
  }
  return QString::number(hours) + QStringLiteral("h ago");
}

QString phoneWorktreeLabel(const QString& cwd, const QString& workspacePath) {
  if (workspacePath.isEmpty()) {
    return {};
  }
  if (cwd == workspacePath) {
    return QStringLiteral("main");
  }
  return core::pathBasename(cwd);
}

QString sessionTileSubtitleHead(const Session& session) {
  QStringList parts;
  for (const QString& part :
       {QString::fromStdString(session.agent_id()),
        phoneWorktreeLabel(QString::fromStdString(session.cwd()),
                           QString::fromStdString(session.workspace_path()))}) {
    if (!part.isEmpty()) {
      parts << part;
    }
  }
  return parts.join(QStringLiteral(" · "));
}

QString joinTileSubtitle(const QString& head, const QString& age) {
  if (head.isEmpty() || age.isEmpty()) {
    return head + age;
  }
  return head + QStringLiteral(" · ") + age;
}

QString sessionTileSubtitle(const Session& session, const QDateTime& now) {
  std::optional<QDateTime> updated;
  if (session.has_updated_at()) {
    updated = QDateTime::fromSecsSinceEpoch(session.updated_at().seconds(), Qt::UTC);
  }
  return joinTileSubtitle(sessionTileSubtitleHead(session), phoneTimeAgo(updated, now));
}

QString deleteSessionSheetTitle(const QString& title) {
  return QStringLiteral("Delete “") + title + QStringLiteral("”?");
}

QString deleteSessionFailedText(const QString& title) {
  return QStringLiteral("Couldn't delete “") + title + QStringLiteral("”. Please try again.");
}

QString phoneRemoveProjectText(int sessions) {
  return QStringLiteral("Remove this project from Varo? The folder on disk is not touched.") +
         hiddenSessionsText(sessions);
}

AgentSheetView agentSheetView(const varo::registry::v1::Agent& agent, bool busy) {
  AgentSheetView v;
  v.title = agentTitle(agent);
  const QString version = agentVersionLabel(agent);
  v.versionLine = QStringLiteral("Version: ") + version;
  if (version == QString::fromStdString(agent.version()) && agent.installed()) {
    v.versionLine += QStringLiteral(" · Installed");
  }
  if (!agent.license().empty()) {
    v.licenseLine = QStringLiteral("License: ") + QString::fromStdString(agent.license());
  }
  if (busy) {
    v.mainLabel = QStringLiteral("Working…");
    v.mainEnabled = false;
  } else if (agent.update_available()) {
    v.mainLabel = QStringLiteral("Update");
  } else if (agent.installed()) {
    v.mainLabel = QStringLiteral("Reinstall");
  } else {
    v.mainLabel = QStringLiteral("Install");
  }
  v.showUninstall = agent.installed();
  v.installedMessage = v.title + QStringLiteral(" installed");
  v.uninstalledMessage = v.title + QStringLiteral(" uninstalled");
  return v;
}

QString agentRowTrailing(const varo::registry::v1::Agent& agent, bool busy) {
  if (busy) {
    return {};
  }
  if (agent.update_available()) {
    return QStringLiteral("Update available");
  }
  if (agent.installed()) {
    return QStringLiteral("Installed");
  }
  return QString::fromStdString(agent.version());
}

QString phoneSessionTitle(const QString& title, const QString& agentId) {
  if (!title.isEmpty()) {
    return title;
  }
  return agentId.isEmpty() ? QStringLiteral("Chat") : agentId;
}

QString sessionDetailsTooltip(int fileChanges) {
  if (fileChanges <= 0) {
    return QStringLiteral("Session details");
  }
  return QStringLiteral("Session details (%1 changes)").arg(fileChanges);
}

Layout layoutFromArguments(const QStringList& arguments, const std::optional<QString>& stored) {
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    QString value;
    if (a == QStringLiteral("--layout") && i + 1 < arguments.size()) {
      value = arguments[i + 1];
    } else if (a.startsWith(QStringLiteral("--layout="))) {
      value = a.mid(9);
    } else {
      continue;
    }
    return value == QStringLiteral("phone") ? Layout::phone : Layout::desktop;
  }
  return stored && *stored == QStringLiteral("phone") ? Layout::phone : Layout::desktop;
}

QString layoutSettingNote(Layout running, Layout stored) {
  if (running == stored) {
    return {};
  }
  return stored == Layout::phone
             ? QStringLiteral("Varo opens in the phone layout at its next start.")
             : QStringLiteral("Varo opens in the desktop layout at its next start.");
}

QString connectionRowSubtitle(const QString& activeServerName) {
  return activeServerName.isEmpty() ? QStringLiteral("Not connected") : activeServerName;
}

QString connectingText(const QString& latestServerName) {
  if (latestServerName.isEmpty()) {
    return QStringLiteral("Connecting…");
  }
  return QStringLiteral("Connecting to ") + latestServerName + QStringLiteral("…");
}

QVariantMap PhoneRules::agentSheet(const core::ListedAgent& agent, bool busy) const {
  const auto v = agentSheetView(agent.agent, busy);
  return {{QStringLiteral("title"), v.title},
          {QStringLiteral("versionLine"), v.versionLine},
          {QStringLiteral("licenseLine"), v.licenseLine},
          {QStringLiteral("mainLabel"), v.mainLabel},
          {QStringLiteral("mainEnabled"), v.mainEnabled},
          {QStringLiteral("showUninstall"), v.showUninstall},
          {QStringLiteral("installedMessage"), v.installedMessage},
          {QStringLiteral("uninstalledMessage"), v.uninstalledMessage}};
}

QString PhoneRules::agentTrailing(const core::ListedAgent& agent, bool busy) const {
  return agentRowTrailing(agent.agent, busy);
}

QString PhoneRules::connecting(const QVariantList& history) const {
  if (history.isEmpty()) {
    return connectingText({});
  }
  const auto first = history.first().toMap();
  return connectingText(first.value(QStringLiteral("host")).toString() + QLatin1Char(':') +
                        first.value(QStringLiteral("port")).toString());
}

namespace {

// Keeps nothing: the preferences of a client without a store.
class NoPreferences : public core::PreferenceStore {
public:
  [[nodiscard]] std::optional<QString> getString(const QString&) const override { return {}; }
  void setString(const QString&, const QString&) override {}
  void remove(const QString&) override {}
};

std::shared_ptr<core::PreferenceStore> orNone(std::shared_ptr<core::PreferenceStore> prefs) {
  if (prefs) {
    return prefs;
  }
  return std::make_shared<NoPreferences>();
}

} // namespace

LayoutSetting::LayoutSetting(std::shared_ptr<core::PreferenceStore> prefs, Layout running,
                             QObject* parent)
    : QObject(parent), prefs_(orNone(std::move(prefs))), running_(running) {}

Layout LayoutSetting::stored() const {
  return layoutFromArguments({}, prefs_->getString(kLayoutKey));
}

void LayoutSetting::setPhone(bool phone) {
  if (phone == this->phone()) {
    return;
  }
  prefs_->setString(kLayoutKey, phone ? QStringLiteral("phone") : QStringLiteral("desktop"));
  emit changed();
}

PhonePreferences::PhonePreferences(std::shared_ptr<core::PreferenceStore> prefs, QObject* parent)
    : QObject(parent), prefs_(orNone(std::move(prefs))), expansion_(prefs_) {}

QStringList PhonePreferences::expanded() const {
  return {expansion_.expanded().begin(), expansion_.expanded().end()};
}

void PhonePreferences::restore() {
  if (const auto stored = prefs_->getString(kSessionsTabKey)) {
    const auto tab = sessionListTabFromStored(stored);
    if (tab != tab_) {
      tab_ = tab;
      emit tabChanged();
    }
  }
  expansion_.restore();
  emit expandedChanged();
}

void PhonePreferences::selectTab(int index) {
  const auto tab = index == 1 ? SessionListTab::chats : SessionListTab::projects;
  if (tab == tab_) {
    return;
  }
  tab_ = tab;
  emit tabChanged();
  prefs_->setString(kSessionsTabKey, sessionListTabName(tab));
}

void PhonePreferences::toggleWorkspace(const QString& key) {
  expansion_.toggleWorkspace(key);
  emit expandedChanged();
}

PhoneNavigator::PhoneNavigator(Router* router, QObject* parent) : QObject(parent), router_(router) {
  stack_ << router->location();
  connect(router, &Router::routeChanged, this, &PhoneNavigator::settle);
}

void PhoneNavigator::settle() {
  const QString at = router_->location();
  if (!stack_.isEmpty() && stack_.last() == at) {
    return;
  }
  stack_ = QStringList{at};
  emit stackChanged();
}

void PhoneNavigator::push(const QString& location) {
  stack_ << location;
  router_->go(location);
  // The router may have sent the user elsewhere (a guard): that page then stands alone.
  if (router_->location() != location) {
    settle();
    return;
  }
  emit stackChanged();
}

void PhoneNavigator::pop() {
  if (!canPop()) {
    return;
  }
  stack_.removeLast();
  const QString below = stack_.last();
  router_->go(below);
  if (router_->location() != below) {
    settle();
    return;
  }
  emit stackChanged();
}

void PhoneNavigator::go(const QString& location) {
  stack_ = QStringList{location};
  router_->go(location);
  if (router_->location() != location) {
    settle();
    return;
  }
  emit stackChanged();
}

QString PhoneNavigator::screenOf(const QString& location) const {
  return matchRoute(Layout::phone, location).screen;
}

QString PhoneNavigator::sessionIdOf(const QString& location) const {
  return matchRoute(Layout::phone, location).sessionId.value_or(QString());
}

QString PhoneRules::historySubtitle(const QVariantMap& entry) const {
  return screens::historySubtitle(entry, QStringLiteral(" | "));
}

PhoneSessionGroups::PhoneSessionGroups(QObject* parent) : QObject(parent) {}

void PhoneSessionGroups::watch(QAbstractItemModel* model) {
  if (!model) {
    return;
  }
  connect(model, &QAbstractItemModel::modelReset, this, &PhoneSessionGroups::rebuild);
  connect(model, &QAbstractItemModel::layoutChanged, this, &PhoneSessionGroups::rebuild);
  connect(model, &QAbstractItemModel::rowsInserted, this, &PhoneSessionGroups::rebuild);
  connect(model, &QAbstractItemModel::rowsRemoved, this, &PhoneSessionGroups::rebuild);
  connect(model, &QAbstractItemModel::rowsMoved, this, &PhoneSessionGroups::rebuild);
  connect(model, &QAbstractItemModel::dataChanged, this, &PhoneSessionGroups::rebuild);
}

void PhoneSessionGroups::setSessions(QAbstractItemModel* model) {
  if (model == sessions_) {
    return;
  }
  if (sessions_) {
    disconnect(sessions_, nullptr, this, nullptr);
  }
  sessions_ = model;
  watch(model);
  emit sourcesChanged();
  rebuild();
}

void PhoneSessionGroups::setWorkspaces(QAbstractItemModel* model) {
  if (model == workspaces_) {
    return;
  }
  if (workspaces_) {
    disconnect(workspaces_, nullptr, this, nullptr);
  }
  workspaces_ = model;
  watch(model);
  emit sourcesChanged();
  rebuild();
}

void PhoneSessionGroups::setRegistry(core::RegistryState* registry) {
  if (registry == registry_) {
    return;
  }
  QObject::disconnect(registryConnection_);
  registry_ = registry;
  if (registry_) {
    registryConnection_ =
        connect(registry_, &core::RegistryState::agentsChanged, this, &PhoneSessionGroups::rebuild);
  }
  emit sourcesChanged();
  rebuild();
}

namespace {

template <class Msg> std::vector<Msg> itemsOf(QAbstractItemModel* model) {
  if (const auto* list = dynamic_cast<core::ProtoListModel<Msg>*>(model)) {
    return list->items();
  }
  return {};
}

QVariantMap groupVariant(const core::SessionGroup& g, const QDateTime& now,
                         const core::RegistryState* registry) {
  QVariantList sessions;
  for (const auto& s : g.sessions) {
    const QString agentId = QString::fromStdString(s.agent_id());
    const bool terminal = isTerminalSession(s);
    // A terminal row has the terminal glyph; an agent's row its agent's icon when the registry
    // lists one, else the agent glyph.
    const QString iconUrl = !terminal && registry != nullptr && !agentId.isEmpty()
                                ? registry->iconUrlForAgent(agentId).value_or(QString())
                                : QString();
    sessions.append(
        QVariantMap{{QStringLiteral("id"), QString::fromStdString(s.id())},
                    {QStringLiteral("title"), sessionTitle(s)},
                    {QStringLiteral("subtitle"), sessionTileSubtitle(s, now)},
                    // The age ticks in the view, from the app's minute clock.
                    {QStringLiteral("subtitleHead"), sessionTileSubtitleHead(s)},
                    {QStringLiteral("updated"),
                     s.has_updated_at() ? static_cast<double>(s.updated_at().seconds()) : -1.0},
                    {QStringLiteral("agentId"), agentId},
                    {QStringLiteral("terminal"), terminal},
                    {QStringLiteral("iconCode"), terminal ? 0xE181 : 0xE1BB},
                    {QStringLiteral("iconUrl"), iconUrl}});
  }
  return {{QStringLiteral("key"), g.key},
          {QStringLiteral("title"), g.title},
          {QStringLiteral("sessions"), sessions}};
}

} // namespace

void PhoneSessionGroups::rebuild() {
  const auto workspaces = itemsOf<varo::workspace::v1::Workspace>(workspaces_);
  const auto groups = core::buildSessionGroups(itemsOf<Session>(sessions_), workspaces);
  const QDateTime at = now();
  projects_.clear();
  chatSessions_.clear();
  for (const auto& g : groups) {
    if (g.workspace) {
      projects_.append(groupVariant(g, at, registry_));
    } else {
      chatSessions_ = groupVariant(g, at, registry_).value(QStringLiteral("sessions")).toList();
    }
  }
  workspaceCount_ = static_cast<int>(workspaces.size());
  emit groupsChanged();
}

} // namespace client::screens
#include "moc_phone_screens.cpp"
