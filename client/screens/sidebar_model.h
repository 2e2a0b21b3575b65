// The session sidebar's live state over the client core's holders: the project groups and the
// chats as two flat row lists (a project header followed by its sessions while it is open), the
// body's face (loading, retry, groups), the remembered open groups and sections, and what the
// dialogs need. Rows change in place: one new session inserts one row, so the views keep their
// delegates and scroll position with thousands of sessions. The groups and what each listed
// session's row shows are kept across changes: one session's change touches its rows only.
//
//   SessionSidebarModel sidebar(&list, &workspaces, &states, prefs);
//   sidebar.start();                      // loads both lists, restores the open groups
//   sidebar.toggleWorkspace("/src/app");  // its sessions follow its header in projectRows
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/core/session_groups.h"
#include "client/screens/minute_clock.h"
#include "client/screens/session_sidebar.h"

namespace client::core {
class SessionListState;
class SessionStateStore;
class WorkspaceState;
} // namespace client::core

namespace client::screens {

class SessionSidebarModel;

// One of the sidebar's two row lists. Roles: kind ("header" or "session"), key (the group's
// folder path), title, expanded, selected, sessionId, age, marker (-1 without one, else a
// VaroIndicatorTone), markerLabel, markerPulses, terminal, canKill, indented.
class SidebarRows : public QAbstractListModel {
  Q_OBJECT
public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    KeyRole,
    TitleRole,
    ExpandedRole,
    SelectedRole,
    SessionIdRole,
    AgeRole,
    MarkerRole,
    MarkerLabelRole,
    MarkerPulsesRole,
    TerminalRole,
    CanKillRole,
    IndentedRole,
  };
  struct Row {
    bool header = false;
    QString key; // the group's key
    QString id;  // the session's id; empty for a header
    bool operator==(const Row& o) const { return header == o.header && key == o.key && id == o.id; }
  };

  SidebarRows(const SessionSidebarModel& owner, bool indented);
  [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }

  // Takes the new rows, inserting and removing only where they differ from the old ones.
  void replace(std::vector<Row> next);
  void insertOne(int at, Row row);
  void removeOne(int at);
  // `to` is the row's place once moved.
  void moveOne(int from, int to);
  // The rows' computed values may differ now (the session list moved, a marker changed).
  void refresh(const QList<int>& roles);
  void refreshRow(int at, const QList<int>& roles);

private:
  const SessionSidebarModel& owner_;
  bool indented_;
  std::vector<Row> rows_;
};

class SessionSidebarModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(QAbstractListModel* projectRows READ projectRows CONSTANT)
  Q_PROPERTY(QAbstractListModel* chatRows READ chatRows CONSTANT)
  Q_PROPERTY(bool projectsExpanded READ projectsExpanded NOTIFY expansionChanged)
  Q_PROPERTY(bool chatsExpanded READ chatsExpanded NOTIFY expansionChanged)
  // "loading", "error" or "groups".
  Q_PROPERTY(QString body READ body NOTIFY bodyChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY bodyChanged)
  Q_PROPERTY(
      QString openSessionId READ openSessionId WRITE setOpenSessionId NOTIFY selectionChanged)
  Q_PROPERTY(bool newSessionSelected READ newSessionSelected WRITE setNewSessionSelected NOTIFY
                 selectionChanged)

public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  SessionSidebarModel(core::SessionListState* sessions, core::WorkspaceState* workspaces,
                      core::SessionStateStore* states, std::shared_ptr<core::PreferenceStore> prefs,
                      QObject* parent = nullptr);

  // Starts loading both lists and restores the remembered groups and sections.
  Q_INVOKABLE void start();
  // Reloads both lists at the same time.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void toggleWorkspace(const QString& key);
  Q_INVOKABLE void toggleProjectsSection();
  Q_INVOKABLE void toggleChatsSection();

  Q_INVOKABLE QString deleteSessionText(const QString& id) const;
  Q_INVOKABLE QString removeProjectText(const QString& key) const;
  // Whether the open session is one of the project's.
  Q_INVOKABLE bool projectHoldsSession(const QString& key, const QString& id) const;

  [[nodiscard]] SidebarRows* projectRows() { return &projectRows_; }
  [[nodiscard]] SidebarRows* chatRows() { return &chatRows_; }
  [[nodiscard]] bool projectsExpanded() const { return expansion_.projectsExpanded(); }
  [[nodiscard]] bool chatsExpanded() const { return expansion_.chatsExpanded(); }
  [[nodiscard]] const SidebarExpansion& expansion() const { return expansion_; }
  [[nodiscard]] QString body() const;
  [[nodiscard]] QString errorText() const;
  [[nodiscard]] QString openSessionId() const { return openSessionId_; }
  void setOpenSessionId(const QString& id);
  [[nodiscard]] bool newSessionSelected() const { return newSessionSelected_; }
  void setNewSessionSelected(bool on);
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // Reads the time from `clock` and shows the ages anew at each of its steps.
  void followMinutes(MinuteClock* clock);

  // A group as the sidebar keeps it: its sessions by id, in the list's order.
  struct Group {
    QString key;
    QString title;
    const varo::workspace::v1::Workspace* workspace = nullptr; // none for the chats group
    std::vector<QString> ids;
  };

  // What a row shows; read by the row lists.
  [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }
  [[nodiscard]] Session shownSession(const SidebarRows::Row& row) const;
  [[nodiscard]] QString groupTitle(const QString& key) const;
  [[nodiscard]] QString highlightedProject() const;
  [[nodiscard]] std::optional<SessionMarker> marker(const Session& session) const;
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return clock_(); }

  // Groups the lists again and updates the rows (after a load of either list).
  void regroup();

signals:
  void expansionChanged();
  void bodyChanged();
  void selectionChanged();

private:
  void relayout();
  // One session listed anew, changed or gone: its rows move, come or go, and show it anew.
  void sessionChanged(const QString& id);
  void watchState(const QString& id) const;
  void refreshRowsOf(const QString& id, const QList<int>& roles) const;
  [[nodiscard]] const Group* group(const QString& key) const;
  [[nodiscard]] const Session* listed(const QString& id) const;
  // The groups of a folder: none, one, or more when it is registered more than once.
  [[nodiscard]] const std::vector<int>& groupsOf(const std::string& path) const;
  // Where the group's session at `at` is in its row list, while the group's rows are shown.
  [[nodiscard]] std::optional<int> shownRow(int group, std::size_t at) const;
  [[nodiscard]] SidebarRows& rowsOf(int group);
  // Where `id` goes among the group's sessions, by its place in the list.
  [[nodiscard]] std::size_t placeIn(const Group& group, const QString& id) const;

  QPointer<core::SessionListState> sessions_;
  QPointer<core::WorkspaceState> workspaces_;
  QPointer<core::SessionStateStore> states_;
  SidebarExpansion expansion_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::vector<int>> groupsByPath_;
  // Per listed session: its id as the rows hold it, its folder, and a print of what its row
  // shows.
  struct Listed {
    QString id;
    std::string path;
    std::size_t print;
  };
  std::unordered_map<std::string, Listed> listed_; // by id
  SidebarRows projectRows_{*this, true};
  SidebarRows chatRows_{*this, false};
  QString openSessionId_;
  bool newSessionSelected_ = false;
  // The state objects already followed for marker changes, by session id.
  mutable std::unordered_map<QString, QPointer<QObject>> watched_;
};

} // namespace client::screens
