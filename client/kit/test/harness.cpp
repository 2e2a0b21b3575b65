#include "client/kit/test/harness.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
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

} // namespace

QQuickItem* find_item(QQuickItem* from, const QString& objectName) {
  QList<QQuickItem*> found;
  collect(from, objectName, found);
  return found.isEmpty() ? nullptr : found.front();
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
  theme_->setBrightness(brightness);
  theme_->animationScale = 0;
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
  QList<QQuickItem*> found;
  collect(window_->contentItem(), objectName, found);
  return found;
}

void QuickHarness::settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

void QuickHarness::layOut() {
  if (QQuickTest::qIsPolishScheduled(window_.get())) {
    QQuickTest::qWaitForPolish(window_.get());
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
