#include "client/kit/test/harness.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include "client/kit/kit.h"

namespace client::kit::test {

namespace {

void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& out) {
  if (from == nullptr) {
    return;
  }
  if (from->objectName() == name) {
    out.push_back(from);
  }
  for (QQuickItem* child : from->childItems()) {
    collect(child, name, out);
  }
}

// Lets posted events, bindings and pending deletions run.
void drain() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// A window whose next frame would lay items out. Only a window shown on the screen, with an
// area, gets frames: one never exposed would keep its layout pending however long a test waited.
QQuickWindow* window_awaiting_layout() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick != nullptr && quick->isExposed() && quick->isVisible() && !quick->size().isEmpty() &&
        QQuickTest::qIsPolishScheduled(quick)) {
      return quick;
    }
  }
  return nullptr;
}

// Runs the event loop until `window` has laid its items out for a frame (the render loop
// signals that right after the layout pass), or `limit` passed; false when no frame came.
bool await_frame(QQuickWindow& window, std::chrono::milliseconds limit) {
  QEventLoop loop;
  bool framed = false;
  const auto connection = QObject::connect(&window, &QQuickWindow::afterAnimating, &loop, [&] {
    framed = true;
    loop.quit();
  });
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(connection);
  return framed;
}

// Frames a layout may take to come to rest, and how long the platform may take to deliver one
// it has scheduled (a loaded machine's, under the sanitizers).
constexpr int kFramesToSettle = 8;
constexpr std::chrono::milliseconds kFrameLimit{2000};

} // namespace

QQuickItem* find_item(QQuickItem* from, const QString& objectName) {
  const QList<QQuickItem*> found = find_all_items(from, objectName);
  return found.isEmpty() ? nullptr : found.front();
}

QList<QQuickItem*> find_all_items(QQuickItem* from, const QString& objectName) {
  QList<QQuickItem*> found;
  collect(from, objectName, found);
  return found;
}

QuickHarness::QuickHarness(Brightness brightness, QSize size)
    : engine_(std::make_unique<QQmlEngine>()), window_(std::make_unique<QQuickWindow>()) {
  register_kit(*engine_);
  QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
    for (const auto& e : list) {
      warnings_.push_back(e.toString());
    }
  });
  theme_ = engine_->singletonInstance<Theme*>(qmlTypeId("Varo.Kit", 1, 0, "Theme"));
  theme_->animationScale = 0;
  theme_->setBrightness(brightness);
  window_->resize(size);
  window_->setColor(Qt::black);
  window_->show();
  settle();
}

QuickHarness::~QuickHarness() {
  delete root_;
  window_.reset();
  engine_.reset();
  // Views deleted later (a list's delegates) may hold timers armed on this harness's clock.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void QuickHarness::expose(const QString& name, QObject* object) {
  engine_->rootContext()->setContextProperty(name, object);
}

QQuickItem* QuickHarness::load(const QByteArray& qml) {
  QQmlComponent component(engine_.get());
  component.setData(qml, QUrl(QStringLiteral("qrc:/kit_test/View.qml")));
  QObject* made = component.create();
  if (made == nullptr) {
    for (const auto& e : component.errors()) {
      warnings_.push_back(e.toString());
    }
    return nullptr;
  }
  root_ = qobject_cast<QQuickItem*>(made);
  if (root_ == nullptr) {
    warnings_.push_back(QStringLiteral("the document's root is not an Item"));
    delete made;
    return nullptr;
  }
  root_->setParentItem(window_->contentItem());
  root_->setSize(window_->size());
  settle();
  return root_;
}

QQuickItem* QuickHarness::find(const QString& objectName) const {
  // Popups live in the window's overlay, outside the loaded tree.
  return find_item(window_->contentItem(), objectName);
}

QList<QQuickItem*> QuickHarness::findAll(const QString& objectName) const {
  return find_all_items(window_->contentItem(), objectName);
}

void QuickHarness::settle() {
  drain();
  layOut();
}

void QuickHarness::layOut() {
  // A list places the rows it made in one frame and their contents size themselves after it,
  // so a layout takes a few frames to come to rest. An item that asks for a layout in every
  // frame never does: the count of frames bounds the wait.
  for (int frame = 0; frame < kFramesToSettle; ++frame) {
    QQuickWindow* pending = window_awaiting_layout();
    if (pending == nullptr || !await_frame(*pending, kFrameLimit)) {
      return;
    }
    drain();
  }
}

QImage QuickHarness::grab() {
  settle();
  return window_->grabWindow();
}

void QuickHarness::resize(QSize size) {
  window_->resize(size);
  if (root_ != nullptr) {
    root_->setSize(size);
  }
  settle();
}

QPointF QuickHarness::windowPoint(QQuickItem* item, std::optional<QPointF> at) const {
  const QPointF local = at.value_or(QPointF(item->width() / 2, item->height() / 2));
  return item->mapToScene(local);
}

void QuickHarness::hover(QQuickItem* item, std::optional<QPointF> at) {
  const QPoint p = windowPoint(item, at).toPoint();
  if (!QRect(QPoint(0, 0), window_->size()).contains(p)) {
    return; // outside the window (a narrow page): nothing to hover
  }
  QTest::mouseMove(window_.get(), p);
  settle();
}

void QuickHarness::leave() {
  QTest::mouseMove(window_.get(), QPoint(window_->width() - 1, window_->height() - 1));
  settle();
}

void QuickHarness::click(QQuickItem* item, Qt::MouseButton button, std::optional<QPointF> at) {
  // A person clicks on what the window shows, laid out.
  layOut();
  const QPoint p = windowPoint(item, at).toPoint();
  QTest::mouseMove(window_.get(), p);
  QTest::mouseClick(window_.get(), button, Qt::NoModifier, p);
  settle();
}

void QuickHarness::doubleClick(QQuickItem* item) {
  const QPoint p = windowPoint(item, std::nullopt).toPoint();
  QTest::mouseDClick(window_.get(), Qt::LeftButton, Qt::NoModifier, p);
  settle();
}

void QuickHarness::drag(QQuickItem* item, QPointF by, int steps) {
  const QPointF start = windowPoint(item, std::nullopt);
  QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, start.toPoint());
  for (int i = 1; i <= steps; ++i) {
    QTest::mouseMove(window_.get(), (start + by * i / steps).toPoint());
  }
  QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, (start + by).toPoint());
  settle();
}

void QuickHarness::key(Qt::Key k, QQuickItem* to, Qt::KeyboardModifiers modifiers) {
  if (to != nullptr) {
    to->forceActiveFocus();
  }
  QTest::keyClick(window_.get(), k, modifiers);
  settle();
}

void QuickHarness::type(const QString& text) {
  for (const QChar c : text) {
    QTest::keyClick(window_.get(), c.toLatin1());
  }
  settle();
}

} // namespace client::kit::test
