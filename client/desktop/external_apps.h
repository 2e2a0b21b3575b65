// The editors, file managers and terminals installed here, from the XDG desktop entries of the
// data folders, and opening a project folder or file in one. Ids are desktop-file ids
// ("org.example.Editor.desktop"). A terminal is only ever handed a folder: handed a file, it would
// run it. The client calls the two operations in C++ (`ExternalAppsHost`); the shell's channel
// "varo/external_apps" offers the same two by name.
//
//   ExternalApps apps({.dataDirs = ExternalApps::defaultDataDirs()});
//   apps.attach(channels);
//   apps.listApps([](std::vector<kit::ExternalApp> installed) { ... });
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include "client/desktop/channels.h"
#include "client/kit/open_in_app.h"

namespace client::desktop {

inline const QString kExternalAppsChannel = QStringLiteral("varo/external_apps");

// The keys of a desktop entry's main group that are read here (values unescaped, no locale).
struct DesktopEntry {
  QString type;
  QString name;
  QString exec;
  QString icon;
  QString tryExec;
  bool hidden = false;
  bool noDisplay = false;
  bool terminal = false;
  QStringList categories;
  QStringList mimeTypes;
};

[[nodiscard]] std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& text);
// The Exec line as arguments: quoting undone, %f %F %u %U become `path`, %% a percent sign,
// every other field code (%i %c %k ...) dropped.
[[nodiscard]] QStringList expandExec(const QString& exec, const QString& path);

enum class AppRole { editor, fileManager, terminal };

struct InstalledApp {
  QString id;
  QString name;
  AppRole role = AppRole::editor;
  QString exec;
  QString iconPath; // empty: none found
};

// What the shell offers the client about external applications.
class ExternalAppsHost {
public:
  virtual ~ExternalAppsHost() = default;
  // The installed applications that have an icon to show, by name; answered later, on the
  // calling thread. Never fails.
  virtual void listApps(std::function<void(std::vector<kit::ExternalApp>)> done) = 0;
  // Starts the application on the folder or file; a platform error "not_found" or "open_failed".
  virtual std::expected<void, ChannelError> openApp(const QString& id, const QString& path) = 0;
};

class ExternalApps : public QObject, public ExternalAppsHost {
  Q_OBJECT
public:
  struct Options {
    // $XDG_DATA_HOME first, then $XDG_DATA_DIRS: earlier folders win for the same id.
    QStringList dataDirs;
  };
  [[nodiscard]] static QStringList defaultDataDirs();

  explicit ExternalApps(Options options, QObject* parent = nullptr);

  // The editors, file managers and terminals that can be started, by name.
  [[nodiscard]] std::vector<InstalledApp> installed() const;
  // The icon drawn into 64 by 64 pixels with alpha; a null image when it cannot be read.
  [[nodiscard]] static QImage renderIcon(const QString& path);

  void listApps(std::function<void(std::vector<kit::ExternalApp>)> done) override;
  std::expected<void, ChannelError> openApp(const QString& id, const QString& path) override;

  // The channel's "list" (a list of maps {id, name, icon}) and "open" ({id, path}).
  void handle(const MethodCall& call, const Reply& reply);
  void attach(MethodChannels& channels);

private:
  [[nodiscard]] QString findIcon(const QString& icon) const;

  Options options_;
};

} // namespace client::desktop
