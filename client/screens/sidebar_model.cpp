#include "client/screens/sidebar_model.h"

#include <algorithm>

#include "client/core/message_variant.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/workspace_state.h"
#include "client/kit/enums.h"

namespace client::screens {
namespace {

const QList<int> kMarkerRoles{SidebarRows::MarkerRole, SidebarRows::MarkerLabelRole,
                              SidebarRows::MarkerPulsesRole};
const std::vector<Session> kNoSessions;

// The dot's colour as the kit names it.
int indicatorTone(MarkerTone tone) {
  switch (tone) {
  case MarkerTone::Activity:
    return kit::VaroIndicatorTone::Activity;
  case MarkerTone::Tertiary:
    return kit::VaroIndicatorTone::Tertiary;
  case MarkerTone::Error:
    return kit::VaroIndicatorTone::Error;
  case MarkerTone::Accent:
    break;
  }
  return kit::VaroIndicatorTone::Accent;
}
const std::vector<varo::workspace::v1::Workspace> kNoWorkspaces;

} // namespace

SidebarRows::SidebarRows(const SessionSidebarModel& owner, bool indented)
    : owner_(owner), indented_(indented) {}

int SidebarRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SidebarRows::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case KindRole:
    return row.header ? QStringLiteral("header") : QStringLiteral("session");
  case KeyRole:
    return row.key;
  case ExpandedRole:
    return row.header && owner_.expansion().isExpanded(row.key);
  case SelectedRole:
    return row.header ? (row.key == owner_.highlightedProject())
                      : (row.id == owner_.openSessionId());
  case SessionIdRole:
    return row.id;
  case IndentedRole:
    return indented_;
  default:
    break;
  }
  if (row.header) {
    // Every role has its type on every row: a delegate may read a header's row as a tile's
    // while it switches.
    switch (role) {
    case TitleRole:
      return owner_.groupTitle(row.key);
    case AgeRole:
    case MarkerLabelRole:
      return QString();
    case MarkerRole:
      return -1;
    default:
      return false;
    }
  }
  const Session session = owner_.shownSession(row);
  switch (role) {
  case TitleRole:
    return sessionTitle(session);
  case AgeRole:
    return sessionAge(session, owner_.now()).value_or(QString());
  case MarkerRole: {
    const auto m = owner_.marker(session);
    return m ? indicatorTone(m->tone) : -1;
  }
  case MarkerLabelRole: {
    const auto m = owner_.marker(session);
    return m ? m->label : QString();
  }
  case MarkerPulsesRole: {
    const auto m = owner_.marker(session);
    return m && m->pulses;
  }
  case TerminalRole:
    return isTerminalSession(session);
  case CanKillRole:
    return canKillSession(session);
  default:
    return {};
  }
}

QHash<int, QByteArray> SidebarRows::roleNames() const {
  return {{KindRole, "kind"},
          {KeyRole, "key"},
          {TitleRole, "title"},
          {ExpandedRole, "expanded"},
          {SelectedRole, "selected"},
          {SessionIdRole, "sessionId"},
          {AgeRole, "age"},
          {MarkerRole, "marker"},
          {MarkerLabelRole, "markerLabel"},
          {MarkerPulsesRole, "markerPulses"},
          {TerminalRole, "terminal"},
          {CanKillRole, "canKill"},
          {IndentedRole, "indented"}};
}

