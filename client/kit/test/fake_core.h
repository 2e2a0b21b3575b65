// An in-memory stand-in for the external-apps service, with scripted answers, for every UI test
// that needs no server, and small pictures for its applications' icons.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include "client/kit/open_in_app.h"

namespace client::kit::test {

// The external-apps service, the preferences store and the sidecar supervisor as the
// open-in-app button sees them. Answers are held until `answer*` releases them when
// `holdAnswers` is set, else given at once.
class FakeExternalApps : public ExternalAppsPort {
  Q_OBJECT

public:
  using ExternalAppsPort::ExternalAppsPort;

  bool serverStart = true;
  std::vector<ExternalApp> installed;
  std::map<QString, QString> preferences;
  OpenOutcome nextOpen = OpenOutcome::opened;
  bool holdAnswers = false;
  QStringList calls;

  bool holdsServerStart() const override { return serverStart; }
  void listApps(bool refresh, std::function<void(std::vector<ExternalApp>)> done) override;
  void openApp(const QString& id, const QString& path,
               std::function<void(OpenOutcome)> done) override;
  void readPreference(const QString& key,
                      std::function<void(std::optional<QString>)> done) override;
  void writePreference(const QString& key, const QString& value,
                       std::function<void()> done) override;
  // Releases the held answers in the order they were asked for.
  void answerAll();

private:
  void answer(std::function<void()> fn);
  std::deque<std::function<void()>> held_;
};

// A tiny PNG of one colour, for application icons.
QByteArray png_of(QColor color, int size = 16);

} // namespace client::kit::test
