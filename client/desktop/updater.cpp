/*
 * Answers update calls that arrive over a method channel and reports how checks end as events.
 * handle checks argument types and passes the values to the setters or to checkForUpdates, which
 * the timer also calls for background checks. A check with a feed fetches its JSON and compares
 * the version there with the running one, giving an update, no update or an error. The sink that
 * receives events is set by listen and emptied by cancel, and without one they are dropped.
 */
#include "client/desktop/updater.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace client::desktop {

QVariantMap updateEvent(const QString& type, const QString& error) {
  QVariantMap event{{QStringLiteral("type"), type}};
  if (!error.isEmpty()) {
    event.insert(QStringLiteral("error"), error);
  }
  return event;
}

Updater::Updater(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  QObject::connect(&scheduled_, &QTimer::timeout, this,
                   [this] { checkForUpdates(Check::background); });
}

void Updater::attach(MethodChannels& channels) {
  // The handler holds a bare pointer to this updater, so it must not be called once the updater is
  // gone.
  channels.setHandler(kUpdaterChannel,
                      [this](const MethodCall& call, const Reply& reply) { handle(call, reply); });
  channels.setStream(kUpdaterEventsChannel, this);
}

void Updater::handle(const MethodCall& call, const Reply& reply) {
  const QVariantMap args = argumentMap(call.arguments);
  if (call.method == QStringLiteral("setFeedURL")) {
    const QVariant value = args.value(QStringLiteral("feedURL"));
    setFeedUrl(value.typeId() == QMetaType::QString ? value.toString() : QString());
    reply(QVariant(true));
  } else if (call.method == QStringLiteral("setScheduledCheckInterval")) {
    const QVariant value = args.value(QStringLiteral("interval"));
    // Another type, such as text or a double, leaves the current interval in place, and the reply
    // is still true.
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong) {
      setScheduledCheckInterval(value.toInt());
    }
    reply(QVariant(true));
  } else if (call.method == QStringLiteral("checkForUpdates")) {
    const QVariant value = args.value(QStringLiteral("inBackground"));
    // A missing or non-boolean flag counts as asked for by the user, so the result is told rather
    // than hidden.
    const bool background = value.typeId() == QMetaType::Bool && value.toBool();
    reply(QVariant(true)); // before the check ends
    checkForUpdates(background ? Check::background : Check::interactive);
  } else {
    reply(std::unexpected(ChannelError::notImplemented(kUpdaterChannel, call.method)));
  }
}

void Updater::setFeedUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  const bool usable = parsed.isValid() && (parsed.scheme() == QStringLiteral("https") ||
                                           parsed.scheme() == QStringLiteral("http"));
  // An unusable address removes an earlier feed instead of keeping it, so later checks take the
  // path without one.
  feedUrl_ = usable ? std::optional(parsed) : std::nullopt;
}

void Updater::setScheduledCheckInterval(int seconds) {
  interval_ = seconds;
  if (seconds <= 0) {
    scheduled_.stop();
    return;
  }
  // Starting a running timer restarts it with the new period. With second at 20 ms, an interval of
  // 3 fires every 60 ms.
  scheduled_.start(
      std::chrono::duration_cast<std::chrono::milliseconds>(seconds * options_.second));
}

void Updater::listen(EventSink sink) {
  sink_ = std::move(sink);
}

void Updater::cancel() {
  sink_ = nullptr;
}

void Updater::emitEvent(const QString& type, const QString& error) {
  emitEvent(updateEvent(type, error));
}

void Updater::emitEvent(QVariantMap event) {
  if (sink_) {
    sink_(std::move(event));
  }
}

void Updater::checkForUpdates(Check check) {
  const bool interactive = check == Check::interactive;
  // Nothing to ask: the check ends at once, and only one the user asked for shows the notice.
  if (!feedUrl_ || !options_.network) {
    if (interactive && options_.inform) {
      options_.inform(kPackageManagerNotice, QString());
    }
    emitEvent(QStringLiteral("update-not-available"));
    return;
  }
  QNetworkRequest request(*feedUrl_);
  request.setTransferTimeout(30000);
  auto* reply = options_.network->get(request);
  // With this as context, the callback does not run once the updater is destroyed.
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, interactive] {
    // Deletion is deferred because the reply is still emitting its signal; its data stays readable
    // below.
    reply->deleteLater();
    // HTTP error statuses such as 500 land here too, as does a transfer timeout.
    if (reply->error() != QNetworkReply::NoError) {
      emitEvent(QStringLiteral("error"), reply->errorString());
      return;
    }
    const auto doc = QJsonDocument::fromJson(reply->readAll());
    const QString versionText = doc.object().value(QStringLiteral("version")).toString();
    const QVersionNumber latest = QVersionNumber::fromString(versionText);
    const QUrl page(doc.object().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    // A body that is not JSON gives an empty object, so it ends here just as a missing version
    // does.
    if (latest.isNull()) {
      emitEvent(QStringLiteral("error"), QStringLiteral("the update feed names no version"));
      return;
    }
    // Segments compare as numbers: against 1.4.0, a feed's 1.10.0 is newer, while 1.4.0 and 1.3.9
    // end here.
    if (latest <= options_.currentVersion) {
      if (interactive && options_.inform) {
        options_.inform(QStringLiteral("Varo %1 is the latest version.")
                            .arg(options_.currentVersion.toString()),
                        QString());
      }
      emitEvent(QStringLiteral("update-not-available"));
      return;
    }
    // Only a web page is opened; the feed cannot point the browser at a local file or program.
    const bool webPage = page.isValid() && (page.scheme() == QStringLiteral("https") ||
                                            page.scheme() == QStringLiteral("http"));
    QVariantMap event = updateEvent(QStringLiteral("update-available"));
    event.insert(QStringLiteral("version"), latest.toString());
    if (webPage) {
      event.insert(QStringLiteral("url"), page.toString());
    }
    // The order of the conditions keeps a background check, or a page with another scheme, from
    // reaching openUrl. A false result leads an interactive check to the notice below.
    const bool opened = interactive && webPage && options_.openUrl && options_.openUrl(page);
    if (interactive && !opened && options_.inform) {
      const QString found = QStringLiteral("Varo %1 is available.").arg(latest.toString());
      if (webPage) {
        options_.inform(found + QStringLiteral(" No browser could open its page; open this "
                                               "address yourself:"),
                        page.toString());
      } else {
        options_.inform(found, QString());
      }
    }
    emitEvent(std::move(event));
  });
}

// The returned functions refer to channels, so it must outlive them. A successful call reaches
// done as no value, a failed one as its error text.
core::DesktopUpdates::Shell updaterShell(MethodChannels& channels) {
  return {.call =
              [&channels](const QString& method, const QVariantMap& arguments,
                          std::function<void(std::optional<QString>)> done) {
                channels.invoke(kUpdaterChannel, {method, arguments},
                                [done = std::move(done)](const MethodResult& result) {
                                  done(result ? std::nullopt
                                              : std::optional(QString::fromStdString(
                                                    result.error().to_string())));
                                });
              },
          .listen =
              [&channels](std::function<void(const QVariant&)> sink) {
                channels.listen(kUpdaterEventsChannel, std::move(sink));
              }};
}

} // namespace client::desktop
#include "moc_updater.cpp"
