// What a click on a link inside a chat message does. Web links open in the browser. A path or
// file link names a file on the server's machine, so it is opened only when this client runs
// its own local server; then a folder opens in the chosen external application at once, while a
// file is opened only after the user said yes (an agent wrote the link, and a file handed to the
// wrong application can run). Links from a remote server never open local paths.
//
//   MessageLinkOpener opener;           // QML: VaroMessageLinkOpener { port: externalApps }
//   opener.open("src/main.cpp:12");     // asks: pendingPath is the file, then confirm()
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "client/kit/open_in_app.h"

namespace client::chat {

// Drops one or two trailing ":<digits>" groups (a line, a line and a column).
[[nodiscard]] QString strip_location_suffix(const QString& path);
// The local path a link names: a file URI on no host or "localhost", or a bare path (a relative
// one resolved against `working_dir`); none for anything else.
[[nodiscard]] std::optional<QString> message_link_file_path(const QString& link,
                                                            const QString& working_dir);

enum class LinkAction { ignore, open_web, open_folder, ask_file };
struct LinkDecision {
  LinkAction action = LinkAction::ignore;
  QString target; // the URL for the web, else the local path
  bool operator==(const LinkDecision&) const = default;
};
[[nodiscard]] LinkDecision
decide_message_link(const QString& link, bool local_server, const QString& working_dir,
                    const std::function<bool(const QString&)>& is_folder);

// Opens `path` with the application stored as the user's choice, or the first one listed;
// after a platform failure the list is refreshed. `done` gets whether it opened.
void open_in_selected_app(kit::ExternalAppsPort& port, const QString& path,
                          std::function<void(bool)> done = {});

class MessageLinkOpener : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroMessageLinkOpener)
  Q_PROPERTY(client::kit::ExternalAppsPort* port MEMBER port_ NOTIFY portChanged)
  Q_PROPERTY(QString workingDirectory MEMBER workingDirectory_ NOTIFY workingDirectoryChanged)
  // Only web links open (the phone): a path means nothing on a phone, whatever server it names.
  Q_PROPERTY(bool webOnly MEMBER webOnly_ NOTIFY webOnlyChanged)
  // The file waiting for the user's yes; empty when none.
  Q_PROPERTY(QString pendingPath READ pendingPath NOTIFY pendingPathChanged)

public:
  using QObject::QObject;
  // Both replaceable in tests.
  std::function<void(const QUrl&)> openUrl;
  std::function<bool(const QString&)> isFolder;

  [[nodiscard]] QString pendingPath() const { return pendingPath_; }
  void setPort(kit::ExternalAppsPort* port) { port_ = port; }
  void setWorkingDirectory(const QString& dir) { workingDirectory_ = dir; }
  void setWebOnly(bool web_only) { webOnly_ = web_only; }

  Q_INVOKABLE void open(const QString& link);
  // The user said yes to the pending file (opened in the chosen application) or no.
  Q_INVOKABLE void confirm();
  Q_INVOKABLE void dismiss();

signals:
  void portChanged();
  void workingDirectoryChanged();
  void webOnlyChanged();
  void pendingPathChanged();

private:
  void setPendingPath(const QString& path);

  QPointer<kit::ExternalAppsPort> port_;
  QString workingDirectory_;
  QString pendingPath_;
  bool webOnly_ = false;
};

} // namespace client::chat
