// The phone pages' rules: the session list's tab, row texts (with the phone's own ages, which
// read "5m ago" where the desktop sidebar reads "5m"), worktree labels and groups; the agent
// sheet; the session page's title and details button; and the texts of the
// settings and connection pages. `PhoneRules` hands them to QML; `PhoneSessionGroups` keeps
// the session list's groups for the views.
//
//   phoneTimeAgo(updated, now)                  // "just now", "59m ago", "1h ago", "1d ago"
//   phoneWorktreeLabel("/x/repo-feature", "/x/repo")   // "repo-feature"
#pragma once

#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/core/connection_history.h"
#include "client/core/list_rows.h"
#include "client/core/registry_state.h"
#include "client/screens/router.h"
#include "client/screens/session_sidebar.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"

namespace client::screens {

enum class SessionListTab { projects, chats };
inline const QString kSessionsTabKey = QStringLiteral("varo.mobile.sessions_tab");
inline const QString kExpandedWorkspacesKey = QStringLiteral("varo.sidebar.expanded_workspaces");

[[nodiscard]] QString sessionListTabName(SessionListTab tab);
// Chats only for the stored text "chats"; anything else, or nothing, is Projects.
[[nodiscard]] SessionListTab sessionListTabFromStored(const std::optional<QString>& stored);

// "" without an update time; "just now" under a minute, then whole minutes, hours (up to 23)
// and days, each followed by "m ago", "h ago" or "d ago".
[[nodiscard]] QString phoneTimeAgo(const std::optional<QDateTime>& updated, const QDateTime& now);
// "" for a chat, "main" in the project's own folder, else the working folder's last component.
[[nodiscard]] QString phoneWorktreeLabel(const QString& cwd, const QString& workspacePath);
// The non-empty ones of agent id, worktree label and age, joined with " · ".
// The phone row's subtitle before its age: the agent and the worktree, " · " between.
[[nodiscard]] QString sessionTileSubtitleHead(const varo::session::v1::Session& session);
// `head` and `age`, " · " between, leaving out what is empty.
[[nodiscard]] QString joinTileSubtitle(const QString& head, const QString& age);
[[nodiscard]] QString sessionTileSubtitle(const varo::session::v1::Session& session,
                                          const QDateTime& now);
[[nodiscard]] QString deleteSessionSheetTitle(const QString& title);
[[nodiscard]] QString deleteSessionFailedText(const QString& title);

// The phone's remove-project sheet text for a project holding `sessions` sessions.
[[nodiscard]] QString phoneRemoveProjectText(int sessions);

// What the agent sheet shows for an agent (`busy`: an install or uninstall runs).
struct AgentSheetView {
  QString title;
  QString versionLine;
  QString licenseLine; // empty: none
  QString mainLabel;
  bool mainEnabled = true;
  bool showUninstall = false;
  QString installedMessage;
  QString uninstalledMessage;
};
[[nodiscard]] AgentSheetView agentSheetView(const varo::registry::v1::Agent& agent, bool busy);
// The agent row's trailing text (empty while busy: a spinner shows).
[[nodiscard]] QString agentRowTrailing(const varo::registry::v1::Agent& agent, bool busy);

// The session page's header: the title, else the agent id, else "Chat".
[[nodiscard]] QString phoneSessionTitle(const QString& title, const QString& agentId);
[[nodiscard]] QString sessionDetailsTooltip(int fileChanges);

// The layout the client starts in: `--layout phone` (or `--layout=phone`) on the command line,
// else the stored setting "varo.layout"; the desktop layout for anything else.
inline const QString kLayoutKey = QStringLiteral("varo.layout");
[[nodiscard]] Layout layoutFromArguments(const QStringList& arguments,
                                         const std::optional<QString>& stored);

// The settings row for the stored layout: a note while the stored choice differs from the
// layout this run uses (a start applies it), else "".
[[nodiscard]] QString layoutSettingNote(Layout running, Layout stored);

// The stored layout ("varo.layout": "phone" or "desktop") as both settings pages offer it; the
// command line's `--layout` still wins at start.
class LayoutSetting : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(bool phone READ phone NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)

public:
  LayoutSetting(std::shared_ptr<core::PreferenceStore> prefs, Layout running,
                QObject* parent = nullptr);
  [[nodiscard]] bool phone() const { return stored() == Layout::phone; }
  [[nodiscard]] QString note() const { return layoutSettingNote(running_, stored()); }
  Q_INVOKABLE void setPhone(bool phone);

signals:
  void changed();

private:
  [[nodiscard]] Layout stored() const;
  std::shared_ptr<core::PreferenceStore> prefs_;
  Layout running_;
};

// The settings page's Connection row.
[[nodiscard]] QString connectionRowSubtitle(const QString& activeServerName);
// The session list's connecting view: names the most recent server when there is one.
[[nodiscard]] QString connectingText(const QString& latestServerName);

