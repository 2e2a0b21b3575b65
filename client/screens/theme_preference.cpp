#include "client/screens/theme_preference.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace client::screens {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal wraps the value in one or two variants depending on its version.
std::optional<uint> unwrap(QVariant v) {
  for (int depth = 0; depth < 3 && v.canConvert<QDBusVariant>() &&
                      v.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    v = v.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint out = v.toUInt(&ok);
  return ok ? std::optional(out) : std::nullopt;
}

} // namespace

QString themeModeName(ThemeMode mode) {
  switch (mode) {
  case ThemeMode::light:
    return QStringLiteral("light");
  case ThemeMode::dark:
    return QStringLiteral("dark");
  case ThemeMode::system:
    break;
  }
  return QStringLiteral("system");
}

std::optional<ThemeMode> themeModeFromName(const QString& name) {
  for (auto m : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
    if (themeModeName(m) == name) {
      return m;
    }
  }
  return std::nullopt;
}

bool effectiveDark(ThemeMode mode, bool systemDark) {
  return mode == ThemeMode::dark || (mode == ThemeMode::system && systemDark);
}

ThemePreference::ThemePreference(std::shared_ptr<core::PreferenceStore> prefs, QObject* parent)
    : QObject(parent), prefs_(std::move(prefs)) {
  if (auto stored = prefs_->getString(kKey)) {
    mode_ = themeModeFromName(*stored).value_or(ThemeMode::system);
  }
}

void ThemePreference::setMode(ThemeMode mode) {
  mode_ = mode;
  emit modeChanged();
  prefs_->setString(kKey, themeModeName(mode));
}

void ThemePreference::setModeIndex(int index) {
  if (index >= 0 && index <= 2) {
    setMode(static_cast<ThemeMode>(index));
  }
}

std::optional<bool> darkFromPortalScheme(uint value) {
  if (value == 1) {
    return true;
  }
  if (value == 2) {
    return false;
  }
  return std::nullopt;
}

bool paletteIsDark(const QColor& window) {
  return window.lightnessF() < 0.5;
}

SystemColorScheme::SystemColorScheme(bool askPortal, QObject* parent) : QObject(parent) {
  std::optional<uint> value;
  if (askPortal && QDBusConnection::sessionBus().isConnected()) {
    value = readPortal();
    QDBusConnection::sessionBus().connect(
        QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
        QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  }
  update(value);
}

std::optional<uint> SystemColorScheme::readPortal() {
  auto call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
      QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
  // A desktop without a portal answers at once with an error; a hung one must not hold the start.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 300);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  return unwrap(reply.arguments().first());
}

void SystemColorScheme::update(std::optional<uint> portalValue) {
  std::optional<bool> dark = portalValue ? darkFromPortalScheme(*portalValue) : std::nullopt;
  const bool next =
      dark.value_or(paletteIsDark(QGuiApplication::palette().color(QPalette::Window)));
  if (next != dark_) {
    dark_ = next;
    emit darkChanged();
  }
}

void SystemColorScheme::onSettingChanged(const QString& group, const QString& key,
                                         const QDBusVariant& value) {
  if (group == QLatin1String(kAppearance) && key == QLatin1String(kColorScheme)) {
    update(unwrap(value.variant()));
  }
}

} // namespace client::screens
#include "moc_theme_preference.cpp"
