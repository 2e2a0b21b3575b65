/*
 * Turns sessions into the sidebar's short texts and markers with plain functions, and remembers
 * which groups and sections are open. The functions keep no state, and the caller passes in the
 * time an age is measured at. SidebarExpansion changes its memory at once and writes changes to
 * the preference store, but only after restore() has read what is stored there.
 */
#include "client/screens/session_sidebar.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace client::screens {
namespace {

// Absent or other text gives none, so the caller's default applies.
std::optional<bool> storedFlag(const core::PreferenceStore& prefs, const QString& key) {
  const auto v = prefs.getString(key);
  if (v == QLatin1String("true")) {
    return true;
  }
  if (v == QLatin1String("false")) {
    return false;
  }
  return std::nullopt;
}

void storeFlag(core::PreferenceStore& prefs, const QString& key, bool on) {
  prefs.setString(key, on ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

QString ageText(std::int64_t updated, std::chrono::system_clock::time_point now) {
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t d = nowSeconds - updated;
  if (d < 60) {
    return QStringLiteral("now");
  }
  // Each step divides whole numbers and drops the rest: 3599 seconds give 59 minutes and read 59m,
  // while 7199 seconds give 119 minutes, then 1 hour, and read 1h.
  const std::int64_t minutes = d / 60;
  if (minutes < 60) {
    return QString::number(minutes) + QLatin1Char('m');
  }
  const std::int64_t hours = minutes / 60;
  if (hours < 24) {
    return QString::number(hours) + QLatin1Char('h');
  }
  const std::int64_t days = hours / 24;
  if (days < 30) {
    return QString::number(days) + QLatin1Char('d');
  }
  if (days < 360) {
    return QString::number(days / 30) + QStringLiteral("mo");
  }
  // At 360 to 364 days the division gives 0, which max lifts to 1; 729 days still read 1y and 730
  // read 2y.
  return QString::number(std::max<std::int64_t>(1, days / 365)) + QLatin1Char('y');
}

std::optional<QString> sessionAge(const Session& session,
                                  std::chrono::system_clock::time_point now) {
  if (!session.has_updated_at()) {
    return std::nullopt;
  }
  return ageText(session.updated_at().seconds(), now);
}

QString sessionTitle(const Session& session) {
  return session.title().empty() ? QStringLiteral("Untitled session")
                                 : QString::fromStdString(session.title());
}

std::optional<SessionMarker> agentSessionMarker(bool unread, Activity activity) {
  // A running, waiting or failed session shows that even when unread; only Idle leaves the switch
  // and lets `unread` count.
  switch (activity) {
  case Activity::Running:
    return SessionMarker{MarkerTone::Activity, QStringLiteral("Running"), true};
  case Activity::WaitingPermission:
    return SessionMarker{MarkerTone::Tertiary, QStringLiteral("Needs approval"), false};
  case Activity::Failed:
    return SessionMarker{MarkerTone::Error, QStringLiteral("Failed"), false};
  case Activity::Idle:
    break;
  }
  if (unread) {
    return SessionMarker{MarkerTone::Accent, QStringLiteral("Unread"), false};
  }
  return std::nullopt;
}

bool isTerminalSession(const Session& session) {
  return session.kind() == varo::session::v1::SESSION_KIND_TERMINAL;
}

std::optional<SessionMarker> terminalSessionMarker(const Session& session) {
  if (session.has_terminal_exit()) {
    return SessionMarker{MarkerTone::Error, QStringLiteral("Process ended"), false};
  }
  return std::nullopt;
}

bool canKillSession(const Session& session) {
  return isTerminalSession(session) && !session.has_terminal_exit();
}

QString serverStatusLabel(bool ownServer, const QString& serverName) {
  const QString name = ownServer                        ? QStringLiteral("Local server")
                       : serverName.trimmed().isEmpty() ? QStringLiteral("Server")
                                                        : serverName.trimmed();
  return name + QStringLiteral(" · Connected");
}

QString deleteSessionText(const Session& session) {
  return QStringLiteral("Delete “") + sessionTitle(session) +
         QStringLiteral("”? This permanently removes the session and its history.");
}

// The text begins with a space because removeProjectText() appends it straight after its own last
// sentence.
QString hiddenSessionsText(int sessions) {
  if (sessions <= 0) {
    return {};
  }
  return QStringLiteral(" Its %1 session%2 are hidden until you add the folder again.")
      .arg(sessions)
      .arg(sessions == 1 ? QString() : QStringLiteral("s"));
}

QString removeProjectText(const QString& title, int sessions) {
  return QStringLiteral("Remove “") + title +
         QStringLiteral("” from Varo? The folder on disk is not touched.") +
         hiddenSessionsText(sessions);
}

SidebarExpansion::SidebarExpansion(std::shared_ptr<core::PreferenceStore> prefs)
    : prefs_(std::move(prefs)) {}

void SidebarExpansion::restore() {
  // Keys toggled before this call were kept in memory only, so the merged set has to be stored at
  // the end.
  const bool toggledBefore = !keys_.empty();
  if (const auto stored = prefs_->getString(kWorkspacesKey)) {
    // Text that is not a JSON array parses to an empty one and adds no keys; entries that are not
    // strings, or are empty, are passed over.
    for (const auto& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
      if (v.isString() && !v.toString().isEmpty()) {
        keys_.insert(v.toString());
      }
    }
  }
  projects_ = storedFlag(*prefs_, kProjectsKey).value_or(true);
  chats_ = storedFlag(*prefs_, kChatsKey).value_or(true);
  // storeKeys() does nothing until this is set, so it comes before the write below.
  restored_ = true;
  if (toggledBefore) {
    storeKeys();
  }
}

void SidebarExpansion::toggleWorkspace(const QString& key) {
  // erase() returns 0 for a key that was not in the set, meaning the group was closed, and so it
  // is opened.
  if (!keys_.erase(key)) {
    keys_.insert(key);
  }
  storeKeys();
}

void SidebarExpansion::toggleProjectsSection() {
  projects_ = !projects_;
  // A flip made before restore() is not written, and restore() then replaces it, unlike the
  // workspace keys, which are merged.
  if (restored_) {
    storeFlag(*prefs_, kProjectsKey, projects_);
  }
}

void SidebarExpansion::toggleChatsSection() {
  chats_ = !chats_;
  if (restored_) {
    storeFlag(*prefs_, kChatsKey, chats_);
  }
}

// `workspaces` has to be the full list: a folder absent from it loses its key, and an empty list
// clears them all.
void SidebarExpansion::dropMissing(const std::vector<varo::workspace::v1::Workspace>& workspaces) {
  std::set<QString> present;
  for (const auto& w : workspaces) {
    present.insert(QString::fromStdString(w.workspace_path()));
  }
  const auto removed =
      std::erase_if(keys_, [&](const QString& key) { return !present.contains(key); });
  if (removed > 0) {
    storeKeys();
  }
}

void SidebarExpansion::storeKeys() {
  // Writing before the stored list is read would replace it with the few keys toggled so far.
  if (!restored_) {
    return;
  }
  QJsonArray list;
  for (const QString& key : keys_) { // a std::set iterates in sorted order
    list.append(key);
  }
  // Folders /b and /a are stored as ["/a","/b"], the array restore() reads.
  prefs_->setString(kWorkspacesKey,
                    QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

} // namespace client::screens
