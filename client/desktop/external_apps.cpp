#include "client/desktop/external_apps.h"

#include <algorithm>
#include <map>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QThreadPool>

namespace client::desktop {

namespace {

QString unescapeValue(const QString& value) {
  QString out;
  out.reserve(value.size());
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != u'\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const QChar next = value[++i];
    // "\\" and "\;" and anything else not listed: the character itself.
    static const QString from = QStringLiteral("sntr");
    static const QString to = QStringLiteral(" \n\t\r");
    const qsizetype at = from.indexOf(next);
    out += at < 0 ? next : to[at];
  }
  return out;
}

QStringList listValue(const QString& value) {
  QStringList items = value.split(u';', Qt::SkipEmptyParts);
  for (auto& item : items) {
    item = item.trimmed();
  }
  return items;
}

std::optional<AppRole> roleOf(const DesktopEntry& entry) {
  const auto has = [&](const char* category) {
    return entry.categories.contains(QLatin1String(category));
  };
  if (has("TerminalEmulator")) {
    return AppRole::terminal;
  }
  if (has("FileManager") || entry.mimeTypes.contains(QStringLiteral("inode/directory"))) {
    return AppRole::fileManager;
  }
  if (has("TextEditor") || has("IDE")) {
    return AppRole::editor;
  }
  return std::nullopt;
}

bool tryExecFound(const QString& tryExec) {
  if (tryExec.isEmpty()) {
    return true;
  }
  if (QFileInfo(tryExec).isAbsolute()) {
    return QFileInfo(tryExec).isExecutable();
  }
  return !QStandardPaths::findExecutable(tryExec).isEmpty();
}

QByteArray pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) {
    return {};
  }
  return bytes;
}

} // namespace

std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& text) {
  DesktopEntry entry;
  bool inMain = false;
  bool sawMain = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) {
      continue;
    }
    if (line.startsWith(u'[')) {
      inMain = line == QStringLiteral("[Desktop Entry]");
      sawMain = sawMain || inMain;
      continue;
    }
    if (!inMain) {
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) {
      continue;
    }
    const QString key = line.left(eq).trimmed();
    const QString value = unescapeValue(line.mid(eq + 1).trimmed());
    if (key == QStringLiteral("Type")) {
      entry.type = value;
    } else if (key == QStringLiteral("Name")) {
      entry.name = value;
    } else if (key == QStringLiteral("Exec")) {
      entry.exec = value;
    } else if (key == QStringLiteral("Icon")) {
      entry.icon = value;
    } else if (key == QStringLiteral("TryExec")) {
      entry.tryExec = value;
    } else if (key == QStringLiteral("Hidden")) {
      entry.hidden = value == QStringLiteral("true");
    } else if (key == QStringLiteral("NoDisplay")) {
      entry.noDisplay = value == QStringLiteral("true");
    } else if (key == QStringLiteral("Terminal")) {
      entry.terminal = value == QStringLiteral("true");
    } else if (key == QStringLiteral("Categories")) {
      entry.categories = listValue(value);
    } else if (key == QStringLiteral("MimeType")) {
      entry.mimeTypes = listValue(value);
    }
  }
  if (!sawMain) {
    return std::nullopt;
  }
  return entry;
}

QStringList expandExec(const QString& exec, const QString& path) {
  // Split into arguments first: quoting belongs to the line, not to the path put in later.
  QStringList words;
  QString word;
  bool inWord = false;
  bool quoted = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == u'"') {
        quoted = false;
      } else if (c == u'\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == u'"') {
      quoted = true;
      inWord = true;
    } else if (c.isSpace()) {
      if (inWord) {
        words << word;
        word.clear();
        inWord = false;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) {
    words << word;
  }

  QStringList out;
  for (const QString& w : words) {
    if (w.size() == 2 && w[0] == u'%') {
      const QChar code = w[1];
      if (code == u'f' || code == u'F' || code == u'u' || code == u'U') {
        out << path;
      } else if (code == u'%') {
        out << QStringLiteral("%");
      }
      continue; // %i %c %k and the deprecated codes: nothing
    }
    QString expanded;
    for (qsizetype i = 0; i < w.size(); ++i) {
      if (w[i] == u'%' && i + 1 < w.size()) {
        const QChar code = w[++i];
        if (code == u'%') {
          expanded += u'%';
        } else if (code == u'f' || code == u'F' || code == u'u' || code == u'U') {
          expanded += path;
        }
        continue;
      }
      expanded += w[i];
    }
    out << expanded;
  }
  return out;
}

QStringList ExternalApps::defaultDataDirs() {
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) {
    home = QDir::homePath() + QStringLiteral("/.local/share");
  }
  QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (dirs.isEmpty()) {
    dirs = QStringLiteral("/usr/local/share:/usr/share");
  }
  return QStringList{home} + dirs.split(u':', Qt::SkipEmptyParts);
}

ExternalApps::ExternalApps(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

void ExternalApps::attach(MethodChannels& channels) {
  channels.setHandler(kExternalAppsChannel,
                      [this](const MethodCall& call, const Reply& reply) { handle(call, reply); });
}

std::vector<InstalledApp> ExternalApps::installed() const {
  std::map<QString, bool> seen; // an id found earlier hides the same id further down
  std::vector<InstalledApp> apps;
  for (const QString& dataDir : options_.dataDirs) {
    const QString root = dataDir + QStringLiteral("/applications");
    QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
      files << it.next();
    }
    files.sort();
    for (const QString& file : files) {
      QString id = QDir(root).relativeFilePath(file);
      id.replace(u'/', u'-');
      if (seen.contains(id)) {
        continue;
      }
      seen[id] = true;
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) {
        continue;
      }
      const auto entry = parseDesktopEntry(f.readAll());
      if (!entry || entry->type != QStringLiteral("Application") || entry->hidden ||
          entry->noDisplay || entry->terminal || entry->exec.isEmpty() ||
          !tryExecFound(entry->tryExec)) {
        continue;
      }
      const auto role = roleOf(*entry);
      if (!role) {
        continue;
      }
      apps.push_back({id, entry->name.isEmpty() ? id : entry->name, *role, entry->exec,
                      findIcon(entry->icon)});
    }
  }
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return a.name.localeAwareCompare(b.name) < 0;
  });
  return apps;
}

