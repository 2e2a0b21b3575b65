// The desktop's own rules: back and forward, the sidebar's widths and stored state, the window
// controls' inset, the window's bounds and close button, and the theme preference.
#include <cmath>
#include <limits>

#include <QCloseEvent>
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/core/test/memory_stores.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/desktop_layout.h"
#include "client/screens/desktop_window.h"
#include "client/screens/nav_history.h"
#include "client/screens/theme_preference.h"

namespace client::screens {
namespace {

using client::core::test::MemoryPrefs;
using std::chrono::milliseconds;

TEST(NavHistory, RecordsBackForwardAndTruncates) {
  NavHistory h;
  EXPECT_EQ(h.returnLocation(), "/sessions");
  for (const char* l : {"/a", "/b", "/c", "/c", "/settings", "/settings/general", "nope"}) {
    h.record(l);
  }
  EXPECT_EQ(h.entries(), (QStringList{"/a", "/b", "/c"}));
  EXPECT_EQ(h.back(), "/b");
  EXPECT_EQ(h.back(), "/a");
  EXPECT_EQ(h.back(), std::nullopt);
  EXPECT_TRUE(h.canGoForward());
  // Going to what back returned records nothing: the forward entries stay.
  h.record("/a");
  EXPECT_EQ(h.forward(), "/b");
  EXPECT_EQ(h.returnLocation(), "/b");
  h.back();
  h.record("/d");
  EXPECT_EQ(h.entries(), (QStringList{"/a", "/d"}));
  EXPECT_FALSE(h.canGoForward());
  EXPECT_EQ(h.forward(), std::nullopt);
}

TEST(NavHistory, KeepsTheLastHundred) {
  NavHistory h;
  for (int i = 0; i < 101; ++i) {
    h.record(QStringLiteral("/session/%1").arg(i));
  }
  EXPECT_EQ(h.entries().size(), 100);
  EXPECT_EQ(h.entries().first(), "/session/1");
  int steps = 0;
  while (h.back()) {
    ++steps;
  }
  EXPECT_EQ(steps, 99);
}

TEST(SplitPage, SidebarWidthIsClampedWithADefault) {
  const struct {
    std::optional<double> stored;
    double shown;
  } cases[] = {{500, 360},
               {100, 220},
               {std::nullopt, 266},
               {300, 300},
               {std::numeric_limits<double>::infinity(), 266},
               {-5, 266}};
  for (const auto& c : cases) {
    EXPECT_EQ(sidebarWidthFor(c.stored), c.shown) << c.stored.value_or(-1);
  }
}

TEST(WindowChrome, InsetLeavesRoomForTheControlsWhileCollapsed) {
  const struct {
    Chrome chrome;
    bool fullScreen;
    bool collapsed;
    double inset;
  } cases[] = {
      {Chrome::macOS, false, true, 221},
      {Chrome::macOS, true, true, 144},
      {Chrome::macOS, false, false, 0},
      {Chrome::nativeDecorations, false, true, 144},
      {Chrome::nativeDecorations, true, true, 135},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowChromeInset(4, leadingChromeOffset(c.chrome, c.fullScreen), c.collapsed),
              c.inset);
  }
}

TEST(DesktopLayout, WidthIsWrittenOnceAfterQuietAndCollapseAtOnce) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  auto prefs = std::make_shared<MemoryPrefs>();
  prefs->values[DesktopLayoutService::kWidthKey] = "nan";
  prefs->values[DesktopLayoutService::kCollapsedKey] = "true";
  DesktopLayoutService layout(prefs);
  layout.initialize();
  EXPECT_EQ(layout.sidebarWidth(), std::nullopt);
  EXPECT_TRUE(layout.sidebarCollapsed());

  for (double bad : {0.0, -3.0, std::numeric_limits<double>::infinity()}) {
    layout.saveSidebarWidth(bad);
  }
  EXPECT_EQ(layout.sidebarWidth(), std::nullopt);
  layout.saveSidebarWidth(250);
  clock.advance(milliseconds(300));
  layout.saveSidebarWidth(280);
  clock.advance(milliseconds(449));
  EXPECT_EQ(prefs->values[DesktopLayoutService::kWidthKey], "nan");
  clock.advance(milliseconds(1));
  EXPECT_EQ(prefs->values[DesktopLayoutService::kWidthKey], "280");

