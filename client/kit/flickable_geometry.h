// A Flickable's scroll geometry as typed values for the C++ that steers it: QML binds the
// Flickable's numbers in, and a move goes back through `scrollTo`, so nothing reads the view's
// properties by name.
//
//   VaroFlickableGeometry {
//       id: geometry; item: list; contentY: list.contentY; originY: list.originY
//       contentHeight: list.contentHeight; topMargin: list.topMargin
//       bottomMargin: list.bottomMargin; userMoving: list.moving || bar.pressed
//       onScrollTo: (y) => list.contentY = y
//       onEndAsked: list.positionViewAtEnd()
//   }
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace client::kit {

class FlickableGeometry : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroFlickableGeometry)
  // The Flickable itself: its window paces frames, its height is the viewport's.
  Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
  Q_PROPERTY(double contentY MEMBER contentY_ NOTIFY contentYChanged)
  Q_PROPERTY(double originY MEMBER originY_ NOTIFY extentChanged)
  Q_PROPERTY(double contentHeight MEMBER contentHeight_ NOTIFY extentChanged)
  Q_PROPERTY(double topMargin MEMBER topMargin_ NOTIFY extentChanged)
  Q_PROPERTY(double bottomMargin MEMBER bottomMargin_ NOTIFY extentChanged)
  // True while a person moves the view (drags, flicks, turns the wheel, holds its scrollbar): a
  // view also moves itself, as rows are measured or its end is pulled back into bounds.
  Q_PROPERTY(bool userMoving MEMBER userMoving_ NOTIFY userMovingChanged)

public:
  using QObject::QObject;

  [[nodiscard]] QQuickItem* item() const { return item_; }
  void setItem(QQuickItem* item) {
    if (item_ != item) {
      item_ = item;
      emit itemChanged();
    }
  }
  [[nodiscard]] double contentY() const { return contentY_; }
  [[nodiscard]] double originY() const { return originY_; }
  [[nodiscard]] double contentHeight() const { return contentHeight_; }
  [[nodiscard]] double topMargin() const { return topMargin_; }
  [[nodiscard]] double bottomMargin() const { return bottomMargin_; }
  [[nodiscard]] bool userMoving() const { return userMoving_; }
  [[nodiscard]] double height() const { return item_ ? item_->height() : 0; }
  // Asks the view to move; its new contentY comes back through the binding before this returns.
  void moveTo(double contentY) { emit scrollTo(contentY); }
  // Asks a list to lay out its last row at its bottom edge, which measures the rows there (a list
  // estimates the height of rows it has not built, so its content's end moves as they are).
  void showEnd() { emit endAsked(); }

signals:
  void itemChanged();
  void contentYChanged();
  void extentChanged();
  void userMovingChanged();
  void scrollTo(double contentY);
  void endAsked();

private:
  QPointer<QQuickItem> item_;
  double contentY_ = 0;
  double originY_ = 0;
  double contentHeight_ = 0;
  double topMargin_ = 0;
  double bottomMargin_ = 0;
  bool userMoving_ = false;
};

} // namespace client::kit
