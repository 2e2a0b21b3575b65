/*
 * Checks a pasted pairing URL, builds the texts of the history and device rows, and holds the
 * QObjects that QML follows through change signals. Device lists come from a feed into
 * DevicesWatch, which filters them into rows and subscribes again after a break. PairingShown
 * polls a reader and lets the value read override the active URL. Both of them, and CopyFeedback,
 * put timers on the shared scheduler with callbacks that capture the object, so the destructors
 * cancel what is pending.
 */
#include "client/screens/connection_settings.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>

namespace client::screens {

// Stops at the first check that fails, in the order empty, unreadable, expired. Text of spaces
// alone is trimmed to nothing and gives the "required" message, not a parse error.
std::variant<ConnectRequest, QString> checkPairingUrl(const QString& text, const QDateTime& now) {
  const QString url = text.trimmed();
  if (url.isEmpty()) {
    return kPairingUrlRequired;
  }
  auto link = core::PairingLink::parse(url);
  if (!link) {
    return link.error().text();
  }
  if (link->isExpiredAt(now)) {
    return kPairingCodeExpired;
  }
  return ConnectRequest{std::move(*link), url};
}

QString formatSettingsDate(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  const QDate d = local.date();
  const QTime t = local.time();
  // Month, day, hour and minute are padded to two digits with zeros: 7 March, 9:05 gives "03-07
  // 09:05". The year is not padded.
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(d.year())
      .arg(d.month(), 2, 10, QChar(u'0'))
      .arg(d.day(), 2, 10, QChar(u'0'))
      .arg(t.hour(), 2, 10, QChar(u'0'))
      .arg(t.minute(), 2, 10, QChar(u'0'));
}

QString historySubtitle(const QDateTime& lastConnectedAt, const std::optional<QDateTime>& expiresAt,
                        const QString& separator) {
  QString out = QStringLiteral("Last used ") + formatSettingsDate(lastConnectedAt);
  if (expiresAt) {
    out += separator + QStringLiteral("Pair URL expires ") + formatSettingsDate(*expiresAt);
  }
  return out;
}

QString historySubtitle(const QVariantMap& entry, const QString& separator) {
  const QVariant expires = entry.value(QStringLiteral("expiresAt"));
  // An entry without the key yields an invalid variant; that and a null value both mean no expiry,
  // so the second half of the subtitle is left out.
  return historySubtitle(
      entry.value(QStringLiteral("lastConnectedAt")).toDateTime(),
      expires.isValid() && !expires.isNull() ? std::optional(expires.toDateTime()) : std::nullopt,
      separator);
}

QVariantList listedDevices(const std::vector<DeviceRow>& devices) {
  QVariantList out;
  for (const auto& d : devices) {
    if (!d.online || d.current) {
      continue;
    }
    out.push_back(QVariantMap{
        {QStringLiteral("title"), d.name.isEmpty() ? QStringLiteral("Unnamed device") : d.name},
        {QStringLiteral("subtitle"),
         QStringLiteral("Paired ") + formatSettingsDate(QDateTime::fromSecsSinceEpoch(d.pairedAt))},
    });
  }
  return out;
}

QString noDevicesText(const std::vector<DeviceRow>& devices, bool codeShown) {
  const bool thisOne =
      std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.current; });
  const QString listed = thisOne ? QStringLiteral("Only this computer is connected.")
                                 : QStringLiteral("No devices connected.");
  return codeShown ? listed + QStringLiteral(" Scan the QR code above with the Varo mobile app to "
                                             "pair your phone.")
                   : listed;
}

// Two empty strings are equal as well, so no error at all also gives an empty text.
QString connectErrorText(const QString& storeError, const QString& ownServerProblem) {
  return storeError == ownServerProblem ? QString() : storeError;
}

DevicesWatch::DevicesWatch(std::shared_ptr<DeviceFeed> feed, QObject* parent)
    : QObject(parent), feed_(std::move(feed)) {}

DevicesWatch::~DevicesWatch() {
  cancelSubscription();
  if (retry_ != 0) {
    kit::scheduler().cancel(retry_);
  }
}

void DevicesWatch::cancelSubscription() {
  // Raised before the cancel function runs, so a callback that it triggers already counts as
  // stale.
  ++generation_;
  if (cancel_) {
    // Moved out and cleared before the call: if cancelling leads back here, there is no cancel
    // function left to run twice.
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }
}

void DevicesWatch::subscribe() {
  if (unsupported_ || !feed_ || !feed_->available()) {
    return;
  }
  cancelSubscription();
  // Taken after cancelSubscription() has raised the counter. A first subscribe() runs as
  // generation 1; the next makes it 2, and whatever the first stream still delivers fails the
  // comparison in its callbacks.
  const int generation = generation_;
  cancel_ = feed_->watch(
      [this, generation](std::vector<DeviceRow> list) {
        if (generation != generation_) {
          return;
        }
        received_ = true;
        // The rows are built before the list is moved away. The whole list is kept too, since the
        // empty text depends on whether this computer is in it, and the rows leave this computer
        // out.
        devices_ = listedDevices(list);
        listed_ = std::move(list);
        emit changed();
      },
      [this, generation](int status) {
        if (generation != generation_) {
          return;
        }
        // Nothing is scheduled here, and the flag makes later subscribe() calls return at once. It
        // also turns shown() false, even if a list had arrived before.
        if (status == kStatusUnimplemented) {
          unsupported_ = true;
          emit changed();
          return;
        }
        scheduleRetry();
      },
      [this, generation] {
        if (generation == generation_) {
          scheduleRetry();
        }
      });
}

