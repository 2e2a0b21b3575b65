#include "client/kit/test/fake_core.h"

#include <QBuffer>
#include <QImage>

namespace client::kit::test {

void FakeConnectionStore::connect(const QString& pairingUrl) {
  calls << "connect " + pairingUrl;
  error = nextConnectError.isEmpty() ? QVariant() : QVariant(nextConnectError);
  connected = nextConnectError.isEmpty();
  hasOpenConnectionScope = connected;
  if (connected) {
    activeServer = QVariantMap{{"pairingUrl", pairingUrl}};
  }
  emit changed();
}

void FakeConnectionStore::connectHistory(const QString& entryId) {
  calls << "connectHistory " + entryId;
  connect(entryId);
}

void FakeConnectionStore::disconnect() {
  calls << "disconnect";
  connected = false;
  hasOpenConnectionScope = false;
  activeServer = {};
  emit changed();
}

void FakeConnectionStore::removeHistoryEntry(const QString& entryId) {
  calls << "removeHistoryEntry " + entryId;
  history.removeIf([&](const QVariant& e) { return e.toMap().value("id") == entryId; });
  emit changed();
}

void FakeConnectionStore::restore() {
  reconnecting = false;
  ++reconnectGeneration;
  emit changed();
}

void FakeConnectionStore::set(const char* property, const QVariant& value) {
  setProperty(property, value);
}

void FakeDesktopServices::setMode(const QString& mode) {
  themeMode = mode;
  emit changed();
}

void FakeDesktopServices::toggleSidebarCollapsed() {
  sidebarCollapsed = !sidebarCollapsed;
  calls << "toggleSidebarCollapsed";
  emit changed();
}

void FakeDesktopServices::saveSidebarWidth(double width) {
  calls << QStringLiteral("saveSidebarWidth %1").arg(width);
  sidebarWidth = width;
  emit changed();
}

void FakeDesktopServices::record(const QString& location) {
  if (!location.startsWith('/') || location == "/settings" || location.startsWith("/settings/") ||
      (index >= 0 && locations[index] == location)) {
    return;
  }
  locations = locations.mid(0, index + 1);
  locations << location;
  if (locations.size() > 100) {
    locations.removeFirst();
  }
  index = static_cast<int>(locations.size()) - 1;
  emit changed();
}

QVariant FakeDesktopServices::back() {
  if (index < 1) {
    return {};
  }
  --index;
  emit changed();
  return locations[index];
}

QVariant FakeDesktopServices::forward() {
  if (!canGoForward()) {
    return {};
  }
  ++index;
  emit changed();
  return locations[index];
}

void FakeExternalApps::answer(std::function<void()> fn) {
  if (holdAnswers) {
    held_.push_back(std::move(fn));
  } else {
    fn();
  }
}

void FakeExternalApps::answerAll() {
  while (!held_.empty()) {
    auto fn = std::move(held_.front());
    held_.pop_front();
    fn();
  }
}

void FakeExternalApps::listApps(bool refresh, std::function<void(std::vector<ExternalApp>)> done) {
  calls << (refresh ? "list refresh" : "list");
  answer([this, done = std::move(done)] { done(installed); });
}

void FakeExternalApps::openApp(const QString& id, const QString& path,
                               std::function<void(OpenOutcome)> done) {
  calls << "open " + id + " " + path;
  const auto outcome = nextOpen;
  nextOpen = OpenOutcome::opened;
  answer([outcome, done = std::move(done)] { done(outcome); });
}

void FakeExternalApps::readPreference(const QString& key,
                                      std::function<void(std::optional<QString>)> done) {
  const auto it = preferences.find(key);
  const auto value = it == preferences.end() ? std::nullopt : std::optional(it->second);
  answer([value, done = std::move(done)] { done(value); });
}

void FakeExternalApps::writePreference(const QString& key, const QString& value,
                                       std::function<void()> done) {
  calls << "write " + key + " " + value;
  preferences[key] = value;
  answer(std::move(done));
}

QByteArray png_of(QColor color, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

} // namespace client::kit::test
#include "moc_fake_core.cpp"
