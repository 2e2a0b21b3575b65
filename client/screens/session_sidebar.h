// The session sidebar's rules: the age text and status marker of a tile, the footer's server
// label, the dialogs' texts, and the remembered open project groups and sections.
//
//   sessionAge(session, now)                 // "5m", "3d", "1y"; none without an update time
//   SidebarExpansion e(prefs);
//   e.restore(); e.toggleWorkspace("/src/a"); // stored sorted under its key
//   e.dropMissing(workspaces);               // after a project list load
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>

#include "client/core/connection_history.h"
#include "client/core/session_state.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::screens {

using Session = varo::session::v1::Session;

// The short age of a time `updated` seconds since the epoch at `now`: "now" under a minute (or
// in the future), then minutes "m", hours "h", days "d" under 30, months of 30 days "mo", and
// years of 365 days "y". From 360 days on a month count would read 12mo; it reads 1y instead.
[[nodiscard]] QString ageText(std::int64_t updated, std::chrono::system_clock::time_point now);
[[nodiscard]] std::optional<QString> sessionAge(const Session& session,
                                                std::chrono::system_clock::time_point now);

[[nodiscard]] QString sessionTitle(const Session& session);

enum class MarkerTone { Activity, Tertiary, Error, Accent };
struct SessionMarker {
  MarkerTone tone;
  QString label; // for accessibility, not drawn
  bool pulses;
  bool operator==(const SessionMarker&) const = default;
};
using Activity = core::SessionState::ActivityStatus;
// Agent sessions: the activity, or "Unread" while idle and unread. Terminal sessions: "Process
// ended" once exited.
[[nodiscard]] std::optional<SessionMarker> agentSessionMarker(bool unread, Activity activity);
[[nodiscard]] std::optional<SessionMarker> terminalSessionMarker(const Session& session);
[[nodiscard]] bool isTerminalSession(const Session& session);
// "Kill Process" is offered for a terminal session still running.
[[nodiscard]] bool canKillSession(const Session& session);

// The footer's server label: "Local server" only for the server this client runs itself.
[[nodiscard]] QString serverStatusLabel(bool ownServer, const QString& serverName);

[[nodiscard]] QString deleteSessionText(const Session& session);
[[nodiscard]] QString removeProjectText(const QString& title, int sessions);
// " Its n session(s) are hidden until you add the folder again."; empty for none.
[[nodiscard]] QString hiddenSessionsText(int sessions);

// The open project groups and the two section flags, kept in the preferences store.
class SidebarExpansion {
public:
  static inline const QString kWorkspacesKey = QStringLiteral("varo.sidebar.expanded_workspaces");
  static inline const QString kProjectsKey =
      QStringLiteral("varo.sidebar.projects_section_expanded");
  static inline const QString kChatsKey = QStringLiteral("varo.sidebar.chats_section_expanded");

  explicit SidebarExpansion(std::shared_ptr<core::PreferenceStore> prefs);

  // Adds the stored keys to those toggled so far and takes the stored section flags (true when
  // none is stored). Until then toggles live in memory only.
  void restore();
  [[nodiscard]] const std::set<QString>& expanded() const { return keys_; }
  [[nodiscard]] bool isExpanded(const QString& key) const { return keys_.contains(key); }
  [[nodiscard]] bool projectsExpanded() const { return projects_; }
  [[nodiscard]] bool chatsExpanded() const { return chats_; }
  void toggleWorkspace(const QString& key);
  void toggleProjectsSection();
  void toggleChatsSection();
  // Forgets the keys of folders no longer registered, so a folder added again later opens
  // collapsed and the stored list does not grow without bound.
  void dropMissing(const std::vector<varo::workspace::v1::Workspace>& workspaces);

private:
  void storeKeys();

  std::shared_ptr<core::PreferenceStore> prefs_;
  std::set<QString> keys_;
  bool projects_ = true;
  bool chats_ = true;
  bool restored_ = false;
};

} // namespace client::screens
