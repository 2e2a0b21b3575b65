// The session list grouped by project folder, as the sidebar and the mobile session list show
// it: one group per registered project in the project list's order, then always the group of
// chats without a project. Grouping looks only at the session's workspace path; a session in a
// folder that is no registered project is in no group.
//
//   auto groups = buildSessionGroups(list.sessions(), workspaces.workspaces());
//   groups.back().title == "Chats"
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::core {

struct SessionGroup {
  QString key; // the project's folder path; empty for the chats group
  QString title;
  std::vector<varo::session::v1::Session> sessions;
  std::optional<varo::workspace::v1::Workspace> workspace; // none for the chats group
};

inline constexpr const char* kChatsGroupTitle = "Chats";

std::vector<SessionGroup>
buildSessionGroups(const std::vector<varo::session::v1::Session>& sessions,
                   const std::vector<varo::workspace::v1::Workspace>& workspaces);

// The same groups holding positions in `sessions` instead of copies, for views that regroup
// thousands of sessions on every change. `workspace` points into `workspaces`.
struct SessionGroupIndex {
  QString key;
  QString title;
  std::vector<std::size_t> sessions;
  const varo::workspace::v1::Workspace* workspace = nullptr;
};
std::vector<SessionGroupIndex>
groupSessionIndices(const std::vector<varo::session::v1::Session>& sessions,
                    const std::vector<varo::workspace::v1::Workspace>& workspaces);

// The last non-empty piece of the path split at "/" and "\"; the path itself when none is left.
QString pathBasename(const QString& path);

// An observable text that may be absent.
class OptionalText : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString value READ text NOTIFY changed)
  Q_PROPERTY(bool hasValue READ hasValue NOTIFY changed)
public:
  using QObject::QObject;
  [[nodiscard]] const std::optional<QString>& value() const { return value_; }
  [[nodiscard]] QString text() const { return value_.value_or(QString()); }
  [[nodiscard]] bool hasValue() const { return value_.has_value(); }
  void set(std::optional<QString> value);

signals:
  void changed();

private:
  std::optional<QString> value_;
};

// The project folder chosen on the session-creation screen (the empty text for a chat without a
// project), none until first chosen; the sidebar marks the group the new session will join. One
// for the whole application, made on first use.
OptionalText& creationWorkspacePath();

} // namespace client::core