void SidebarRows::replace(std::vector<Row> next) {
  // Only the stretch between the common head and tail changes; the common case of one
  // session more, less, or moved to the top of its group touches one row.
  const std::size_t shorter = std::min(rows_.size(), next.size());
  std::size_t head = 0;
  while (head < shorter && rows_[head] == next[head]) {
    ++head;
  }
  std::size_t tail = 0;
  while (tail < shorter - head && rows_[rows_.size() - 1 - tail] == next[next.size() - 1 - tail]) {
    ++tail;
  }
  const auto first = static_cast<int>(head);
  const std::size_t oldEnd = rows_.size() - tail;
  const std::size_t newEnd = next.size() - tail;
  const std::size_t n = oldEnd - head;
  if (n > 1 && n == newEnd - head) {
    const auto oldMid = rows_.begin() + first;
    const auto newMid = next.begin() + first;
    const int last = first + static_cast<int>(n) - 1;
    if (newMid[0] == oldMid[n - 1] && std::equal(newMid + 1, newMid + n, oldMid)) {
      beginMoveRows({}, last, last, {}, first);
      std::rotate(oldMid, oldMid + (n - 1), oldMid + n);
      endMoveRows();
      return;
    }
    if (newMid[n - 1] == oldMid[0] && std::equal(newMid, newMid + (n - 1), oldMid + 1)) {
      beginMoveRows({}, first, first, {}, last + 1);
      std::rotate(oldMid, oldMid + 1, oldMid + n);
      endMoveRows();
      return;
    }
  }
  if (oldEnd > head) {
    beginRemoveRows({}, first, static_cast<int>(oldEnd) - 1);
    rows_.erase(rows_.begin() + first, rows_.begin() + static_cast<std::ptrdiff_t>(oldEnd));
    endRemoveRows();
  }
  if (newEnd > head) {
    beginInsertRows({}, first, static_cast<int>(newEnd) - 1);
    rows_.insert(rows_.begin() + first, std::make_move_iterator(next.begin() + first),
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(newEnd)));
    endInsertRows();
  }
}

void SidebarRows::refresh(const QList<int>& roles) {
  if (!rows_.empty()) {
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), roles);
  }
}

void SidebarRows::refreshSession(const QString& id, const QList<int>& roles) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].header && rows_[i].id == id) {
      emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), roles);
    }
  }
}

SessionSidebarModel::SessionSidebarModel(core::SessionListState* sessions,
                                         core::WorkspaceState* workspaces,
                                         core::SessionStateStore* states,
                                         std::shared_ptr<core::PreferenceStore> prefs,
                                         QObject* parent)
    : QObject(parent), sessions_(sessions), workspaces_(workspaces), states_(states),
      expansion_(std::move(prefs)) {
  if (sessions_) {
    connect(sessions_, &core::SessionListState::sessionsChanged, this,
            &SessionSidebarModel::regroup);
    connect(sessions_, &core::SessionListState::isLoadingChanged, this,
            &SessionSidebarModel::bodyChanged);
    connect(sessions_, &core::SessionListState::errorChanged, this,
            &SessionSidebarModel::bodyChanged);
  }
  if (workspaces_) {
    connect(workspaces_, &core::WorkspaceState::workspacesChanged, this, [this] {
      regroup();
      emit bodyChanged();
    });
    // Only a load that answered says which folders are gone.
    connect(workspaces_, &core::WorkspaceState::loadWorkspacesFinished, this, [this](bool ok) {
      if (ok && !workspaces_->error()) {
        expansion_.dropMissing(workspaces_->workspaces());
        relayout();
      }
    });
  }
  connect(&core::creationWorkspacePath(), &core::OptionalText::changed, this,
          [this] { projectRows_.refresh({SidebarRows::SelectedRole}); });
  regroup();
}

void SessionSidebarModel::start() {
  expansion_.restore();
  emit expansionChanged();
  relayout();
  refresh();
}

void SessionSidebarModel::refresh() {
  if (sessions_) {
    sessions_->requestLoadSessions();
  }
  if (workspaces_) {
    workspaces_->requestLoadWorkspaces();
  }
}

void SessionSidebarModel::toggleWorkspace(const QString& key) {
  expansion_.toggleWorkspace(key);
  relayout();
  for (std::size_t i = 0; i < projectRows_.rows().size(); ++i) {
    if (projectRows_.rows()[i].header && projectRows_.rows()[i].key == key) {
      const auto at = projectRows_.index(static_cast<int>(i));
      emit projectRows_.dataChanged(at, at, {SidebarRows::ExpandedRole});
    }
  }
}

