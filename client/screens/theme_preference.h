// The user's colour theme (system, light or dark), kept under "varo.theme_mode", and what
// "system" means on this desktop: the desktop portal's colour-scheme setting where a portal
// answers, else the lightness of the application palette's window colour.
//
//   ThemePreference theme(prefs);       // restores the stored mode
//   theme.setMode(ThemeMode::dark);     // at once, then stored
//   effectiveDark(theme.mode(), system.dark())
#pragma once

#include <memory>
#include <optional>

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "client/core/connection_history.h"

namespace client::screens {

enum class ThemeMode { system, light, dark };

[[nodiscard]] QString themeModeName(ThemeMode mode);
[[nodiscard]] std::optional<ThemeMode> themeModeFromName(const QString& name);
[[nodiscard]] bool effectiveDark(ThemeMode mode, bool systemDark);

class ThemePreference : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  // 0 system, 1 light, 2 dark: the picker's order.
  Q_PROPERTY(int modeIndex READ modeIndex WRITE setModeIndex NOTIFY modeChanged)
  Q_PROPERTY(QString mode READ modeName NOTIFY modeChanged)

public:
  static inline const QString kKey = QStringLiteral("varo.theme_mode");

  explicit ThemePreference(std::shared_ptr<core::PreferenceStore> prefs, QObject* parent = nullptr);

  [[nodiscard]] ThemeMode mode() const { return mode_; }
  [[nodiscard]] QString modeName() const { return themeModeName(mode_); }
  [[nodiscard]] int modeIndex() const { return static_cast<int>(mode_); }
  // Sets the mode (notifying even when it is the same) and stores it.
  void setMode(ThemeMode mode);
  Q_INVOKABLE void setModeIndex(int index);

signals:
  void modeChanged();

private:
  std::shared_ptr<core::PreferenceStore> prefs_;
  ThemeMode mode_ = ThemeMode::system;
};

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else says
// nothing (the palette decides).
[[nodiscard]] std::optional<bool> darkFromPortalScheme(uint value);
[[nodiscard]] bool paletteIsDark(const QColor& window);

// Whether the desktop asks for dark: read at start and followed while the portal reports changes.
class SystemColorScheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
  // `askPortal` false: the palette alone (tests, and desktops without a session bus).
  explicit SystemColorScheme(bool askPortal = true, QObject* parent = nullptr);
  [[nodiscard]] bool dark() const { return dark_; }
  // From the portal's value or, without one, the palette.
  void update(std::optional<uint> portalValue);

signals:
  void darkChanged();

private slots:
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
  std::optional<uint> readPortal();
  bool dark_ = false;
};

} // namespace client::screens
