// The desktop's back and forward: the session locations visited in this run (settings are never
// recorded), at most 100, with the current position.
//
//   NavHistory h;
//   h.record("/sessions"); h.record("/session/a");
//   h.back();                 // "/sessions"
#pragma once

#include <optional>

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace client::screens {

class NavHistory : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
  Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY changed)
  Q_PROPERTY(QString returnLocation READ returnLocation NOTIFY changed)

public:
  static constexpr qsizetype kMaxEntries = 100;
  using QObject::QObject;

  Q_INVOKABLE void record(const QString& location);
  // The location to go to, or none at the ends.
  std::optional<QString> back();
  std::optional<QString> forward();

  [[nodiscard]] bool canGoBack() const { return index_ >= 1; }
  [[nodiscard]] bool canGoForward() const { return index_ >= 0 && index_ < entries_.size() - 1; }
  [[nodiscard]] qsizetype index() const { return index_; }
  [[nodiscard]] const QStringList& entries() const { return entries_; }
  // Where leaving the settings goes: the current entry, "/sessions" while there is none.
  [[nodiscard]] QString returnLocation() const;

signals:
  void changed();

private:
  QStringList entries_;
  qsizetype index_ = -1;
};

} // namespace client::screens