void SessionSidebarModel::toggleProjectsSection() {
  expansion_.toggleProjectsSection();
  emit expansionChanged();
  relayout();
}

void SessionSidebarModel::toggleChatsSection() {
  expansion_.toggleChatsSection();
  emit expansionChanged();
  relayout();
}

QVariantMap SessionSidebarModel::session(const QString& id) const {
  return core::messageToVariant(shownSession({.header = false, .key = {}, .id = id}));
}

QString SessionSidebarModel::deleteSessionText(const QString& id) const {
  return screens::deleteSessionText(shownSession({.header = false, .key = {}, .id = id}));
}

QString SessionSidebarModel::removeProjectText(const QString& key) const {
  const auto* g = group(key);
  return screens::removeProjectText(g ? g->title : key,
                                    g ? static_cast<int>(g->sessions.size()) : 0);
}

bool SessionSidebarModel::projectHoldsSession(const QString& key, const QString& id) const {
  const auto* g = group(key);
  if (g == nullptr || !sessions_) {
    return false;
  }
  const std::string wanted = id.toStdString();
  return std::ranges::any_of(
      g->sessions, [&](std::size_t i) { return sessions_->sessions()[i].id() == wanted; });
}

QString SessionSidebarModel::body() const {
  const bool noProjects = !workspaces_ || workspaces_->workspaces().empty();
  if (sessions_ && noProjects) {
    if (sessions_->isLoading()) {
      return QStringLiteral("loading");
    }
    if (!sessions_->errorText().isEmpty()) {
      return QStringLiteral("error");
    }
  }
  return QStringLiteral("groups");
}

QString SessionSidebarModel::errorText() const {
  return sessions_ ? sessions_->errorText() : QString();
}

void SessionSidebarModel::setOpenSessionId(const QString& id) {
  if (id != openSessionId_) {
    openSessionId_ = id;
    // A session opened in a folded project (a new one, say) would be out of sight.
    const Session* opened = listed(id);
    const QString key = opened ? QString::fromStdString(opened->workspace_path()) : QString();
    if (!key.isEmpty() && group(key) && !expansion_.isExpanded(key)) {
      toggleWorkspace(key);
    }
    emit selectionChanged();
    projectRows_.refresh({SidebarRows::SelectedRole});
    chatRows_.refresh({SidebarRows::SelectedRole});
  }
}

void SessionSidebarModel::setNewSessionSelected(bool on) {
  if (on != newSessionSelected_) {
    newSessionSelected_ = on;
    emit selectionChanged();
    projectRows_.refresh({SidebarRows::SelectedRole});
  }
}

Session SessionSidebarModel::shownSession(const SidebarRows::Row& row) const {
  if (states_) {
    if (auto loaded = states_->loadedSessionFor(row.id)) {
      return *loaded;
    }
  }
  const Session* entry = listed(row.id);
  return entry ? *entry : Session{};
}

QString SessionSidebarModel::groupTitle(const QString& key) const {
  const auto* g = group(key);
  return g ? g->title : key;
}

QString SessionSidebarModel::highlightedProject() const {
  const auto& chosen = core::creationWorkspacePath();
  return newSessionSelected_ && chosen.hasValue() ? chosen.text() : QString();
}

std::optional<SessionMarker> SessionSidebarModel::marker(const Session& session) const {
  if (isTerminalSession(session)) {
    return terminalSessionMarker(session);
  }
  if (!states_) {
    return std::nullopt;
  }
  const QString id = QString::fromStdString(session.id());
  watchState(id);
  return agentSessionMarker(states_->unreadFor(id), states_->activityStatusFor(id));
}

