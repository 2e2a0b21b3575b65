// The screens' root on a harness window over the fakes of the client core, as the view tests
// and the screenshot program use it:
//
//   Screens s;
//   s.connect();
//   s.context->router()->go("/settings/connection");
#pragma once

#include "client/core/test/memory_stores.h"
#include "client/kit/test/fake_core.h"
#include "client/kit/test/harness.h"
#include "client/screens/screens.h"
#include "client/screens/test/screens_fake.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens::test {

using kit::test::QuickHarness;

inline const QString kUrl = "varo://pair?host=10.0.0.2&port=50051&authority=varo&fingerprint=ab12&"
                            "token=t1";

struct Screens {
  explicit Screens(kit::Brightness b = kit::Brightness::light, Layout kind = Layout::desktop,
                   QSize size = {1280, 800})
      : h(b, size) {
    feed->open = true;
    // The phone pages' tests script their lists with the recording stand-ins.
    services.scripted = kind == Layout::phone;
    layout.initialize();
    if (b == kit::Brightness::dark) {
      theme.setMode(ThemeMode::dark);
    }
    context = std::make_unique<ScreensContext>(
        ScreensContext::Parts{.store = &store,
                              .services = &services,
                              .sidecar = &sidecar,
                              .window = &window,
                              .layout = &layout,
                              .theme = &theme,
                              .version = kind == Layout::phone ? "1.2.3" : QString(),
                              .layoutKind = kind,
                              .prefs = prefs},
        ScreensPorts{.devices = feed,
                     .sidecarStarted = [this] { return sidecar.startRequested; },
                     .localPairing = {},
                     .terminals = terminals,
                     .externalApps = apps});
    register_screens(h.engine(), context.get());
    root = h.load(kind == Layout::phone ? "import Varo.Screens\nPhoneApp {}"
                                        : "import Varo.Screens\nVaroApp {}");
  }
  void connect() {
    store.set("bootstrapping", false);
    store.set("activeServer",
              QVariantMap{{"name", "10.0.0.2:50051"}, {"host", "10.0.0.2"}, {"pairingUrl", kUrl}});
    services.setOpen(true);
    store.set("connected", true);
    h.settle();
  }
  QString location() const { return context->router()->location(); }

  FakeStore store;
  FakeServices services;
  FakeSidecar sidecar;
  FakeWindow window;
  std::shared_ptr<core::test::MemoryPrefs> prefs = std::make_shared<core::test::MemoryPrefs>();
  DesktopLayoutService layout{prefs};
  ThemePreference theme{prefs};
  std::shared_ptr<FakeDeviceFeed> feed = std::make_shared<FakeDeviceFeed>();
  std::shared_ptr<FakePort> terminals = std::make_shared<FakePort>();
  std::shared_ptr<kit::test::FakeExternalApps> apps =
      std::make_shared<kit::test::FakeExternalApps>();
  std::unique_ptr<ScreensContext> context;
  // Last, so the views go before what they read.
  QuickHarness h;
  QQuickItem* root = nullptr;
};

} // namespace client::screens::test
