// The channel "varo/external_apps": the editors, file managers and terminals installed here, from
// the XDG desktop entries of the data folders, and opening a project folder or file in one.
// Ids are desktop-file ids ("org.example.Editor.desktop"). A terminal is only ever handed a
// folder: handed a file, it would run it.
//
//   ExternalApps apps({.dataDirs = ExternalApps::defaultDataDirs()});
//   apps.attach(channels);
#pragma once

#include <optional>

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include "client/desktop/channels.h"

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

class ExternalApps : public QObject {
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

  void handle(const MethodCall& call, const Reply& reply);
  void attach(MethodChannels& channels);

private:
  void list(const Reply& reply);
  void open(const QVariant& arguments, const Reply& reply);
  [[nodiscard]] QString findIcon(const QString& icon) const;

  Options options_;
};

} // namespace client::desktop
