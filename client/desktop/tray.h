// The tray item: while the desktop has a system tray, an icon with a menu to bring the window
// back and to quit; closing the window only hides it then, so this menu is how the user ends the
// application. The menu is a plain table so that it can be checked without a tray host.
//
//   Tray tray({.showWindow = [&] { app.showWindow(); }, .quit = [] { QCoreApplication::quit(); }});
//   const bool shown = tray.initialize(); // false: no tray on this desktop
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace client::desktop {

struct TrayMenuItem {
  enum class Type { normal, separator };
  QString key; // empty for a separator
  Type type = Type::normal;
  QString label;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

[[nodiscard]] const std::vector<TrayMenuItem>& trayMenuItems();

// The application's icon, drawn from its own picture at the given size.
[[nodiscard]] QIcon applicationIcon();

class Tray : public QObject {
  Q_OBJECT
public:
  struct Actions {
    std::function<void()> showWindow;
    // Stops the server this client started, then exits.
    std::function<void()> quit;
  };

  explicit Tray(Actions actions, QObject* parent = nullptr);
  ~Tray() override;

  // Once: icon, tooltip "Varo" and the menu; false when the desktop has no system tray.
  bool initialize();
  [[nodiscard]] bool initialized() const { return initialized_; }

  // A menu item was chosen: "open" shows the window, "quit" quits, anything else is ignored.
  void dispatch(const QString& key);
  // The menu as shown, built from the table (also without a tray host).
  [[nodiscard]] QMenu* menu() const { return menu_.get(); }
  // Where the tray host shows the icon, on the screen; empty while there is none.
  [[nodiscard]] QRect iconGeometry() const;

private:
  Actions actions_;
  bool initialized_ = false;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace client::desktop
