#include "client/kit/test/fake_core.h"

#include <QBuffer>
#include <QImage>

namespace client::kit::test {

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