// The rules above for QML, with the session list's clock injectable.
class PhoneRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE QString deleteTitle(const QString& title) const {
    return deleteSessionSheetTitle(title);
  }
  Q_INVOKABLE QString deleteFailed(const QString& title) const {
    return deleteSessionFailedText(title);
  }
  Q_INVOKABLE QString removeProjectText(int sessions) const {
    return phoneRemoveProjectText(sessions);
  }
  Q_INVOKABLE QVariantMap agentSheet(const client::core::ListedAgent& agent, bool busy) const;
  Q_INVOKABLE QString agentTrailing(const client::core::ListedAgent& agent, bool busy) const;
  Q_INVOKABLE QString sessionTitle(const QString& title, const QString& agentId) const {
    return phoneSessionTitle(title, agentId);
  }
  Q_INVOKABLE QString detailsTooltip(int fileChanges) const {
    return sessionDetailsTooltip(fileChanges);
  }
  Q_INVOKABLE QString connectionSubtitle(const QString& name) const {
    return connectionRowSubtitle(name);
  }
  Q_INVOKABLE QString connecting(const QVariantList& history) const;
  // A recent connection's subtitle on the phone: its parts joined with " | ".
  Q_INVOKABLE QString historySubtitle(const QVariantMap& entry) const;
};

// The phone's page stack over the router: `push` adds a page, `pop` returns to the one below,
// `go` replaces the whole stack. Whatever the router settles on by itself (a guard's redirect,
// a link) becomes the only page, and so does a location the router turned elsewhere.
class PhoneNavigator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(QStringList stack READ stack NOTIFY stackChanged)
  Q_PROPERTY(bool canPop READ canPop NOTIFY stackChanged)

public:
  explicit PhoneNavigator(Router* router, QObject* parent = nullptr);
  [[nodiscard]] QStringList stack() const { return stack_; }
  [[nodiscard]] bool canPop() const { return stack_.size() > 1; }
  Q_INVOKABLE void push(const QString& location);
  Q_INVOKABLE void pop();
  Q_INVOKABLE void go(const QString& location);
  // The phone page a location shows ("connect", "sessionList", "session", ...; "" for none) and
  // its session id.
  Q_INVOKABLE QString screenOf(const QString& location) const;
  Q_INVOKABLE QString sessionIdOf(const QString& location) const;

signals:
  void stackChanged();

private:
  void settle();
  QPointer<Router> router_;
  QStringList stack_;
};

// What the phone's session list keeps across starts: its tab ("varo.mobile.sessions_tab") and
// the open project groups (the desktop sidebar's key, stored sorted). Without a store both
// live in memory only.
class PhonePreferences : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(int tab READ tab NOTIFY tabChanged)
  Q_PROPERTY(QStringList expanded READ expanded NOTIFY expandedChanged)

public:
  explicit PhonePreferences(std::shared_ptr<core::PreferenceStore> prefs,
                            QObject* parent = nullptr);
  [[nodiscard]] int tab() const { return static_cast<int>(tab_); }
  [[nodiscard]] QStringList expanded() const;
  // Reads both back (the pages' start).
  Q_INVOKABLE void restore();
  // A tab of the pill's items (0 projects, 1 chats); the same tab again changes nothing.
  Q_INVOKABLE void selectTab(int index);
  Q_INVOKABLE void toggleWorkspace(const QString& key);

signals:
  void tabChanged();
  void expandedChanged();

private:
  std::shared_ptr<core::PreferenceStore> prefs_;
  SessionListTab tab_ = SessionListTab::projects;
  SidebarExpansion expansion_;
};

// The session list's groups for the views, rebuilt when the sessions or the projects change:
// [{key, title, isProject, sessions: [{id, title, subtitle, agentId, kind, session}]}], and the
// chats' sessions apart. The models are the core's lists of sessions and of projects.
class PhoneSessionGroups : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QAbstractItemModel* sessions READ sessions WRITE setSessions NOTIFY sourcesChanged)
  Q_PROPERTY(
      QAbstractItemModel* workspaces READ workspaces WRITE setWorkspaces NOTIFY sourcesChanged)
  // The listed agents, for each row's agent icon; none: rows without icons.
  Q_PROPERTY(
      client::core::RegistryState* registry READ registry WRITE setRegistry NOTIFY sourcesChanged)
  Q_PROPERTY(QVariantList projects READ projects NOTIFY groupsChanged)
  Q_PROPERTY(QVariantList chatSessions READ chatSessions NOTIFY groupsChanged)
  Q_PROPERTY(int workspaceCount READ workspaceCount NOTIFY groupsChanged)

public:
  explicit PhoneSessionGroups(QObject* parent = nullptr);
  [[nodiscard]] QAbstractItemModel* sessions() const { return sessions_; }
  [[nodiscard]] QAbstractItemModel* workspaces() const { return workspaces_; }
  void setSessions(QAbstractItemModel* model);
  void setWorkspaces(QAbstractItemModel* model);
  [[nodiscard]] core::RegistryState* registry() const { return registry_; }
  void setRegistry(core::RegistryState* registry);
  [[nodiscard]] QVariantList projects() const { return projects_; }
  [[nodiscard]] QVariantList chatSessions() const { return chatSessions_; }
  [[nodiscard]] int workspaceCount() const { return workspaceCount_; }
  // Ages are worked out against this clock.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
  void rebuild();

signals:
  void sourcesChanged();
  void groupsChanged();

private:
  void watch(QAbstractItemModel* model);
  QPointer<QAbstractItemModel> sessions_;
  QPointer<QAbstractItemModel> workspaces_;
  QPointer<core::RegistryState> registry_;
  QMetaObject::Connection registryConnection_;
  QVariantList projects_;
  QVariantList chatSessions_;
  int workspaceCount_ = 0;
};

} // namespace client::screens