  layout.toggleSidebarCollapsed();
  EXPECT_EQ(prefs->values[DesktopLayoutService::kCollapsedKey], "false");
  DesktopLayoutService again(prefs);
  again.initialize();
  EXPECT_EQ(again.sidebarWidth(), 280);
  EXPECT_FALSE(again.sidebarCollapsed());
}

TEST(WindowBounds, RestoreRules) {
  const QRectF saved(100, 100, 1000, 700);
  const std::vector<QRectF> screen{QRectF(0, 0, 1920, 1080)};
  const std::vector<QRectF> elsewhere{QRectF(3000, 0, 1920, 1080)};
  const struct {
    const char* name;
    std::optional<QRectF> saved;
    std::optional<std::vector<QRectF>> screens;
    bool canPlace;
    WindowPlan plan;
  } cases[] = {
      {"nothing saved", std::nullopt, screen, true, {{1280, 720}, std::nullopt}},
      {"on a screen", saved, screen, true, {{1000, 700}, QPointF(100, 100)}},
      {"off every screen: centred, saved size", saved, elsewhere, true, {{1000, 700}, {}}},
      {"screens unknown: as saved", saved, std::nullopt, true, {{1000, 700}, QPointF(100, 100)}},
      {"no placing (Wayland): size only", saved, screen, false, {{1000, 700}, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planWindow(c.saved, c.screens, c.canPlace), c.plan) << c.name;
  }
  // Touching edges is no overlap.
  EXPECT_FALSE(meetsAScreen(QRectF(1920, 0, 900, 600), screen));
}

TEST(WindowBounds, StoredOnlyWhenWholeAndLargeEnough) {
  MemoryPrefs prefs;
  writeWindowBounds(prefs, QRectF(5, 6, 899, 700));
  EXPECT_TRUE(prefs.values.empty());
  writeWindowBounds(prefs, QRectF(5, 6, 900, 600));
  EXPECT_EQ(readWindowBounds(prefs), QRectF(5, 6, 900, 600));
  prefs.values.erase(DesktopWindowService::kY);
  EXPECT_EQ(readWindowBounds(prefs), std::nullopt);
  prefs.values[DesktopWindowService::kY] = "6";
  prefs.values[DesktopWindowService::kHeight] = "599";
  EXPECT_EQ(readWindowBounds(prefs), std::nullopt);
}

TEST(DesktopWindow, SavesOnceAfterMovesAndNeverWhileMaximised) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  auto prefs = std::make_shared<MemoryPrefs>();
  QWindow window;
  DesktopWindowService service(prefs, {.trayAvailable = false, .canPlace = true});
  service.initialize(&window, std::vector<QRectF>{QRectF(0, 0, 4000, 4000)});
  EXPECT_EQ(window.size(), QSize(1280, 720));
  EXPECT_EQ(window.title(), "Varo");
  for (int x : {10, 20, 30}) {
    window.setGeometry(x, 40, 1000, 700);
    clock.advance(milliseconds(100));
  }
  EXPECT_TRUE(prefs->values.empty());
  clock.advance(milliseconds(350));
  EXPECT_EQ(readWindowBounds(*prefs), QRectF(30, 40, 1000, 700));

  window.setWindowStates(Qt::WindowMaximized);
  window.setGeometry(50, 60, 1100, 800);
  clock.advance(milliseconds(450));
  EXPECT_EQ(readWindowBounds(*prefs), QRectF(30, 40, 1000, 700));
}

