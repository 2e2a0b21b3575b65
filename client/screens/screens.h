// What the screens' QML reaches as the singleton `App` (import Varo.Screens): the root (router,
// history, pending links), the client core's store and services, the desktop services, the theme,
// and the small factories and rules of the settings pages. The same object is made over the real
// client core by `varo` and over scripted services by the view tests; `register_screens` hands
// it to an engine.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/chat/chat_scope.h"
#include "client/core/desktop_server.h"
#include "client/core/desktop_updates.h"
#include "client/core/list_rows.h"
#include "client/kit/open_in_app.h"
#include "client/screens/app_root.h"
#include "client/screens/connection_settings.h"
#include "client/screens/desktop_layout.h"
#include "client/screens/desktop_window.h"
#include "client/screens/minute_clock.h"
#include "client/screens/phone_screens.h"
#include "client/screens/session_inspector.h"
#include "client/screens/session_page.h"
#include "client/screens/sidebar_model.h"
#include "client/screens/terminal_binding.h"
#include "client/screens/theme_preference.h"
#include "client/screens/window_shortcuts.h"

class QJSEngine;
class QQmlEngine;

namespace client::core {
class AppServices;
class PreferenceStore;
} // namespace client::core

namespace client::screens {

// Where the settings pages get what they cannot read from properties.
struct ScreensPorts {
  std::shared_ptr<DeviceFeed> devices;
  // Whether the server in use is the one this client started (by its link, not by its host).
  std::function<bool()> sidecarStarted;
  // Whether that server was already running when this client went to start it (one started by
  // hand, say): it keeps the options it was started with, whatever this client's settings.
  std::function<bool()> sidecarReused;
  // Reads the local server's current pairing URL.
  PairingShown::Reader localPairing;
  // The attached terminal streams of terminal sessions.
  std::shared_ptr<TerminalPort> terminals;
  // The installed applications a session's folder opens in; none: the header offers none.
  std::shared_ptr<kit::ExternalAppsPort> externalApps;
  // The images a prompt attaches; none: the attach button does nothing.
  std::shared_ptr<chat::ImagePicker> imagePicker;
};

// What the connection pages make of a pasted pairing URL: the URL to connect with, or the text of
// what is wrong with it.
class PairingUrlCheck {
  Q_GADGET
  QML_ANONYMOUS
  Q_PROPERTY(bool ok READ ok CONSTANT)
  Q_PROPERTY(QString url MEMBER url CONSTANT)
  Q_PROPERTY(QString error MEMBER error CONSTANT)

public:
  [[nodiscard]] bool ok() const { return error.isEmpty(); }
  QString url;
  QString error;
};

class ScreensContext : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON
  Q_PROPERTY(client::screens::AppRoot* root READ root CONSTANT)
  Q_PROPERTY(client::screens::Router* router READ router CONSTANT)
  Q_PROPERTY(client::core::ConnectionStore* store READ store CONSTANT)
  Q_PROPERTY(client::core::ConnectionHolders* services READ services CONSTANT)
  Q_PROPERTY(client::core::DesktopServerService* sidecar READ sidecar CONSTANT)
  // Whether this client started the local server.
  Q_PROPERTY(bool ownServer READ ownServer NOTIFY ownServerChanged)
  Q_PROPERTY(client::screens::DesktopWindowService* window READ window CONSTANT)
  Q_PROPERTY(client::screens::DesktopLayoutService* layout READ layout CONSTANT)
  Q_PROPERTY(client::screens::ThemePreference* theme READ theme CONSTANT)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(double leadingChromeOffset READ leadingOffset NOTIFY chromeChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  // The phone layout: the phone router's pages in a phone-sized window.
  Q_PROPERTY(bool phone READ phone CONSTANT)
  Q_PROPERTY(client::screens::PhoneNavigator* nav READ nav CONSTANT)
  Q_PROPERTY(client::screens::PhonePreferences* phonePrefs READ phonePrefs CONSTANT)
  Q_PROPERTY(client::screens::LayoutSetting* layoutSetting READ layoutSetting CONSTANT)
  // Without an update service (the view tests, the phone) the "Updates" group stays hidden.
  Q_PROPERTY(bool updatesAvailable READ updatesAvailable CONSTANT)
  Q_PROPERTY(client::core::DesktopUpdates* updates READ updates CONSTANT)
  Q_PROPERTY(client::kit::ExternalAppsPort* externalApps READ externalApps CONSTANT)
  Q_PROPERTY(client::chat::ImagePicker* imagePicker READ imagePicker CONSTANT)
  Q_PROPERTY(client::screens::WindowShortcuts* shortcuts READ shortcuts CONSTANT)
  // What the session lists' ages read; steps once a minute.
  Q_PROPERTY(client::screens::MinuteClock* minuteClock READ minuteClock CONSTANT)

public:
  struct Parts {
    core::ConnectionStore* store = nullptr;
    core::ConnectionHolders* services = nullptr;
    core::DesktopServerService* sidecar = nullptr;
    core::DesktopUpdates* updates = nullptr;
    DesktopWindowService* window = nullptr;
    DesktopLayoutService* layout = nullptr;
    ThemePreference* theme = nullptr;
    SystemColorScheme* systemScheme = nullptr;
    Chrome chrome = Chrome::nativeDecorations;
    QString askedLocation;
    QString version;
    Layout layoutKind = Layout::desktop;
    // What the phone pages and the session sidebar keep across starts (the sidebar's open
    // groups among them); none: kept in memory only.
    std::shared_ptr<core::PreferenceStore> prefs;
  };
  ScreensContext(Parts parts, ScreensPorts ports, QObject* parent = nullptr);

  // The context `register_screens` gave `engine` (it stays the caller's); QML asks for it.
  static ScreensContext* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  [[nodiscard]] AppRoot* root() { return &root_; }
  [[nodiscard]] Router* router() { return root_.router(); }
  [[nodiscard]] core::ConnectionStore* store() const { return parts_.store; }
  [[nodiscard]] core::ConnectionHolders* services() const { return parts_.services; }
  [[nodiscard]] core::DesktopServerService* sidecar() const { return parts_.sidecar; }
  [[nodiscard]] bool ownServer() const { return ports_.sidecarStarted && ports_.sidecarStarted(); }
  [[nodiscard]] DesktopWindowService* window() const { return parts_.window; }
  [[nodiscard]] DesktopLayoutService* layout() const { return parts_.layout; }
  [[nodiscard]] ThemePreference* theme() const { return parts_.theme; }
  [[nodiscard]] bool dark() const;
  [[nodiscard]] double leadingOffset() const;
  [[nodiscard]] QString version() const { return parts_.version; }
  [[nodiscard]] bool phone() const { return parts_.layoutKind == Layout::phone; }
  [[nodiscard]] PhoneNavigator* nav() { return &nav_; }
  [[nodiscard]] PhonePreferences* phonePrefs() { return &phonePrefs_; }
  [[nodiscard]] LayoutSetting* layoutSetting() { return &layoutSetting_; }
  [[nodiscard]] bool updatesAvailable() const { return parts_.updates != nullptr; }
  [[nodiscard]] core::DesktopUpdates* updates() const { return parts_.updates; }
  [[nodiscard]] kit::ExternalAppsPort* externalApps() const { return ports_.externalApps.get(); }
  [[nodiscard]] chat::ImagePicker* imagePicker() const { return ports_.imagePicker.get(); }
  [[nodiscard]] WindowShortcuts* shortcuts() { return &shortcuts_; }
  [[nodiscard]] MinuteClock* minuteClock() { return &minuteClock_; }

  // The URL to connect with, or the error to put in the store.
  Q_INVOKABLE client::screens::PairingUrlCheck checkPairingUrl(const QString& text) const;
  // The store's error text; the connection page writes its own checks there.
  Q_INVOKABLE void setStoreError(const QString& text);
  // Starts this computer's own server (again) and connects to it, on the person's word.
  Q_INVOKABLE void startOwnServer();
  Q_INVOKABLE QString historySubtitle(const QVariantMap& entry) const;
  Q_INVOKABLE QString connectErrorText(const QString& storeError,
                                       const QString& ownServerProblem) const {
    return screens::connectErrorText(storeError, ownServerProblem);
  }
  Q_INVOKABLE double chromeInset(int controls, bool sidebarCollapsed) const;
  Q_INVOKABLE double sidebarWidth() const;
  Q_INVOKABLE QVariantList sidebarPanes(double width) const { return screens::sidebarPanes(width); }
  Q_INVOKABLE QVariantList inspectorPanes(double width) const {
    return screens::inspectorPanes(width);
  }
  // A colour role of the light or dark palette, whichever theme is shown (the theme previews).
  Q_INVOKABLE QColor paletteColor(bool dark, const QString& role) const;
  Q_INVOKABLE bool folderPickerOffered() const;
  // The agents section's rules (agents_screen.h).
  Q_INVOKABLE int cardGridColumns(double width) const;
  Q_INVOKABLE double cardGridCellWidth(double width) const;
  // {cells: [{x, y, height}], height}: see agents_screen.h.
  Q_INVOKABLE QVariantMap cardGridLayout(double width, const QVariantList& naturalHeights) const;
  Q_INVOKABLE QVariantMap agentCardView(const client::core::ListedAgent& agent, bool busy) const;
  Q_INVOKABLE bool openRegistryLink(const QString& text) const;
  // The terminal presets section's rules (terminal_presets.h).
  Q_INVOKABLE QString presetPreview(const client::core::ListedPreset& preset) const;
  Q_INVOKABLE QVariantMap presetDraftFields(const client::core::ListedPreset& preset) const;
  Q_INVOKABLE QVariantMap presetDraftView(const QVariantMap& fields, bool saving) const;
  Q_INVOKABLE QString deletePresetText(const QString& name) const;
  // The session sidebar over the open connection's holders (sidebar_model.h), and its footer's
  // server label.
  Q_INVOKABLE client::screens::SessionSidebarModel* newSessionSidebar(QObject* parent);
  Q_INVOKABLE QString serverStatusLabel(const QString& serverName) const;
  // Objects owned by `parent` (a view): they go with it.
  Q_INVOKABLE client::screens::DevicesWatch* newDevicesWatch(QObject* parent);
  Q_INVOKABLE client::screens::PairingShown* newPairingShown(const QString& activeUrl,
                                                             QObject* parent);
  Q_INVOKABLE client::screens::CopyFeedback* newCopyFeedback(QObject* parent);
  // The session page's pane choice and terminal binding (session_page.h).
  Q_INVOKABLE client::screens::SessionPageController* newSessionPage(QObject* parent);

signals:
  void darkChanged();
  void chromeChanged();
  void ownServerChanged();

private:
  Parts parts_;
  ScreensPorts ports_;
  AppRoot root_;
  PhoneNavigator nav_;
  PhonePreferences phonePrefs_;
  LayoutSetting layoutSetting_;
  WindowShortcuts shortcuts_{parts_.chrome};
  MinuteClock minuteClock_;
};

// The ports over the real client core.
[[nodiscard]] ScreensPorts corePorts(core::AppServices& services,
                                     core::DesktopServerService* sidecar);

// Registers Varo.Screens (and Varo.Kit) with the engine, with the QR image provider, and gives it
// `context` as the singleton `App`.
void register_screens(QQmlEngine& engine, ScreensContext* context);

} // namespace client::screens
