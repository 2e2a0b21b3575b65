// The screens' root on a harness window over the fakes of the client core, as the view tests
// and the screenshot program use it:
//
//   Screens s;
//   s.connect();
//   s.context->router()->go("/settings/connection");
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QQmlAbstractUrlInterceptor>
#include <QQuickItem>

#include "client/core/test/memory_stores.h"
#include "client/core/test/scripted_scopes.h"
#include "client/kit/test/fake_core.h"
#include "client/kit/test/harness.h"
#include "client/screens/screens.h"
#include "client/screens/session_create.h"
#include "client/screens/test/screens_fake.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens::test {

using kit::test::QuickHarness;

inline const QString kUrl = core::test::ScriptedStore::kUrl;

// A pairing link to `host:port` whose fingerprint shows as "ab12cd34…ef56ab78".
inline QString linkTo(const QString& host, int port) {
  return QStringLiteral("varo://pair?host=%1&port=%2&authority=varo&"
                        "fingerprint=ab12cd3400000000ef56ab78&token=t1")
      .arg(host)
      .arg(port);
}

// The QML files an engine was asked for, by name: what the screens shown so far have compiled.
struct CompiledFiles : QQmlAbstractUrlInterceptor {
  QStringList names;
  QUrl intercept(const QUrl& url, DataType type) override {
    if (type == QmlFile && !names.contains(url.fileName())) {
      names.append(url.fileName());
    }
    return url;
  }
};

struct Screens {
  // `withUpdates`: the desktop's update service (`updates`, driven by the test) is there.
  explicit Screens(kit::Brightness b = kit::Brightness::light, Layout kind = Layout::desktop,
                   QSize size = {1280, 800}, Chrome chrome = Chrome::nativeDecorations,
                   bool withUpdates = false,
                   core::DesktopServerService::Options sidecarOptions = {.supported = false})
      : sidecar(std::move(sidecarOptions)), h(b, size) {
    feed->open = true;
    // What the views connect waits for the test's answer.
    connection.scopes->holdOpens = true;
    layout.initialize();
    if (b == kit::Brightness::dark) {
      theme.setMode(ThemeMode::dark);
    }
    context = std::make_unique<ScreensContext>(
        ScreensContext::Parts{.store = &store,
                              .services = &services,
                              .sidecar = &sidecar,
                              .updates = withUpdates ? &updates : nullptr,
                              .window = &window,
                              .layout = &layout,
                              .theme = &theme,
                              .chrome = chrome,
                              .version = kind == Layout::phone ? "1.2.3" : QString(),
                              .layoutKind = kind,
                              .prefs = prefs},
        ScreensPorts{.devices = feed,
                     .sidecarStarted = [this] { return ownServer; },
                     .sidecarReused = [this] { return reusedServer; },
                     .localPairing = {},
                     .terminals = terminals,
                     .externalApps = apps});
    register_screens(h.engine(), context.get());
    h.engine().addUrlInterceptor(&compiled);
    root = h.load(kind == Layout::phone ? "import Varo.Screens\nPhoneApp {}"
                                        : "import Varo.Screens\nVaroApp {}");
  }
  // Connected to 10.0.0.2:50051 (kUrl); the scopes opened by the views are counted from here.
  void connect() {
    store.setBootstrapping(false);
    services.setOpen(true);
    connection.connect();
    connection.scopes->opened.clear();
    h.settle();
  }
  // The creation page on screen takes its holders from a real connection scope, which the fakes
  // have not: it gets the fakes' holders instead and loads again (`project` as the route gives it).
  SessionCreatePageForm* wireCreationPage(const QVariant& project) {
    auto* page = h.find(QStringLiteral("sessionCreatePage"));
    auto* form = page ? qvariant_cast<SessionCreatePageForm*>(page->property("form")) : nullptr;
    if (form != nullptr) {
      form->setServices({.registry = &services.registry,
                         .workspaces = &services.workspaces,
                         .sessions = &services.sessionList,
                         .states = &services.sessionStates,
                         .service = services.sessionService.get()});
      form->begin(project);
      h.settle();
    }
    return form;
  }
  // Frames until the transcript of the chat view `chatView` settled at its end: it is hidden, and
  // takes no input, until then.
  void showTranscript(const QString& chatView) {
    auto* chat = h.find(chatView);
    auto* list = chat ? chat->property("messageList").value<QQuickItem*>() : nullptr;
    for (int i = 0; list && i < 100 && !list->property("revealed").toBool(); ++i) {
      frame();
    }
  }
  // A frame now, rather than when the platform's frame timer would deliver it: what waits for
  // the end of a frame (the transcript's scroll to its end) runs.
  void frame() {
    QEvent update(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&h.window(), &update);
    h.settle();
  }
  // The scopes the views opened, as "host:port".
  QStringList opens() const { return connection.opens(); }
  QString location() const { return context->router()->location(); }

  core::test::ScriptedStore connection;
  core::ConnectionStore& store = connection.store;
  FakeServices services;
  core::DesktopServerService sidecar{core::DesktopServerService::Options{.supported = false}};
  // Whether the client started the local server.
  bool ownServer = false;
  // Whether that start found this computer's server already running.
  bool reusedServer = false;
  // An update service whose updater never answers: the test gives it the updater's events
  // (`onEvent`) and words (`inform`), and counts the checks asked for.
  QStringList updateCalls;
  core::DesktopUpdates updates{
      core::DesktopUpdates::Shell{.call =
                                      [this](const QString& method, const QVariantMap& arguments,
                                             const std::function<void(std::optional<QString>)>&) {
                                        updateCalls
                                            << method + " " +
                                                   arguments.value("inBackground").toString();
                                      },
                                  .listen = [](const std::function<void(const QVariant&)>&) {}},
      {}};
  std::shared_ptr<core::test::MemoryPrefs> prefs = std::make_shared<core::test::MemoryPrefs>();
  DesktopWindowService window{prefs, DesktopWindowService::Options{}};
  DesktopLayoutService layout{prefs};
  ThemePreference theme{prefs};
  std::shared_ptr<FakeDeviceFeed> feed = std::make_shared<FakeDeviceFeed>();
  std::shared_ptr<FakePort> terminals = std::make_shared<FakePort>();
  std::shared_ptr<kit::test::FakeExternalApps> apps =
      std::make_shared<kit::test::FakeExternalApps>();
  std::unique_ptr<ScreensContext> context;
  CompiledFiles compiled;
  // Last, so the views go before what they read.
  QuickHarness h;
  QQuickItem* root = nullptr;
};

} // namespace client::screens::test
