// The harness every view test runs in: a QML engine with the kit registered, a window of a
// given size under the offscreen platform, the theme of a chosen brightness with transitions
// taking no time, virtual time for the kit's timers, and lookups by objectName.
//
//   QuickHarness h;
//   auto* button = h.load("import Varo.Kit\nVaroButton { objectName: 'b'; text: 'Go' }");
//   h.click(h.find("b"));
//   h.clock().advance(std::chrono::milliseconds(500));
//
// QML warnings are collected (`warnings()`); a test that expects none says so.
#pragma once

#include <memory>

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "client/kit/scheduler.h"
#include "client/kit/theme.h"

namespace client::kit::test {

class QuickHarness {
public:
  explicit QuickHarness(Brightness brightness = Brightness::light, QSize size = {800, 600});
  ~QuickHarness();
  QuickHarness(const QuickHarness&) = delete;
  QuickHarness& operator=(const QuickHarness&) = delete;

  QQmlEngine& engine() { return *engine_; }
  Theme& theme() { return *theme_; }
  VirtualScheduler& clock() { return clock_; }
  QQuickWindow& window() { return *window_; }

  // Objects the QML can reach by name (fakes of the client core).
  void expose(const QString& name, QObject* object);
  // Loads a QML document (its own imports included) as the window's content, filling it.
  // Returns null (and records the errors as warnings) when it does not load.
  QQuickItem* load(const QByteArray& qml);
  QQuickItem* root() const { return root_; }

  QQuickItem* find(const QString& objectName) const;
  QList<QQuickItem*> findAll(const QString& objectName) const;
  QStringList warnings() const { return warnings_; }

  // Lets bindings and pending deletions run, then the frames the windows on the screen have
  // scheduled: a test sees what a person would see once the window has drawn (a list's rows
  // placed, a popup positioned), however fast the build runs.
  void settle();
  // Runs the frames the windows have scheduled until no layout is pending: positioners and
  // layouts place their items, and items that size themselves (a terminal's grid) take their
  // size.
  void layOut();
  QImage grab();
  void resize(QSize size);

  // Pointer and keyboard, at an item's centre unless a point (in the item) is given.
  void hover(QQuickItem* item, std::optional<QPointF> at = std::nullopt);
  void leave();
  void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton,
             std::optional<QPointF> at = std::nullopt);
  void doubleClick(QQuickItem* item);
  void drag(QQuickItem* item, QPointF by, int steps = 4);
  void key(Qt::Key key, QQuickItem* to = nullptr, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // Types `text` into whatever has the keyboard focus, one key at a time.
  void type(const QString& text);

private:
  QPointF windowPoint(QQuickItem* item, std::optional<QPointF> at) const;

  VirtualScheduler clock_;
  ScopedScheduler scoped_{clock_};
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  Theme* theme_ = nullptr;
  QQuickItem* root_ = nullptr;
  QStringList warnings_;
};

// Searches a tree of items, popups' contents included, for objectName.
QQuickItem* find_item(QQuickItem* from, const QString& objectName);
// Every item of that tree named objectName (a tree in no window included).
QList<QQuickItem*> find_all_items(QQuickItem* from, const QString& objectName);

} // namespace client::kit::test
