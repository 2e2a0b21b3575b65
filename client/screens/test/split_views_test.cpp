#include <gtest/gtest.h>

#include "client/kit/test/harness.h"
#include "client/screens/test/terminal_scene.h"

namespace client::screens::test {
namespace {

using namespace std::chrono_literals;
using kit::test::find_item;

QQuickItem* hitArea(QQuickItem* divider) {
  return find_item(divider, "dividerHitArea");
}

// The shell's sidebar: a drag, the arrows and a double-click on the divider, each width stored
// once the person stops, and kept across a collapse.
TEST(SplitViews, TheSidebarDividerResizesResetsAndStoresTheWidth) {
  TerminalScene t;
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
  auto& h = t.s.h;
  ASSERT_NE(h.find("desktopShell"), nullptr);
  auto* sidebar = h.find("splitSidebar");
  auto* detail = h.find("splitDetail");
  ASSERT_NE(sidebar, nullptr);
  auto* divider = find_item(h.find("splitPanes"), "divider_0");
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(sidebar->width(), 266);
  EXPECT_EQ(detail->x(), 267);

  const auto stored = [&] {
    const auto it = t.s.prefs->values.find(DesktopLayoutService::kWidthKey);
    return it == t.s.prefs->values.end() ? QString() : it->second;
  };
  h.drag(hitArea(divider), QPointF(40, 0));
  EXPECT_EQ(sidebar->width(), 306);
  EXPECT_EQ(detail->x(), 307);
  h.clock().advance(449ms);
  EXPECT_EQ(stored(), QString());
  h.clock().advance(1ms);
  EXPECT_EQ(stored(), "306");

  // Past the maximum the sidebar stops at 360; the arrows step by 10 within the same limits.
  h.drag(hitArea(divider), QPointF(200, 0));
  EXPECT_EQ(sidebar->width(), 360);
  h.key(Qt::Key_Left, divider);
  h.key(Qt::Key_Left, divider);
  EXPECT_EQ(sidebar->width(), 340);
  h.clock().advance(450ms);
  EXPECT_EQ(stored(), "340");

  // Collapsing drops the panes; expanding makes them again at the remembered width.
  t.s.layout.toggleSidebarCollapsed();
  h.settle();
  EXPECT_FALSE(sidebar->isVisible());
  EXPECT_EQ(detail->x(), 0);
  t.s.layout.toggleSidebarCollapsed();
  h.settle();
  EXPECT_EQ(sidebar->width(), 340);
  divider = find_item(h.find("splitPanes"), "divider_0");
  ASSERT_NE(divider, nullptr);

  // A reset returns to the width the panes were made with, and that width is stored.
  h.drag(hitArea(divider), QPointF(-80, 0));
  EXPECT_EQ(sidebar->width(), 260);
  h.doubleClick(hitArea(find_item(h.find("splitPanes"), "divider_0")));
  h.settle();
  EXPECT_EQ(sidebar->width(), 340);
  h.clock().advance(450ms);
  EXPECT_EQ(stored(), "340");
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// The inspector: dragged and stepped within 240..480, reset by a double-click, and the width the
// person chose kept when the inspector is closed and opened again.
TEST(SplitViews, TheInspectorDividerResizesAndKeepsItsWidthAcrossClosing) {
  TerminalScene t;
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
  auto& h = t.s.h;
  auto* content = h.find("sessionContent");
  ASSERT_NE(content, nullptr);
  const double full = content->width();
  h.click(h.find("openDetails"));
  h.settle();
  auto* inspector = h.find("inspectorPanel");
  ASSERT_TRUE(inspector->isVisible());
  EXPECT_EQ(inspector->width(), 320);
  EXPECT_EQ(content->width(), full - 321);
  EXPECT_EQ(h.find("inspectorHairline")->x(), content->width());
  auto* divider = find_item(h.find("inspectorPanes"), "divider_0");
  ASSERT_NE(divider, nullptr);

  const struct {
    const char* step;
    std::function<void()> act;
    double width;
  } steps[] = {
      {"drag left", [&] { h.drag(hitArea(divider), QPointF(-60, 0)); }, 380},
      {"arrow left", [&] { h.key(Qt::Key_Left, divider); }, 390},
      {"past the maximum", [&] { h.drag(hitArea(divider), QPointF(-300, 0)); }, 480},
      {"past the minimum", [&] { h.drag(hitArea(divider), QPointF(400, 0)); }, 240},
      {"double-click", [&] { h.doubleClick(hitArea(divider)); }, 320},
      {"drag again", [&] { h.drag(hitArea(divider), QPointF(-40, 0)); }, 360},
  };
  for (const auto& s : steps) {
    s.act();
    h.settle();
    EXPECT_EQ(inspector->width(), s.width) << s.step;
    EXPECT_EQ(content->width(), full - s.width - 1) << s.step;
  }

  h.click(h.find("closeDetails"));
  h.settle();
  EXPECT_FALSE(inspector->isVisible());
  EXPECT_EQ(content->width(), full);
  h.click(h.find("openDetails"));
  h.settle();
  EXPECT_EQ(inspector->width(), 360);
  EXPECT_EQ(content->width(), full - 361);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

} // namespace
} // namespace client::screens::test
