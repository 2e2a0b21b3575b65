// The desktop shell's window shortcuts and the hints that name them. On macOS they are the
// Command forms. Elsewhere Ctrl with a key belongs to a focused terminal's program (Ctrl+W
// deletes a word, Ctrl+[ is Escape, Ctrl+B moves back), so every window shortcut takes
// Ctrl+Shift, as the terminal's own copy and paste do.
//
//   WindowShortcuts keys(Chrome::nativeDecorations);
//   keys.newSession();            // "Ctrl+Shift+N"
//   keys.hint(keys.newSession()); // "Ctrl+Shift+N"; with Chrome::macOS "Ctrl+N" shown as "⌘N"
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "client/screens/desktop_layout.h"

namespace client::screens {

class WindowShortcuts : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString newSession READ newSession CONSTANT)
  Q_PROPERTY(QString settings READ settings CONSTANT)
  Q_PROPERTY(QString closeSession READ closeSession CONSTANT)
  Q_PROPERTY(QString toggleSidebar READ toggleSidebar CONSTANT)
  Q_PROPERTY(QString back READ back CONSTANT)
  Q_PROPERTY(QString forward READ forward CONSTANT)
  // All of the above: a focused terminal leaves them to the window whatever its program asks for.
  Q_PROPERTY(QStringList all READ all CONSTANT)

public:
  explicit WindowShortcuts(Chrome chrome, QObject* parent = nullptr);

  [[nodiscard]] QString newSession() const { return withModifiers(QStringLiteral("N")); }
  [[nodiscard]] QString settings() const { return withModifiers(QStringLiteral(",")); }
  [[nodiscard]] QString closeSession() const { return withModifiers(QStringLiteral("W")); }
  [[nodiscard]] QString toggleSidebar() const { return withModifiers(QStringLiteral("B")); }
  [[nodiscard]] QString back() const { return withModifiers(QStringLiteral("[")); }
  [[nodiscard]] QString forward() const { return withModifiers(QStringLiteral("]")); }
  [[nodiscard]] QStringList all() const;

  // How a hint names `sequence` (one of the above) here: macOS's glyphs, else as written.
  Q_INVOKABLE [[nodiscard]] QString hint(const QString& sequence) const;

private:
  [[nodiscard]] QString withModifiers(const QString& key) const;

  bool mac_;
};

} // namespace client::screens
