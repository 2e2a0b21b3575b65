/*
 * Sorts a clicked link into an action and carries it out. open passes the link and the result of
 * its local check to decide_message_link, which relies on message_link_file_path for paths, and
 * then acts on the returned decision. A file path waits in pendingPath_ until confirm or dismiss
 * clears it, and a new file link replaces it. open_in_selected_app joins two answers from the port
 * before it starts the application.
 */
#include "client/chat/message_links.h"

#include <memory>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace client::chat {

QString strip_location_suffix(const QString& path) {
  // The first group is lazy so that both number groups can match: "a.cpp:12:5" gives "a.cpp",
  // while a greedy one would keep ":12". At most two go, so "a:1:2:3" gives "a:1".
  static const QRegularExpression suffix(QStringLiteral("^(.*?)(?::\\d+){1,2}$"),
                                         QRegularExpression::DotMatchesEverythingOption);
  const auto match = suffix.match(path);
  return match.hasMatch() ? match.captured(1) : path;
}

std::optional<QString> message_link_file_path(const QString& link, const QString& working_dir) {
  const QUrl url(link.trimmed(), QUrl::StrictMode);
  if (!url.isValid())
    return std::nullopt;
  if (url.scheme() == QStringLiteral("file")) {
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost"))
      return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty())
      return std::nullopt;
    return strip_location_suffix(path);
  }
  // Another scheme, a "//host/x" form or a bare "#part" names no local path.
  if (!url.scheme().isEmpty() || !url.authority().isEmpty() || url.path().isEmpty())
    return std::nullopt;
  const QString path = strip_location_suffix(url.path(QUrl::FullyDecoded));
  if (path.startsWith(u'/') || working_dir.isEmpty())
    return path;
  return QDir::cleanPath(working_dir + u'/' + path);
}

LinkDecision decide_message_link(const QString& link, bool local_server, const QString& working_dir,
                                 const std::function<bool(const QString&)>& is_folder) {
  const QString trimmed = link.trimmed();
  const QUrl url(trimmed, QUrl::StrictMode);
  if (trimmed.isEmpty() || !url.isValid())
    return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"))
    return {LinkAction::open_web, trimmed};
  // The server's files are this machine's only when the server is this client's own.
  if (!local_server)
    return {};
  const auto path = message_link_file_path(trimmed, working_dir);
  if (!path)
    return {};
  if (is_folder && is_folder(*path))
    return {LinkAction::open_folder, *path};
  return {LinkAction::ask_file, *path};
}

void open_in_selected_app(kit::ExternalAppsPort& port, const QString& path,
                          std::function<void(bool)> done) {
  // The outer optional of stored tells whether the preference was answered, the inner one whether
  // a value was stored; an empty inner value still counts as an answer.
  struct Pending {
    std::optional<std::vector<kit::ExternalApp>> apps;
    std::optional<std::optional<QString>> stored;
  };
  auto pending = std::make_shared<Pending>();
  QPointer<kit::ExternalAppsPort> guard(&port);
  // Both callbacks call this, in whichever order they come; the first returns early and the second
  // does the work. The state is shared because the callbacks may outlive this call.
  auto finish = [guard, pending, path, done = std::move(done)] {
    if (!pending->apps || !pending->stored)
      return;
    const auto report = [&done](bool ok) {
      if (done)
        done(ok);
    };
    if (!guard || pending->apps->empty())
      return report(false);
    const auto& apps = *pending->apps;
    // The first application stays chosen when nothing is stored or the stored id is not in the
    // list.
    auto chosen = apps.front();
    for (const auto& app : apps)
      if (*pending->stored && app.id == **pending->stored)
        chosen = app;
    guard->openApp(chosen.id, path, [guard, done](kit::OpenOutcome outcome) {
      if (outcome == kit::OpenOutcome::platform_error && guard)
        guard->listApps(true, [](std::vector<kit::ExternalApp>) {});
      if (done)
        done(outcome == kit::OpenOutcome::opened);
    });
  };
  port.listApps(false, [pending, finish](std::vector<kit::ExternalApp> apps) {
    pending->apps = std::move(apps);
    finish();
  });
  port.readPreference(QString::fromLatin1(kit::kOpenInAppPreference),
                      [pending, finish](std::optional<QString> value) {
                        pending->stored = std::move(value);
                        finish();
                      });
}

void MessageLinkOpener::open(const QString& link) {
  // Without a port, or with webOnly_, local is false and no folder or file decision comes back, so
  // the folder case below can dereference port_.
  const bool local = !webOnly_ && port_ && port_->holdsServerStart();
  const auto folder = isFolder ? isFolder : [](const QString& p) { return QFileInfo(p).isDir(); };
  const auto decision = decide_message_link(link, local, workingDirectory_, folder);
  switch (decision.action) {
  case LinkAction::ignore:
    return;
  case LinkAction::open_web:
    if (openUrl)
      openUrl(QUrl(decision.target));
    else
      QDesktopServices::openUrl(QUrl(decision.target));
    return;
  case LinkAction::open_folder:
    open_in_selected_app(*port_, decision.target);
    return;
  case LinkAction::ask_file:
    setPendingPath(decision.target);
    return;
  }
}

void MessageLinkOpener::confirm() {
  // Copied first because clearing pendingPath_ would lose it. The local check is repeated, since
  // the port may have changed while the question was open.
  const QString path = pendingPath_;
  setPendingPath({});
  if (!path.isEmpty() && port_ && port_->holdsServerStart())
    open_in_selected_app(*port_, path);
}

void MessageLinkOpener::dismiss() {
  setPendingPath({});
}

void MessageLinkOpener::setPendingPath(const QString& path) {
  if (path == pendingPath_)
    return;
  pendingPath_ = path;
  emit pendingPathChanged();
}

} // namespace client::chat
#include "moc_message_links.cpp"
