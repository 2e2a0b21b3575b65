#include "client/screens/window_shortcuts.h"

namespace client::screens {

WindowShortcuts::WindowShortcuts(Chrome chrome, QObject* parent)
    : QObject(parent), mac_(chrome == Chrome::macOS) {}

// Qt reads "Ctrl" as the Command key on macOS.
QString WindowShortcuts::withModifiers(const QString& key) const {
  return (mac_ ? QStringLiteral("Ctrl+") : QStringLiteral("Ctrl+Shift+")) + key;
}

QStringList WindowShortcuts::all() const {
  return {newSession(), settings(), closeSession(), toggleSidebar(), back(), forward()};
}

QString WindowShortcuts::hint(const QString& sequence) const {
  if (!mac_) {
    return sequence;
  }
  QString glyphs = sequence;
  return glyphs.replace(QStringLiteral("Ctrl+"), QStringLiteral("⌘"));
}

} // namespace client::screens
