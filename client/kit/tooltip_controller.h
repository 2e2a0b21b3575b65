// A tooltip whose owner says where and when it shows (markdown link texts): `showAt` starts the
// 500 ms delay for a message and anchor; `hide` with the same message hides it, and a late hide
// for a message that is no longer current is ignored.
#pragma once

#include <QObject>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

#include "client/kit/scheduler.h"

namespace client::kit {

inline constexpr std::chrono::milliseconds kTooltipDelay{500};

class PointerTooltipController : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroPointerTooltipController)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QRectF anchor READ anchor NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

public:
  using QObject::QObject;
  ~PointerTooltipController() override;

  QString message() const { return message_; }
  QRectF anchor() const { return anchor_; }
  bool shown() const { return shown_; }

  Q_INVOKABLE void showAt(const QRectF& anchor, const QString& message);
  Q_INVOKABLE void hide(const QString& message);

signals:
  void changed();
  void shownChanged();

private:
  void cancelTimer();
  void setShown(bool on);

  QString message_;
  QRectF anchor_;
  bool shown_ = false;
  Scheduler::Handle pending_ = 0;
  Scheduler* armed_on_ = nullptr;
};

} // namespace client::kit