void DevicesWatch::setCodeShown(bool on) {
  if (codeShown_ != on) {
    codeShown_ = on;
    emit changed();
  }
}

void DevicesWatch::scheduleRetry() {
  // An error and an end may both arrive for one stream; the later one replaces the pending timer
  // and restarts the delay.
  if (retry_ != 0) {
    kit::scheduler().cancel(retry_);
  }
  retry_ = kit::scheduler().schedule(kDeviceRetryDelay, [this] {
    // Zero means no timer is pending. It is reset before subscribe(), so that a failure reported
    // during that call does not cancel a handle that has already fired.
    retry_ = 0;
    subscribe();
  });
}

PairingShown::PairingShown(QString activeUrl, Reader reader, QObject* parent)
    : QObject(parent), activeUrl_(std::move(activeUrl)), reader_(std::move(reader)) {
  if (reader_) {
    refresh();
    arm();
  }
}

PairingShown::~PairingShown() {
  *alive_ = false;
  if (timer_ != 0) {
    kit::scheduler().cancel(timer_);
  }
}

// The cases go from the narrowest to the widest: a reused server counts only together with
// ownServer_, and anything else gets the advice for a server started by hand.
QString PairingShown::noHostAdvice() const {
  if (!lacksHost()) {
    return {};
  }
  const QString found = QStringLiteral(
      "Varo found no address of this computer on your local network, so there is no code a "
      "phone could use. ");
  if (ownServer_ && reused_) {
    return found + QStringLiteral(
                       "Varo is using a server of this computer that was started separately, so "
                       "Varo's own settings do not reach it. Stop that server and start it again "
                       "with the address or name at which your phone reaches this computer, for "
                       "example:\nvaro-cli serve --connect-host 192.168.1.20");
  }
  if (ownServer_) {
    return found +
           QStringLiteral("Set VARO_CONNECT_HOST to an address or name at which your phone reaches "
                          "this computer and start Varo again, for example:\n"
                          "VARO_CONNECT_HOST=192.168.1.20 scripts/start");
  }
  return found + QStringLiteral("Start the server with the address or name at which your phone "
                                "reaches this computer, for example:\n"
                                "varo-cli serve --connect-host 192.168.1.20");
}

void PairingShown::setActiveUrl(const QString& url) {
  // url() prefers held_, so once a value was read, a new active URL is stored without a visible
  // change. Comparing url() before and after keeps the signal for real changes.
  const QString before = this->url();
  activeUrl_ = url;
  if (this->url() != before) {
    emit urlChanged();
  }
}

// Each firing starts a read and arms the next timer without waiting for the answer, so a read that
// never answers does not end the polling.
void PairingShown::arm() {
  timer_ = kit::scheduler().schedule(kPairingRefreshInterval, [this] {
    timer_ = 0;
    refresh();
    arm();
  });
}

void PairingShown::refresh() {
  // This object is the sole owner of alive_, so the weak pointer expires with it and an answer
  // that comes later returns before touching any member.
  std::weak_ptr<bool> alive = alive_;
  reader_([this, alive](std::optional<QString> url) {
    if (alive.expired() || !url || url->isEmpty() || url == held_) {
      return;
    }
    const QString before = this->url();
    held_ = *url;
    // The first value read may equal the active URL: held_ is then set, but the shown text stays
    // the same and no signal goes out.
    if (this->url() != before) {
      emit urlChanged();
    }
  });
}

CopyFeedback::~CopyFeedback() {
  for (auto h : clears_) {
    kit::scheduler().cancel(h);
  }
}

void CopyFeedback::copy(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(text);
  }
  pressed();
}

// Presses do not extend each other. With presses at 0 s and 1.5 s the mark goes off at 2 s, and
// the timer at 3.5 s finds it off and emits nothing.
void CopyFeedback::pressed() {
  set(true);
  // The callback has to remove its own handle from clears_, but the handle is known only once
  // schedule() returns; the shared cell carries it into the callback.
  auto handle = std::make_shared<kit::Scheduler::Handle>(0);
  *handle = kit::scheduler().schedule(kCopiedFor, [this, handle] {
    std::erase(clears_, *handle);
    set(false);
  });
  clears_.push_back(*handle);
}

void CopyFeedback::set(bool on) {
  if (on != copied_) {
    copied_ = on;
    emit copiedChanged();
  }
}

bool folderPickerOffered(bool sidecarStarted, const QString& activeHost) {
  if (!sidecarStarted) {
    return false;
  }
  if (activeHost.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
    return true;
  }
  const QHostAddress address(activeHost);
  return !address.isNull() && address.isLoopback();
}

} // namespace client::screens
#include "moc_connection_settings.cpp"
