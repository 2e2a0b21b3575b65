/*
 * Sends the shell's updater its start-up calls and turns the events it reports into state that a
 * page can show: the last failure, the newer version found and a notice. initialize() subscribes
 * to the events and then hands its calls to runCalls(), which sends one at a time. Events arrive
 * in onEvent(), which sorts them by type and passes the result to setLastError() and
 * setAvailable(). Those two signal only when what they hold has visibly changed, while inform()
 * signals on every call.
 */
#include "client/core/desktop_updates.h"

#include <QPointer>
#include <QUrl>
#include <QtDebug>

namespace client::core {

DesktopUpdates::DesktopUpdates(Shell shell, Options options, QObject* parent)
    : QObject(parent), shell_(std::move(shell)), options_(std::move(options)) {}

void DesktopUpdates::initialize() {
  // Listening comes first, so that the events of the start-up check are seen.
  shell_.listen([self = QPointer<DesktopUpdates>(this)](const QVariant& event) {
    // The guarded pointer turns null once this object is destroyed, so an event that arrives later
    // is dropped.
    if (self) {
      self->onEvent(event);
    }
  });
  runCalls({{QStringLiteral("setFeedURL"), {{QStringLiteral("feedURL"), options_.feedUrl}}},
            {QStringLiteral("setScheduledCheckInterval"),
             {{QStringLiteral("interval"), options_.intervalSeconds}}},
            {QStringLiteral("checkForUpdates"), {{QStringLiteral("inBackground"), true}}}},
           0);
}

// Sends calls[next] and moves on to next + 1 only from the callback of a call that succeeded, so
// the order holds even if the shell answers later. With the three start-up calls, next runs 0, 1,
// 2 and ends the chain at 3.
void DesktopUpdates::runCalls(std::vector<std::pair<QString, QVariantMap>> calls,
                              std::size_t next) {
  if (next == calls.size()) {
    return;
  }
  const auto& [method, arguments] = calls[next];
  // The callback captures its own copy of the list, because the parameter is gone once this
  // function returns.
  shell_.call(method, arguments,
              [self = QPointer<DesktopUpdates>(this), calls, next](std::optional<QString> error) {
                if (!self) {
                  return;
                }
                if (error) {
                  // The remaining calls are skipped; start-up goes on.
                  qDebug().noquote() << QStringLiteral("desktop update check failed: ") + *error;
                  self->setLastError(Failure{*error, QDateTime::currentDateTime()});
                  return;
                }
                self->runCalls(calls, next + 1);
              });
}

void DesktopUpdates::checkManually() {
  // The updater's own windows tell the outcome; a failure to ask is only logged.
  shell_.call(QStringLiteral("checkForUpdates"), {{QStringLiteral("inBackground"), false}},
              [](std::optional<QString> error) {
                // Uses nothing of the object, so a late answer needs no guard, and lastError stays
                // as it was.
                if (error) {
                  qWarning().noquote() << QStringLiteral("desktop update check failed: ") + *error;
                }
              });
}

void DesktopUpdates::onEvent(const QVariant& event) {
  // An event that is not a map gives an empty one; its type then matches no branch and nothing
  // changes.
  const QVariantMap map = event.toMap();
  const QString type = map.value(QStringLiteral("type")).toString();
  const QVariant errorValue = map.value(QStringLiteral("error"));
  // Only a string counts as an error. A missing key or a value of another type gives none, not an
  // empty text.
  const std::optional<QString> error = errorValue.typeId() == QMetaType::QString
                                           ? std::optional(errorValue.toString())
                                           : std::nullopt;
  if (type == u"error") {
    const QString text = error.value_or(QStringLiteral("unknown updater error"));
    qDebug().noquote() << QStringLiteral("desktop update check failed: ") + text;
    setLastError(Failure{text, QDateTime::currentDateTime()});
  } else if (type == u"update-available") {
    setLastError(std::nullopt);
    // An updater that names no version still found one.
    const QUrl page(map.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    // A missing address or another scheme, such as file:, leaves the page empty, but the update is
    // still announced.
    const bool webPage = page.isValid() && (page.scheme() == u"https" || page.scheme() == u"http");
    setAvailable(Update{map.value(QStringLiteral("version")).toString().trimmed(),
                        webPage ? page.toString() : QString()});
  } else if (type == u"update-not-available") {
    setLastError(error ? std::optional(Failure{*error, QDateTime::currentDateTime()})
                       : std::nullopt);
    // A failed check says nothing about the version found before.
    if (!error) {
      setAvailable(std::nullopt);
    }
  }
}

QString DesktopUpdates::availableText() const {
  if (!available_) {
    return {};
  }
  return available_->version.isEmpty()
             ? QStringLiteral("A newer version of Varo is available")
             : QStringLiteral("Varo %1 is available").arg(available_->version);
}

void DesktopUpdates::setAvailable(std::optional<Update> update) {
  const auto same = [](const std::optional<Update>& a, const std::optional<Update>& b) {
    // Two empty values are equal; the fields are read only when both sides hold an update.
    return a.has_value() == b.has_value() &&
           (!a || (a->version == b->version && a->page == b->page));
  };
  if (same(available_, update)) {
    return;
  }
  available_ = std::move(update);
  emit availableChanged();
}

void DesktopUpdates::inform(const QString& text, const QString& address) {
  notice_ = text;
  noticeAddress_ = address;
  emit noticeChanged();
}

void DesktopUpdates::dismissNotice() {
  if (!notice_.isEmpty() || !noticeAddress_.isEmpty()) {
    notice_.clear();
    noticeAddress_.clear();
    emit noticeChanged();
  }
}

QString DesktopUpdates::lastErrorText() const {
  return lastError_ ? QStringLiteral("Update check failed: ") + lastError_->error : QString();
}

void DesktopUpdates::setLastError(std::optional<Failure> failure) {
  // Compares the shown text, not the time: the same failure an hour later renews the stored time
  // without a signal.
  const QString before = lastErrorText();
  lastError_ = std::move(failure);
  if (lastErrorText() != before) {
    emit lastErrorChanged();
  }
}

} // namespace client::core
#include "moc_desktop_updates.cpp"
