/*
 * Feeds the sidebar's two flat lists, projects with their sessions and chats without a project,
 * from the session list, the workspaces and the per-session states. regroup() rebuilds groups_,
 * the folder index and listed_ as a whole, sessionChanged() patches them for one session, and
 * relayout() turns groups and open flags into rows. SidebarRows holds only keys and ids and asks
 * its owner for the content on a read, so changed content needs a dataChanged and changed order
 * needs row signals. The ids in groups_ and the shown rows have to stay in step.
 */
#include "client/screens/sidebar_model.h"

#include <algorithm>

#include "client/core/keyed_replace.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/workspace_state.h"
#include "client/kit/enums.h"

namespace client::screens {
namespace {

// What a change of unread or activity can alter in a row; title and age are left alone.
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
// groupsOf() returns this by reference and sessionChanged() compares addresses, so there has to be
// one shared object.
const std::vector<int> kNoGroups;

bool isOlder(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  return a.seconds() != b.seconds() ? a.seconds() < b.seconds() : a.nanos() < b.nanos();
}

// What a row shows of a session, as a number that changes when any of it does.
std::size_t rowPrint(const Session& s) {
  // Product and shift bind tighter than ^, so four separate parts are mixed. Only the whole
  // seconds of the time and the presence of an exit count; the folder is left out, as regroup()
  // copies it regardless.
  return std::hash<std::string>{}(s.title()) ^
         std::hash<std::int64_t>{}(s.updated_at().seconds()) * 31 ^
         (s.has_terminal_exit() ? 0x9e3779b9U : 0U) ^ static_cast<std::size_t>(s.kind()) << 1;
}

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
  // Built anew on each read, so it is current as soon as the view asks again.
  const Session session = owner_.shownSession(row);
  switch (role) {
  case TitleRole:
    return sessionTitle(session);
  case AgeRole:
    return sessionAge(session, owner_.now()).value_or(QString());
  case MarkerRole: {
    // For an agent session, asking for the marker also makes the owner watch its state, so later
    // changes reach the row.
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
  // The tail may not reach into the head: for [a, a] becoming [a] the head takes 1, shorter - head
  // is 0, and so row 1 alone is removed.
  while (tail < shorter - head && rows_[rows_.size() - 1 - tail] == next[next.size() - 1 - tail]) {
    ++tail;
  }
  const auto first = static_cast<int>(head);
  const std::size_t oldEnd = rows_.size() - tail;
  const std::size_t newEnd = next.size() - tail;
  const std::size_t n = oldEnd - head;
  // A stretch of equal length may be one row moved. [a, b, c] becoming [c, a, b] has c first and
  // the rest shifted down, so it is moveOne(2, 0); [b, c, a] is moveOne(0, 2). Taking the move
  // spares removing and inserting the whole stretch. With n = 1 a row was exchanged for another,
  // which is no move.
  if (n > 1 && n == newEnd - head) {
    const auto oldMid = rows_.begin() + first;
    const auto newMid = next.begin() + first;
    const int last = first + static_cast<int>(n) - 1;
    if (newMid[0] == oldMid[n - 1] && std::equal(newMid + 1, newMid + n, oldMid)) {
      moveOne(last, first);
      return;
    }
    if (newMid[n - 1] == oldMid[0] && std::equal(newMid, newMid + (n - 1), oldMid + 1)) {
      moveOne(first, last);
      return;
    }
  }
  // Qt takes the last row inclusively, hence the - 1. Rows before `first` are untouched, so it
  // still holds after the removal and serves the insertion too.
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
  // An empty model has no index(0) to name. An empty role list tells the view that every role may
  // have changed.
  if (!rows_.empty()) {
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), roles);
  }
}

void SidebarRows::refreshRow(int at, const QList<int>& roles) {
  emit dataChanged(index(at), index(at), roles);
}

void SidebarRows::insertOne(int at, Row row) {
  beginInsertRows({}, at, at);
  rows_.insert(rows_.begin() + at, std::move(row));
  endInsertRows();
}

void SidebarRows::removeOne(int at) {
  beginRemoveRows({}, at, at);
  rows_.erase(rows_.begin() + at);
  endRemoveRows();
}

void SidebarRows::moveOne(int from, int to) {
  if (from == to) {
    return;
  }
  // Qt names the target as the row to insert before, counted while the moved row is still in
  // place: from 1 to 3 passes 4, from 3 to 1 passes 1. It rejects a move onto the row's own place,
  // hence the early return.
  beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
  core::moveOne(rows_, from, to);
  endMoveRows();
}

SessionSidebarModel::SessionSidebarModel(core::SessionListState* sessions,
                                         core::WorkspaceState* workspaces,
                                         core::SessionStateStore* states,
                                         std::shared_ptr<core::PreferenceStore> prefs,
                                         QObject* parent)
    : QObject(parent), sessions_(sessions), workspaces_(workspaces), states_(states),
      expansion_(std::move(prefs)) {
  if (sessions_) {
    connect(sessions_, &core::SessionListState::sessionsReplaced, this,
            &SessionSidebarModel::regroup);
    connect(sessions_, &core::SessionListState::sessionChanged, this,
            &SessionSidebarModel::sessionChanged);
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
  if (states_) {
    // A row shows what the session's state learnt (its title, first of all) as it learns it.
    connect(states_, &core::SessionStateStore::loadedSessionChanged, this,
            [this](const QString& id) { refreshRowsOf(id, {}); });
  }
  connect(&core::creationWorkspacePath(), &core::OptionalText::changed, this,
          [this] { projectRows_.refresh({SidebarRows::SelectedRole}); });
  // The states may already hold data from before the connections were made.
  regroup();
}

void SessionSidebarModel::start() {
  expansion_.restore();
  emit expansionChanged();
  relayout();
  // Headers already shown before the open groups were known show them now.
  projectRows_.refresh({SidebarRows::ExpandedRole});
  refresh();
}

void SessionSidebarModel::followMinutes(MinuteClock* clock) {
  clock_ = [clock = QPointer<MinuteClock>(clock)] {
    return clock ? clock->now() : std::chrono::system_clock::now();
  };
  QObject::connect(clock, &MinuteClock::minuteChanged, this, [this] {
    projectRows_.refresh({SidebarRows::AgeRole});
    chatRows_.refresh({SidebarRows::AgeRole});
  });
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
  // The header's row compares equal whether open or closed, so relayout() announces nothing for it
  // and the new flag has to be told here.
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

QString SessionSidebarModel::deleteSessionText(const QString& id) const {
  return screens::deleteSessionText(shownSession({.header = false, .key = {}, .id = id}));
}

QString SessionSidebarModel::removeProjectText(const QString& key) const {
  const auto* g = group(key);
  // Without such a group the key stands in for the title and the count is 0, which drops the
  // sentence on hidden sessions.
  return screens::removeProjectText(g ? g->title : key, g ? static_cast<int>(g->ids.size()) : 0);
}

bool SessionSidebarModel::projectHoldsSession(const QString& key, const QString& id) const {
  const auto* g = group(key);
  return g != nullptr && std::ranges::find(g->ids, id) != g->ids.end();
}

QString SessionSidebarModel::body() const {
  // Loading and error replace the groups only while there is no project to show; a reload with
  // projects in place keeps them visible, and its error can still be read from errorText().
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
    // Set before the project unfolds, so that the rows it inserts already read the new selection.
    openSessionId_ = id;
    // A session opened in a folded project (a new one, say) would be out of sight.
    const Session* opened = listed(id);
    const QString key = opened ? QString::fromStdString(opened->workspace_path()) : QString();
    // An unlisted session, one without a folder or one whose folder has no group unfolds nothing.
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
  std::optional<Session> loaded =
      states_ ? states_->loadedSessionFor(row.id) : std::optional<Session>();
  const Session* entry = listed(row.id);
  if (entry == nullptr) {
    return loaded.value_or(Session{});
  }
  // The list alone hears of a terminal's end, of its run again and of the titles its program
  // sets; a chat's state hears of its new title before the list does. So the list's record, with
  // the title and time of the state's when those are no older.
  Session shown = *entry;
  // With the list's time at 100, a state at 100 or 101 gives its title and time; one at 99 leaves
  // the list's.
  if (loaded && !isOlder(loaded->updated_at(), entry->updated_at())) {
    shown.set_title(loaded->title());
    *shown.mutable_updated_at() = loaded->updated_at();
  }
  return shown;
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
  // Terminal sessions are answered from the record alone, so their states are not fetched or
  // watched here.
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
  // Views read markers again and again; a remembered state that is still the same one is already
  // connected. A different state under the id gets its own connections.
  auto& watched = watched_[id];
  core::SessionState* state = states_->getSession(id);
  if (watched == state) {
    return;
  }
  watched = state;
  // Reading a marker is const, yet the slots run on this model; with `self` as context they end
  // when it does.
  auto* self = const_cast<SessionSidebarModel*>(this);
  const auto changed = [self, id] { self->refreshRowsOf(id, kMarkerRoles); };
  connect(state, &core::SessionState::unreadChanged, self, changed);
  connect(state, &core::SessionState::activityStatusChanged, self, changed);
}

void SessionSidebarModel::regroup() {
  const auto& sessions = sessions_ ? sessions_->sessions() : kNoSessions;
  // A session listed before keeps its entry, moved over whole with its id text, so a reload of
  // thousands of sessions allocates only for the sessions it brings.
  std::unordered_map<std::string, Listed> listed;
  listed.reserve(sessions.size());
  std::vector<QString> ids;
  ids.reserve(sessions.size());
  std::vector<QString> changed;
  for (const auto& s : sessions) {
    const std::size_t print = rowPrint(s);
    // Extracting takes the map node itself, so its strings are not copied. What stays behind in
    // listed_ is gone from the list and is dropped when the new map replaces it.
    auto entry = listed_.extract(s.id());
    if (entry.empty()) {
      // New sessions are not put in `changed`, as their rows are inserted and read afresh. A
      // repeated id finds the entry it already has, so `ids` still gains one text for each
      // session.
      const auto at = listed.try_emplace(
          s.id(),
          Listed{.id = QString::fromStdString(s.id()), .path = s.workspace_path(), .print = print});
      ids.push_back(at.first->second.id);
      continue;
    }
    Listed& kept = entry.mapped();
    if (kept.print != print) {
      changed.push_back(kept.id);
      kept.print = print;
    }
    kept.path = s.workspace_path();
    ids.push_back(kept.id);
    listed.insert(std::move(entry));
  }
  listed_ = std::move(listed);

  // The grouping returns positions in `sessions`, which `ids` matches one for one.
  const auto indexed =
      core::groupSessionIndices(sessions, workspaces_ ? workspaces_->workspaces() : kNoWorkspaces);
  // The groups and the folder index keep their containers from the last regroup.
  groups_.resize(indexed.size());
  for (auto& [path, at] : groupsByPath_) {
    at.clear();
  }
  for (std::size_t n = 0; n < indexed.size(); ++n) {
    const auto& g = indexed[n];
    Group& kept = groups_[n];
    kept.key = g.key;
    kept.title = g.title;
    kept.workspace = g.workspace;
    kept.ids.clear();
    kept.ids.reserve(g.sessions.size());
    for (const std::size_t i : g.sessions) {
      kept.ids.push_back(ids[i]);
    }
    // Chats go under the empty path. A path with no entry here has no group, so its sessions have
    // no rows.
    groupsByPath_[g.workspace ? g.workspace->workspace_path() : std::string()].push_back(
        static_cast<int>(n));
  }
  std::erase_if(groupsByPath_, [](const auto& entry) { return entry.second.empty(); });
  // Rows come first, because refreshRowsOf() computes positions that must match the rows shown.
  relayout();
  // Rows of sessions whose title, times or end changed show them anew; refreshing every row
  // instead costs the list view time in proportion to the whole list.
  constexpr std::size_t kRefreshAll = 64;
  // 64 changes are still announced row by row, each with a search through its group; 65 refresh
  // both lists whole.
  if (changed.size() > kRefreshAll) {
    projectRows_.refresh({});
    chatRows_.refresh({});
    return;
  }
  for (const QString& id : changed) {
    refreshRowsOf(id, {});
  }
}

void SessionSidebarModel::sessionChanged(const QString& id) {
  const Session* now = listed(id);
  const std::string key = id.toStdString();
  // The list already has the new record while listed_ still has the old folder, so the two tell
  // where the session was and where it belongs now.
  const auto was = listed_.find(key);
  const std::vector<int>& before = was != listed_.end() ? groupsOf(was->second.path) : kNoGroups;
  const std::vector<int>& after = now != nullptr ? groupsOf(now->workspace_path()) : kNoGroups;
  // Ids and rows change together, group by group, because shownRow() counts the ids of the groups
  // before.
  for (const int g : before) {
    auto& ids = groups_[static_cast<std::size_t>(g)].ids;
    const auto from = static_cast<std::size_t>(std::ranges::find(ids, id) - ids.begin());
    const auto shownFrom = shownRow(g, from);
    // The id leaves before placeIn() searches, since the search needs the remaining ids in list
    // order. With [a, b, c] and c now first in the list, `from` is 2, [a, b] remains, `to` is 0,
    // and the row moves from the group's third place to its first.
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(from));
    if (&before == &after) {
      // The same group: the row moves to its new place.
      const std::size_t to = placeIn(groups_[static_cast<std::size_t>(g)], id);
      ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(to), id);
      if (shownFrom) {
        rowsOf(g).moveOne(*shownFrom, *shownRow(g, to));
      }
    } else if (shownFrom) {
      rowsOf(g).removeOne(*shownFrom);
    }
  }
  if (now == nullptr) {
    if (was != listed_.end()) {
      listed_.erase(was);
    }
    return;
  }
  if (&before != &after) {
    for (const int g : after) {
      auto& group = groups_[static_cast<std::size_t>(g)];
      const std::size_t to = placeIn(group, id);
      group.ids.insert(group.ids.begin() + static_cast<std::ptrdiff_t>(to), id);
      if (const auto at = shownRow(g, to)) {
        rowsOf(g).insertOne(*at, {.header = false, .key = group.key, .id = id});
      }
    }
  }
  // Written last, as the old path was needed above, but before refreshRowsOf(), which finds the
  // groups through this entry.
  listed_[key] = Listed{.id = id, .path = now->workspace_path(), .print = rowPrint(*now)};
  refreshRowsOf(id, {});
}

const std::vector<int>& SessionSidebarModel::groupsOf(const std::string& path) const {
  const auto it = groupsByPath_.find(path);
  return it == groupsByPath_.end() ? kNoGroups : it->second;
}

// A binary search, valid only while group.ids keeps the list's order; it gives the place before
// the first session that does not precede this one in the list.
std::size_t SessionSidebarModel::placeIn(const Group& group, const QString& id) const {
  const int row = sessions_->rowOf(id.toStdString());
  return static_cast<std::size_t>(
      std::ranges::partition_point(
          group.ids,
          [&](const QString& other) { return sessions_->rowOf(other.toStdString()) < row; }) -
      group.ids.begin());
}

// Computes where a group's session stands in its list, or none while a fold hides it. Chats have
// no header, so there the place is the row.
std::optional<int> SessionSidebarModel::shownRow(int group, std::size_t at) const {
  const Group& g = groups_[static_cast<std::size_t>(group)];
  if (g.workspace == nullptr) {
    return expansion_.chatsExpanded() ? std::optional(static_cast<int>(at)) : std::nullopt;
  }
  if (!expansion_.projectsExpanded() || !expansion_.isExpanded(g.key)) {
    return std::nullopt;
  }
  // Each project before it shows its header, and its sessions while it is open.
  int row = 0;
  // With an open project of 3 sessions and a folded one before it, `row` becomes 4 + 1 = 5, and
  // place 1 in this group is shown at 5 + 1 + 1 = 7.
  for (int i = 0; i < group; ++i) {
    const Group& before = groups_[static_cast<std::size_t>(i)];
    if (before.workspace != nullptr) {
      row += 1 + (expansion_.isExpanded(before.key) ? static_cast<int>(before.ids.size()) : 0);
    }
  }
  return row + 1 + static_cast<int>(at);
}

SidebarRows& SessionSidebarModel::rowsOf(int group) {
  return groups_[static_cast<std::size_t>(group)].workspace ? projectRows_ : chatRows_;
}

void SessionSidebarModel::refreshRowsOf(const QString& id, const QList<int>& roles) const {
  const auto it = listed_.find(id.toStdString());
  // An unlisted id has no rows to find; a row hidden by a fold is skipped below and reads fresh
  // content when it is opened.
  if (it == listed_.end()) {
    return;
  }
  auto* self = const_cast<SessionSidebarModel*>(this);
  for (const int g : groupsOf(it->second.path)) {
    const auto& ids = groups_[static_cast<std::size_t>(g)].ids;
    const auto at = static_cast<std::size_t>(std::ranges::find(ids, id) - ids.begin());
    if (const auto row = shownRow(g, at)) {
      self->rowsOf(g).refreshRow(*row, roles);
    }
  }
}

// Has to lay rows out by the same rules as shownRow(), which computes positions without looking at
// them; replace() then announces only the difference.
void SessionSidebarModel::relayout() {
  const auto rowsOf = [&](const Group& g, std::vector<SidebarRows::Row>& out) {
    for (const QString& id : g.ids) {
      out.push_back({.header = false, .key = g.key, .id = id});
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

// Finds projects only, not the chats. The pointer goes into groups_ and holds until the next
// regroup() may resize it.
const SessionSidebarModel::Group* SessionSidebarModel::group(const QString& key) const {
  const auto it = std::ranges::find_if(
      groups_, [&](const auto& g) { return g.workspace != nullptr && g.key == key; });
  return it == groups_.end() ? nullptr : &*it;
}

// Asks the list itself rather than listed_, so it already sees a change that sessionChanged() has
// yet to take in.
const Session* SessionSidebarModel::listed(const QString& id) const {
  return sessions_ ? sessions_->find(id.toStdString()) : nullptr;
}

} // namespace client::screens
#include "moc_sidebar_model.cpp"