void SessionSidebarModel::watchState(const QString& id) const {
  auto& watched = watched_[id];
  core::SessionState* state = states_->getSession(id);
  if (watched == state) {
    return;
  }
  watched = state;
  auto* self = const_cast<SessionSidebarModel*>(this);
  const auto changed = [self, id] {
    self->projectRows_.refreshSession(id, kMarkerRoles);
    self->chatRows_.refreshSession(id, kMarkerRoles);
  };
  connect(state, &core::SessionState::unreadChanged, self, changed);
  connect(state, &core::SessionState::activityStatusChanged, self, changed);
}

void SessionSidebarModel::regroup() {
  const auto& sessions = sessions_ ? sessions_->sessions() : kNoSessions;
  groups_ =
      core::groupSessionIndices(sessions, workspaces_ ? workspaces_->workspaces() : kNoWorkspaces);
  ids_.clear();
  ids_.reserve(sessions.size());
  std::unordered_map<QString, Listed> listed;
  listed.reserve(sessions.size());
  std::vector<QString> changed;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    ids_.push_back(QString::fromStdString(s.id()));
    const std::size_t print = std::hash<std::string>{}(s.title()) ^
                              std::hash<std::int64_t>{}(s.updated_at().seconds()) * 31 ^
                              (s.has_terminal_exit() ? 0x9e3779b9U : 0U) ^
                              static_cast<std::size_t>(s.kind()) << 1;
    const auto was = sessionIndex_.find(ids_.back());
    if (was != sessionIndex_.end() && was->second.print != print) {
      changed.push_back(ids_.back());
    }
    listed.emplace(ids_.back(), Listed{static_cast<int>(i), print});
  }
  sessionIndex_ = std::move(listed);
  relayout();
  // Rows of sessions whose title, times or end changed show them anew; refreshing every row
  // instead costs the list view time in proportion to the whole list.
  constexpr std::size_t kRefreshAll = 64;
  if (changed.size() > kRefreshAll) {
    projectRows_.refresh({});
    chatRows_.refresh({});
    return;
  }
  for (const QString& id : changed) {
    projectRows_.refreshSession(id, {});
    chatRows_.refreshSession(id, {});
  }
}

void SessionSidebarModel::relayout() {
  const auto rowsOf = [&](const core::SessionGroupIndex& g, std::vector<SidebarRows::Row>& out) {
    for (const std::size_t i : g.sessions) {
      out.push_back({.header = false, .key = g.key, .id = ids_[i]});
    }
  };
  std::vector<SidebarRows::Row> projects;
  std::vector<SidebarRows::Row> chats;
  for (const auto& g : groups_) {
    if (g.workspace == nullptr) {
      if (expansion_.chatsExpanded()) {
        rowsOf(g, chats);
      }
      continue;
    }
    if (!expansion_.projectsExpanded()) {
      continue;
    }
    projects.push_back({.header = true, .key = g.key, .id = {}});
    if (expansion_.isExpanded(g.key)) {
      rowsOf(g, projects);
    }
  }
  projectRows_.replace(std::move(projects));
  chatRows_.replace(std::move(chats));
}

const core::SessionGroupIndex* SessionSidebarModel::group(const QString& key) const {
  const auto it = std::ranges::find_if(
      groups_, [&](const auto& g) { return g.workspace != nullptr && g.key == key; });
  return it == groups_.end() ? nullptr : &*it;
}

const Session* SessionSidebarModel::listed(const QString& id) const {
  const auto it = sessionIndex_.find(id);
  if (it == sessionIndex_.end() || !sessions_) {
    return nullptr;
  }
  const auto& sessions = sessions_->sessions();
  const auto i = static_cast<std::size_t>(it->second.index);
  // The list may have moved on before the regroup that follows it.
  if (i >= sessions.size() || sessions[i].id() != id.toStdString()) {
    return nullptr;
  }
  return &sessions[i];
}

} // namespace client::screens
#include "moc_sidebar_model.cpp"
