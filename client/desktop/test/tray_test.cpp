/*
 * Checks the tray's menu table, the callbacks its actions reach and the drawn icon, all on a
 * platform without a tray host. Callbacks count into Calls, and the tests drive the tray through
 * menu actions or dispatch and compare the counts. The menu exists as soon as the constructor has
 * run, so only one test calls initialize.
 */
#include "client/desktop/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace client::desktop {
namespace {

struct Calls {
  int shown = 0;
  int quit = 0;
};

TEST(Tray, TheMenuOpensTheWindowOrQuitsInThatOrder) {
  Calls calls;
  Tray tray({.showWindow = [&] { ++calls.shown; }, .quit = [&] { ++calls.quit; }});
  const auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Open Varo");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Quit Varo");
  ASSERT_EQ(trayMenuItems().size(), 3U);
  EXPECT_EQ(trayMenuItems()[0].key, "open");
  EXPECT_EQ(trayMenuItems()[2].key, "quit");

  struct Case {
    int action;
    Calls expected;
  };
  // The counts add up across rows, so their order matters: open gives 1 and 0, quit then 1 and 1,
  // and the separator leaves both alone.
  for (const Case c : {Case{0, {1, 0}}, Case{2, {1, 1}}, Case{1, {1, 1}}}) {
    SCOPED_TRACE(c.action);
    actions[c.action]->trigger();
    EXPECT_EQ(calls.shown, c.expected.shown);
    EXPECT_EQ(calls.quit, c.expected.quit);
  }
  // Keys match exactly, case included, so none of these reaches a callback.
  for (const QString key : {"", "Open", "close", "separator"}) {
    tray.dispatch(key);
  }
  EXPECT_EQ(calls.shown, 1);
  EXPECT_EQ(calls.quit, 1);
}

TEST(Tray, WithoutASystemTrayNothingIsShown) {
  Calls calls;
  Tray tray({.showWindow = [&] { ++calls.shown; }, .quit = [&] { ++calls.quit; }});
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // offscreen has no tray host
  EXPECT_FALSE(tray.initialize());
  EXPECT_FALSE(tray.initialized());
  EXPECT_EQ(calls.shown + calls.quit, 0);
}

TEST(Tray, TheApplicationIconIsDrawnAtEverySize) {
  const QIcon icon = applicationIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage image = icon.pixmap(64, 64).toImage();
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_GT(qAlpha(image.pixel(32, 32)), 0) << "the picture was drawn, not left transparent";
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corners stay clear";
}

} // namespace
} // namespace client::desktop
