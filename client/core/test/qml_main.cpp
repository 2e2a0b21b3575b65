// The client core as QML sees it, against the served binary in demo mode: the test starts the
// server, builds the application's objects and hands them to the QML test cases (test/qml/),
// which bind to every holder's properties and call its operations. Runs offscreen.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "cli/test/served.h"
#include "client/core/connection_scope.h"
#include "client/core/desktop_server.h"
#include "client/core/test/memory_stores.h"

// As in the other tests against the served binary: OpenSSL objects of hand-shakes still winding
// down at exit are not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace client::core::test {
namespace {

class Setup : public QObject {
  Q_OBJECT

public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    root_ = std::filesystem::canonical(tmp_.path().toStdString());
    server_ = std::make_unique<cli::test::Served>(root_);
    const auto& ready = server_->ready();
    const QString url = ready.is_object()
                            ? QString::fromStdString(ready.value("pairing_url", std::string()))
                            : QString();
    app_ = std::make_unique<AppServices>(std::make_shared<MemoryPrefs>(),
                                         std::make_shared<MemoryCredentials>());
    // Never starts a process here: the served binary above is the server.
    sidecar_ =
        std::make_unique<DesktopServerService>(DesktopServerService::Options{.supported = false});
    engine->rootContext()->setContextProperty(QStringLiteral("app"), app_.get());
    engine->rootContext()->setContextProperty(QStringLiteral("sidecar"), sidecar_.get());
    engine->rootContext()->setContextProperty(QStringLiteral("pairingUrl"), url);
  }

  void cleanupTestCase() {
    app_.reset();
    sidecar_.reset();
    server_.reset();
  }

private:
  QTemporaryDir tmp_;
  std::filesystem::path root_;
  std::unique_ptr<cli::test::Served> server_;
  std::unique_ptr<AppServices> app_;
  std::unique_ptr<DesktopServerService> sidecar_;
};

} // namespace
} // namespace client::core::test

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The pairing URL names this machine; grpc's c-ares resolver keeps bytes of that lookup past
  // exit, the system resolver does not.
  ::setenv("GRPC_DNS_RESOLVER", "native", 0);
  client::core::test::Setup setup;
  return quick_test_main_with_setup(argc, argv, "varo_client_core_qml", VARO_QML_TESTS, &setup);
}

#include "qml_main.moc"