// The phone layout opens phone-sized with a minimum of its own, and fits a screen smaller than
// a phone (the offscreen platform's screen is 800 x 600).
TEST(DesktopWindow, ThePhoneLayoutFitsItsScreenAndHasItsOwnMinimum) {
  auto prefs = std::make_shared<MemoryPrefs>();
  QWindow window;
  DesktopWindowService service(prefs, {.trayAvailable = false, .canPlace = true});
  service.initialize(&window, std::vector<QRectF>{QRectF(0, 0, 4000, 4000)}, Layout::phone);
  ASSERT_NE(window.screen(), nullptr);
  const QSize area = window.screen()->availableGeometry().size();
  EXPECT_EQ(window.size(), QSize(390, std::min(844, area.height())));
  EXPECT_LE(window.minimumWidth(), 390);
  EXPECT_LE(window.minimumHeight(), window.height());

  struct Case {
    std::optional<QRectF> available;
    QSizeF size;
  };
  for (const auto& c :
       {Case{QRectF(0, 0, 1920, 1080), {390, 844}}, Case{QRectF(0, 0, 1280, 800), {390, 800}},
        Case{QRectF(0, 0, 300, 400), kPhoneMinimumWindowSize}, Case{std::nullopt, {390, 844}}}) {
    EXPECT_EQ(phoneWindowSize(c.available), c.size);
  }
}

TEST(DesktopWindow, AServiceThatGoesSavesNothingMoreAndLeavesTheCloseButtonAlone) {
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use(clock);
  auto prefs = std::make_shared<MemoryPrefs>();
  QWindow window;
  auto service = std::make_unique<DesktopWindowService>(
      prefs, DesktopWindowService::Options{.trayAvailable = true, .canPlace = true});
  service->initialize(&window, std::nullopt);
  window.show();
  window.setGeometry(10, 40, 1000, 700); // a save is pending
  service.reset();
  clock.advance(milliseconds(1000));
  EXPECT_TRUE(prefs->values.empty());
  window.setGeometry(20, 40, 1000, 700);
  clock.advance(milliseconds(1000));
  EXPECT_TRUE(prefs->values.empty());
  QCloseEvent close;
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_TRUE(close.isAccepted()) << "no longer hidden instead of closed";
}

TEST(DesktopWindow, CloseHidesOnlyWhenATrayCanBringItBack) {
  auto prefs = std::make_shared<MemoryPrefs>();
  for (bool tray : {true, false}) {
    QWindow window;
    DesktopWindowService service(prefs, {.trayAvailable = tray, .canPlace = true});
    service.initialize(&window, std::nullopt);
    window.show();
    bool quit = false;
    QObject::connect(&service, &DesktopWindowService::quitRequested, [&] { quit = true; });
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    // Hidden either way; only an accepted close ends the application.
    EXPECT_EQ(close.isAccepted(), !tray) << tray;
    EXPECT_FALSE(window.isVisible()) << tray;
    EXPECT_EQ(quit, !tray) << tray;
  }
}

TEST(ThemePreference, RestoresStoresAndResolvesSystem) {
  const struct {
    std::optional<QString> stored;
    ThemeMode mode;
  } restores[] = {{"dark", ThemeMode::dark},
                  {"light", ThemeMode::light},
                  {"Dark", ThemeMode::system},
                  {std::nullopt, ThemeMode::system}};
  for (const auto& r : restores) {
    auto prefs = std::make_shared<MemoryPrefs>();
    if (r.stored) {
      prefs->values[ThemePreference::kKey] = *r.stored;
    }
    EXPECT_EQ(ThemePreference(prefs).mode(), r.mode) << r.stored.value_or("none").toStdString();
  }
  auto prefs = std::make_shared<MemoryPrefs>();
  ThemePreference theme(prefs);
  int notified = 0;
  QObject::connect(&theme, &ThemePreference::modeChanged, [&] { ++notified; });
  theme.setModeIndex(1);
  theme.setModeIndex(1); // choosing the selected option still sets it
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(prefs->values[ThemePreference::kKey], "light");

  EXPECT_TRUE(effectiveDark(ThemeMode::dark, false));
  EXPECT_FALSE(effectiveDark(ThemeMode::light, true));
  EXPECT_TRUE(effectiveDark(ThemeMode::system, true));
  EXPECT_EQ(darkFromPortalScheme(1), true);
  EXPECT_EQ(darkFromPortalScheme(2), false);
  EXPECT_EQ(darkFromPortalScheme(0), std::nullopt);
  EXPECT_TRUE(paletteIsDark(QColor(30, 30, 30)));
  EXPECT_FALSE(paletteIsDark(QColor(240, 240, 240)));
}

} // namespace
} // namespace client::screens