QString ExternalApps::findIcon(const QString& icon) const {
  if (icon.isEmpty()) {
    return {};
  }
  if (QFileInfo(icon).isAbsolute()) {
    return QFileInfo::exists(icon) ? icon : QString();
  }
  // Largest raster first, then the scalable picture, then the old pixmaps folder.
  static const QStringList sizes{QStringLiteral("256x256"), QStringLiteral("128x128"),
                                 QStringLiteral("96x96"),   QStringLiteral("64x64"),
                                 QStringLiteral("48x48"),   QStringLiteral("32x32")};
  for (const QString& dataDir : options_.dataDirs) {
    for (const QString& size : sizes) {
      const QString png = dataDir + QStringLiteral("/icons/hicolor/%1/apps/%2.png").arg(size, icon);
      if (QFileInfo::exists(png)) {
        return png;
      }
    }
    const QString svg = dataDir + QStringLiteral("/icons/hicolor/scalable/apps/%1.svg").arg(icon);
    if (QFileInfo::exists(svg)) {
      return svg;
    }
    for (const char* ext : {".png", ".svg", ".xpm"}) {
      const QString pixmap = dataDir + QStringLiteral("/pixmaps/") + icon + QLatin1String(ext);
      if (QFileInfo::exists(pixmap)) {
        return pixmap;
      }
    }
  }
  return {};
}

QImage ExternalApps::renderIcon(const QString& path) {
  if (path.isEmpty()) {
    return {};
  }
  QImage out(64, 64, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  if (path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
      return {};
    }
    QPainter painter(&out);
    renderer.render(&painter);
    return out;
  }
  QImageReader reader(path);
  reader.setScaledSize(QSize(64, 64));
  const QImage image = reader.read();
  if (image.isNull()) {
    return {};
  }
  QPainter painter(&out);
  painter.drawImage(QRect(0, 0, 64, 64), image);
  return out;
}

void ExternalApps::handle(const MethodCall& call, const Reply& reply) {
  if (call.method == QStringLiteral("list")) {
    listApps([reply](const std::vector<kit::ExternalApp>& apps) {
      QVariantList items;
      for (const auto& app : apps) {
        items << QVariantMap{{QStringLiteral("id"), app.id},
                             {QStringLiteral("name"), app.name},
                             {QStringLiteral("icon"), app.icon}};
      }
      reply(QVariant(items));
    });
  } else if (call.method == QStringLiteral("open")) {
    const QVariantMap args = argumentMap(call.arguments);
    const auto opened = openApp(args.value(QStringLiteral("id")).toString(),
                                args.value(QStringLiteral("path")).toString());
    reply(opened ? MethodResult(QVariant()) : std::unexpected(opened.error()));
  } else {
    reply(std::unexpected(ChannelError::notImplemented(kExternalAppsChannel, call.method)));
  }
}

void ExternalApps::listApps(std::function<void(std::vector<kit::ExternalApp>)> done) {
  // Reading entries and drawing icons happens off the GUI thread, into QImage only.
  QPointer<ExternalApps> self(this);
  const Options options = options_;
  QThreadPool::globalInstance()->start([self, options, done = std::move(done)] {
    ExternalApps reader(options);
    std::vector<kit::ExternalApp> apps;
    for (const auto& app : reader.installed()) {
      const QByteArray png = pngOf(renderIcon(app.iconPath));
      if (png.isEmpty()) {
        continue; // no icon that can be shown: left out, as the client expects one
      }
      apps.push_back({app.id, app.name, png});
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, done, apps = std::move(apps)] {
          if (self) {
            done(apps);
          }
        },
        Qt::QueuedConnection);
  });
}

std::expected<void, ChannelError> ExternalApps::openApp(const QString& id, const QString& path) {
  const auto notFound = [&] {
    return std::unexpected(ChannelError::platform(QStringLiteral("not_found"),
                                                  QStringLiteral("app not installed: ") +
                                                      (id.isEmpty() ? QStringLiteral("?") : id)));
  };
  if (id.isEmpty() || path.isEmpty()) {
    return notFound();
  }
  const auto apps = installed();
  const auto app =
      std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.id == id; });
  if (app == apps.end()) {
    return notFound();
  }
  const QFileInfo info(path);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  // A terminal handed a script would run it: it gets the folder only.
  const QString target = app->role == AppRole::terminal ? folder : path;
  const QStringList command = expandExec(app->exec, target);
  if (command.isEmpty()) {
    return std::unexpected(ChannelError::platform(
        QStringLiteral("open_failed"), QStringLiteral("the application has no command")));
  }
  QProcess process;
  process.setProgram(command.first());
  process.setArguments(command.mid(1));
  process.setWorkingDirectory(folder);
  if (!process.startDetached()) {
    return std::unexpected(
        ChannelError::platform(QStringLiteral("open_failed"), process.errorString()));
  }
  return {};
}

} // namespace client::desktop
#include "moc_external_apps.cpp"
