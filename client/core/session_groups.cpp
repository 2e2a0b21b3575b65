/*
 * Groups sessions by comparing workspace paths as exact text. groupSessionIndices works on
 * positions, with one pass over the sessions and one over the projects; buildSessionGroups turns
 * those positions into copies, so its result no longer depends on the inputs. The observable text
 * for the creation screen shares no state with the grouping.
 */
#include "client/core/session_groups.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace client::core {

namespace spb = varo::session::v1;
namespace wpb = varo::workspace::v1;

std::vector<SessionGroupIndex> groupSessionIndices(const std::vector<spb::Session>& sessions,
                                                   const std::vector<wpb::Workspace>& workspaces) {
  // The keys view the path strings inside `sessions`, so no path is copied; they hold because the
  // map ends with this call.
  std::unordered_map<std::string_view, std::vector<std::size_t>> buckets;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    buckets[sessions[i].workspace_path()].push_back(i);
  }
  // Copied, not moved: a folder registered twice lists its sessions under each entry.
  const auto bucket = [&](const std::string& path) {
    auto it = buckets.find(path);
    return it == buckets.end() ? std::vector<std::size_t>{} : it->second;
  };
  std::vector<SessionGroupIndex> groups;
  groups.reserve(workspaces.size() + 1);
  for (const auto& w : workspaces) {
    const QString path = QString::fromStdString(w.workspace_path());
    groups.push_back(SessionGroupIndex{
        .key = path,
        .title = w.name().empty() ? pathBasename(path) : QString::fromStdString(w.name()),
        .sessions = bucket(w.workspace_path()),
        .workspace = &w,
    });
  }
  groups.push_back(SessionGroupIndex{.key = QString(),
                                     .title = QString::fromLatin1(kChatsGroupTitle),
                                     .sessions = bucket(std::string()),
                                     .workspace = nullptr});
  return groups;
}

std::vector<SessionGroup> buildSessionGroups(const std::vector<spb::Session>& sessions,
                                             const std::vector<wpb::Workspace>& workspaces) {
  std::vector<SessionGroup> groups;
  for (auto& g : groupSessionIndices(sessions, workspaces)) {
    std::vector<spb::Session> members;
    members.reserve(g.sessions.size());
    for (const std::size_t i : g.sessions) {
      members.push_back(sessions[i]);
    }
    groups.push_back(SessionGroup{
        .key = std::move(g.key),
        .title = std::move(g.title),
        .sessions = std::move(members),
        .workspace = g.workspace ? std::optional(*g.workspace) : std::nullopt,
    });
  }
  return groups;
}

QString pathBasename(const QString& path) {
  // A plain scan: this runs for every unnamed project at every regroup.
  const auto isSeparator = [](QChar c) { return c == u'/' || c == u'\\'; };
  // Trailing separators go first, then the scan runs back to the one before the name. For
  // "/srv/app/" `end` goes from 9 to 8 and `start` stops at 5, giving "app"; for "/" both reach 0
  // and the path comes back whole.
  qsizetype end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) {
    --end;
  }
  qsizetype start = end;
  while (start > 0 && !isSeparator(path[start - 1])) {
    --start;
  }
  return start == end ? path : path.mid(start, end - start);
}

// None and the empty text are different values here, so going from one to the other emits
// `changed` although text() reads the same.
void OptionalText::set(std::optional<QString> value) {
  if (value_ != value) {
    value_ = std::move(value);
    emit changed();
  }
}

// As a QObject the value belongs to the thread that makes the first call.
OptionalText& creationWorkspacePath() {
  static OptionalText value;
  return value;
}

} // namespace client::core
#include "moc_session_groups.cpp"
