/*
 * Builds the tray menu from a fixed table and, where the desktop has a system tray, shows an icon
 * that opens it. The constructor makes the menu, so it works without an icon; initialize adds the
 * icon later. A chosen action goes through dispatch with its table key, which runs the matching
 * callback.
 */
#include "client/desktop/tray.h"

#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace client::desktop {

const std::vector<TrayMenuItem>& trayMenuItems() {
  static const std::vector<TrayMenuItem> items{
      {QStringLiteral("open"), TrayMenuItem::Type::normal, QStringLiteral("Open Varo")},
      {QString(), TrayMenuItem::Type::separator, QString()},
      {QStringLiteral("quit"), TrayMenuItem::Type::normal, QStringLiteral("Quit Varo")},
  };
  return items;
}

QIcon applicationIcon() {
  // Drawn here rather than loaded as an SVG icon: the icon-engine plug-in may be missing.
  QSvgRenderer renderer(QStringLiteral(":/varo/desktop/varo.svg"));
  QIcon icon;
  // Rendering the vector picture at each size avoids scaling one bitmap to all of them.
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    // The painter must let go of the image before it is converted.
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

Tray::Tray(Actions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  menu_ = std::make_unique<QMenu>();
  for (const auto& item : trayMenuItems()) {
    if (item.type == TrayMenuItem::Type::separator) {
      menu_->addSeparator();
      continue;
    }
    auto* action = menu_->addAction(item.label);
    action->setObjectName(item.key);
    // The key is copied into the slot, and this as context ends the connection with the tray.
    QObject::connect(action, &QAction::triggered, this, [this, key = item.key] { dispatch(key); });
  }
}

// The icon leaves the tray as it goes, before the menu it shows.
Tray::~Tray() = default;

bool Tray::initialize() {
  if (initialized_) {
    return true;
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    return false;
  }
  // Set only once a tray was found, so a call that returned false can be repeated later.
  initialized_ = true;
  icon_ = std::make_unique<QSystemTrayIcon>(applicationIcon());
  icon_->setToolTip(QStringLiteral("Varo"));
  // The icon does not own the menu; menu_ keeps it alive.
  icon_->setContextMenu(menu_.get());
  // A left press opens the same menu as a right press.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) {
                       menu_->popup(QCursor::pos());
                     }
                   });
  icon_->show();
  return true;
}

QRect Tray::iconGeometry() const {
  return icon_ ? icon_->geometry() : QRect();
}

// A key without an exact match, or a callback left unset, does nothing.
void Tray::dispatch(const QString& key) {
  if (key == QStringLiteral("open") && actions_.showWindow) {
    actions_.showWindow();
  } else if (key == QStringLiteral("quit") && actions_.quit) {
    actions_.quit();
  }
}

} // namespace client::desktop
#include "moc_tray.cpp"
