#include <functional>
#include <vector>

#include <QRegularExpression>
#include <gtest/gtest.h>

#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/test/terminal_scene.h"
#include "client/screens/test/terminal_text.h"
#include "client/termview/terminal_view.h"

namespace client::screens::test {
namespace {

using namespace std::chrono_literals;

TEST(TerminalViews, ATerminalSessionAttachesWithItsViewsGridAndShowsTheOutput) {
  TerminalScene t;
  t.publish({terminalSession("t1", "server logs")});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
  ASSERT_NE(t.s.h.find("terminalSessionPane"), nullptr);
  EXPECT_EQ(t.s.h.find("terminalHeader")->property("title").toString(), "server logs");
  auto* view = t.s.h.find("terminalView");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(t.s.terminals->attaches.size(), 1u);
  const Grid grid = t.attached().grid;
  EXPECT_GT(grid.cols, 20);
  EXPECT_GT(grid.rows, 5);
  EXPECT_EQ(view->property("columns").toInt(), grid.cols);
  EXPECT_EQ(view->property("rows").toInt(), grid.rows);

  t.push(outputEvent("hello from the server"));
  EXPECT_EQ(terminalText(view), "hello from the server");
  EXPECT_TRUE(view->hasActiveFocus());

  // A smaller window reaches the server after the debounce.
  t.s.h.resize({1000, 700});
  t.s.h.settle();
  t.s.h.clock().advance(250ms);
  ASSERT_FALSE(t.attached().sent.isEmpty());
  EXPECT_TRUE(t.attached().sent.last().startsWith("resize "));
  EXPECT_NE(t.attached().sent.last(), QStringLiteral("resize %1x%2").arg(grid.cols).arg(grid.rows));
}

// The terminal follows the app's theme when it changes while the terminal is shown, to the end
// of the change's fade (its colours change over several frames after `dark` flipped).
TEST(TerminalViews, TheTerminalTakesTheThemeChosenWhileItIsShown) {
  TerminalScene t;
  t.s.h.theme().animationScale = 1;
  t.publish({terminalSession("t1", "server logs")});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
  auto* view = qobject_cast<termview::TerminalView*>(t.s.h.find("terminalView"));
  ASSERT_NE(view, nullptr);
  auto shown = [&] { return view->theme().palette().background(); };
  const auto light = shown();
  for (auto mode : {ThemeMode::dark, ThemeMode::light, ThemeMode::dark}) {
    t.s.theme.setMode(mode);
    t.s.h.settle();
    t.s.h.clock().advance(kit::kThemeChangeDuration * 2);
    t.s.h.settle();
    const bool dark = mode == ThemeMode::dark;
    EXPECT_EQ(shown() == light, !dark) << (dark ? "dark" : "light");
    EXPECT_EQ(shown().lightness() < 128, dark) << shown().name().toStdString();
  }
}

// The scrollbar follows the rows the view shows, and dragging it moves the view.
TEST(TerminalViews, TheScrollbarFollowsAndMovesTheTerminal) {
  TerminalScene t;
  t.publish({terminalSession("t1")});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
  auto* bar = t.s.h.find("terminalScrollbar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible()); // nothing to scroll yet

  std::string lines;
  for (int i = 0; i < 400; ++i) {
    lines += "line " + std::to_string(i) + "\r\n";
  }
  t.push(outputEvent(lines));
  // Read once the frame with the new rows has been laid out.
  (void)t.s.h.grab();
  t.s.h.settle();
  ASSERT_TRUE(bar->isVisible());
  const double size = bar->property("size").toDouble();
  EXPECT_GT(size, 0);
  EXPECT_LT(size, 0.5);
  // The newest rows: the thumb at the bottom, not shown for output that keeps it there (its fade
  // would run the window's frames for every line a program prints).
  EXPECT_NEAR(bar->property("position").toDouble() + size, 1, 0.01);
  EXPECT_FALSE(bar->property("shown").toBool());

  // More output at the end leaves the hidden thumb where it is: a move would be a frame.
  auto* view = qobject_cast<termview::TerminalView*>(t.s.h.find("terminalView"));
  ASSERT_NE(view, nullptr);
  auto* thumb = bar->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(thumb, nullptr);
  const QRectF thumbBefore(thumb->position(), thumb->size());
  const double rowsBefore = view->scrollState().maxExtent();
  t.push(outputEvent(lines, false));
  (void)t.s.h.grab();
  t.s.h.settle();
  ASSERT_GT(view->scrollState().maxExtent(), rowsBefore);
  EXPECT_EQ(QRectF(thumb->position(), thumb->size()), thumbBefore);
  EXPECT_FALSE(bar->property("shown").toBool());

  const double bottom = view->scrollState().pixels();
  // The thumb dragged to the top shows the oldest rows.
  t.s.h.drag(bar, {0, -bar->height()}, 8);
  EXPECT_LT(view->scrollState().pixels(), bottom);
  EXPECT_NEAR(view->scrollState().pixels(), view->scrollState().minExtent(), 1);
  EXPECT_NEAR(bar->property("position").toDouble(), 0, 0.01);
  EXPECT_TRUE(bar->property("shown").toBool()) << "a move away from the end shows the thumb";
}

TEST(TerminalViews, MirrorBarShowsAfter400msAndFitsTheScreen) {
  TerminalScene t;
  t.publish({terminalSession("t1")});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
  spb::TerminalEvent size;
  size.mutable_size()->set_cols(300);
  size.mutable_size()->set_rows(90);
  t.push(size);
  EXPECT_FALSE(t.s.h.find("mirrorBar")->isVisible());
  t.s.h.clock().advance(400ms);
  t.s.h.settle();
  ASSERT_TRUE(t.s.h.find("mirrorBar")->isVisible());
  // Shown whole at under half its size: the bar says its text is too small to read.
  EXPECT_EQ(t.s.h.find("mirrorBarText")->property("text").toString(),
            "Mirroring 300×90 from another device, too small to read here");
  EXPECT_LT(t.s.h.find("terminalView")->parentItem()->scale(), 0.5);
  EXPECT_EQ(t.s.h.find("terminalView")->property("columns").toInt(), 300);
  EXPECT_EQ(t.s.h.find("terminalView")->property("rows").toInt(), 90);
  t.s.h.click(t.s.h.find("fitToScreen"));
  ASSERT_FALSE(t.attached().sent.isEmpty());
  EXPECT_TRUE(t.attached().sent.last().endsWith(" force"))
      << t.attached().sent.join("|").toStdString();
}

TEST(TerminalViews, AnEndedTerminalOffersRunAgainOrClose) {
  TerminalScene t;
  t.publish({terminalSession("t1")});
  t.s.context->router()->go("/session/t1");
  t.s.h.settle();
  spb::TerminalEvent failed;
  failed.mutable_exit()->set_exit_code(2);
  t.push(failed);
  auto* banner = t.s.h.find("terminalExitBanner");
  ASSERT_TRUE(banner->isVisible());
  EXPECT_EQ(t.s.h.find("bannerMessage")->property("text").toString(), "Process exited (code 2).");
  // The terminal lies below the banner as soon as it shows, not only once a frame is prepared.
  EXPECT_GE(t.s.h.find("terminalViewport")->mapToScene({0, 0}).y(),
            banner->mapToScene({0, banner->height()}).y());
  t.s.h.click(t.s.h.find("bannerAction"));
  ASSERT_EQ(t.s.terminals->restarts.size(), 1u);
  t.s.terminals->restarts.last().fail(14, "host is gone");
  t.s.h.settle();
  // The reason shows beside the exit, and the banner stays for another try.
  EXPECT_TRUE(t.s.h.find("bannerMessage")
                  ->property("text")
                  .toString()
                  .startsWith("Process exited (code 2). Restart failed: "));

  // Tried again through the binding: a second click on the same spot would be a double click.
  auto* binding = qvariant_cast<TerminalSessionBinding*>(
      t.s.h.find("terminalSessionPane")->property("binding"));
  ASSERT_NE(binding, nullptr);
  binding->restart();
  ASSERT_EQ(t.s.terminals->restarts.size(), 2u);
  t.s.terminals->restarts.last().reply(spb::Session{});
  t.s.h.settle();
  EXPECT_FALSE(t.s.h.find("terminalExitBanner")->isVisible());
  spb::TerminalEvent clean;
  clean.mutable_exit()->set_exit_code(0);
  t.push(clean);
  EXPECT_EQ(t.s.h.find("bannerMessage")->property("text").toString(), "Session ended.");
  // A click elsewhere first, so the next one is not taken for a double click.
  t.s.h.click(t.s.h.find("terminalHeader"));
  t.s.h.click(t.s.h.find("bannerAction"));
  EXPECT_EQ(t.s.terminals->removed, QStringList{"t1"});
  EXPECT_EQ(t.s.location(), "/session/new");
}

// The keys come back to the terminal: once its tile's menu, or a dialog that menu opened, is
// dismissed, and once "Run again" has started the process anew, the next key typed reaches the
// running process without a click on the terminal first.
TEST(TerminalViews, TheNextKeyReachesTheTerminalAfterAPopupOrRunAgain) {
  const auto tileMenu = [](TerminalScene& t) {
    QQuickItem* tile = nullptr;
    for (auto* item : t.s.h.findAll("sessionTile")) {
      if (item->property("sessionId") == "t1") {
        tile = item;
      }
    }
    ASSERT_NE(tile, nullptr);
    t.s.h.click(tile, Qt::RightButton);
    ASSERT_FALSE(t.s.h.findAll("contextMenuEntry").isEmpty());
  };
  struct Case {
    const char* name;
    std::function<void(TerminalScene&)> act;
  };
  const std::vector<Case> cases = {
      {"the tile's menu, dismissed",
       [&](TerminalScene& t) {
         tileMenu(t);
         t.s.h.key(Qt::Key_Escape);
         EXPECT_TRUE(t.s.h.findAll("contextMenuEntry").isEmpty());
       }},
      {"a dialog from the tile's menu, cancelled",
       [&](TerminalScene& t) {
         tileMenu(t);
         for (auto* entry : t.s.h.findAll("contextMenuEntry")) {
           if (entry->property("modelData").toMap().value("label") == "Delete Session") {
             t.s.h.click(entry);
             break;
           }
         }
         ASSERT_NE(t.s.h.find("deleteSessionDialog"), nullptr);
         t.s.h.key(Qt::Key_Escape);
         t.s.h.settle();
         EXPECT_EQ(t.s.h.find("deleteSessionDialog"), nullptr);
       }},
      {"Run again",
       [](TerminalScene& t) {
         spb::TerminalEvent failed;
         failed.mutable_exit()->set_exit_code(2);
         t.push(failed);
         t.s.h.click(t.s.h.find("bannerAction"));
         ASSERT_EQ(t.s.terminals->restarts.size(), 1u);
         t.s.terminals->restarts.last().reply(spb::Session{});
         t.s.h.settle();
         ASSERT_EQ(t.s.terminals->attaches.size(), 2u) << "the new process is attached";
         EXPECT_FALSE(t.s.h.find("terminalExitBanner")->isVisible());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScene t;
    // In no project, so its tile is listed under the chats, which are open.
    auto session = terminalSession("t1", "server logs");
    session.clear_workspace_path();
    t.publish({session});
    t.s.context->router()->go("/session/t1");
    t.s.h.settle();
    ASSERT_TRUE(t.s.h.find("terminalView")->hasActiveFocus());
    c.act(t);
    t.s.h.type("q");
    const QStringList typed = t.attached().sent.filter(QRegularExpression("^input "));
    EXPECT_EQ(typed, QStringList{"input q"}) << t.attached().sent.join('|').toStdString();
    EXPECT_TRUE(t.s.h.find("terminalView")->hasActiveFocus());
  }
}

TEST(TerminalViews, AChatSessionOpensItsInspectorOnChanges) {
  TerminalScene t;
  t.changes = {fileChange("/w/varo/.worktrees/build-tidy/scripts/build",
                          spb::SESSION_FILE_CHANGE_KIND_MODIFIED, "a\nb\n", "a\nc\nd\n")};
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
  ASSERT_NE(t.s.h.find("sessionChatPane"), nullptr);
  EXPECT_EQ(t.s.h.find("sessionHeader")->property("title").toString(), "Tidy the build scripts");
  auto* content = t.s.h.find("sessionContent");
  const double fullWidth = content->width();
  t.s.h.click(t.s.h.find("openDetails"));
  t.s.h.settle();
  ASSERT_TRUE(t.s.h.find("inspectorPanel")->isVisible());
  // The same header and body, narrower.
  EXPECT_EQ(t.s.h.find("sessionContent"), content);
  EXPECT_LT(content->width(), fullWidth);
  EXPECT_EQ(t.s.h.find("changeCount")->property("text").toString(), "1");
  EXPECT_EQ(t.s.h.find("changeLabel")->property("text").toString(), "file changed");
  EXPECT_EQ(t.s.h.find("changeName")->property("text").toString(), "build");
  EXPECT_EQ(t.s.h.find("changeDirectory")->property("text").toString(), "scripts");

  t.s.h.click(t.s.h.find("inspectorTab_info"));
  t.s.h.settle();
  QStringList titles;
  for (auto* item : t.s.h.findAll("sectionTitle")) {
    titles << item->property("text").toString();
  }
  EXPECT_EQ(titles, (QStringList{"SESSION", "WORKSPACE"}));

  t.s.h.click(t.s.h.find("closeDetails"));
  t.s.h.settle();
  EXPECT_FALSE(t.s.h.find("inspectorPanel")->isVisible());
  EXPECT_EQ(content->width(), fullWidth);
}

// A session without changes says so in the Changes pane, its lines wrapped well inside the pane's
// edges rather than running up to them.
TEST(TerminalViews, TheEmptyChangesPaneWrapsInsideItsEdges) {
  TerminalScene t;
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
  t.s.h.click(t.s.h.find("openDetails"));
  t.s.h.settle();
  auto* panel = t.s.h.find("inspectorPanel");
  ASSERT_TRUE(panel->isVisible());
  auto* details = kit::test::find_item(t.s.h.find("inspectorChanges"), "stateDetails");
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(details->isVisible());
  EXPECT_EQ(details->property("text").toString(),
            "Completed file edits in this session appear here.");
  const QRectF box = details->mapRectToItem(panel, QRectF(0, 0, details->width(), 1));
  EXPECT_GE(box.left(), 24);
  EXPECT_LE(box.right(), panel->width() - 24);
  EXPECT_LE(details->property("contentWidth").toDouble(), details->width());
}

// The header names the session's agent as the registry does, with its picture; the id stands in
// until the registry is known.
TEST(TerminalViews, AChatSessionsHeaderNamesItsAgentAsTheRegistryDoes) {
  TerminalScene t;
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
  auto* header = t.s.h.find("sessionHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->property("iconLabel").toString(), "demo");
  EXPECT_EQ(header->property("iconUrl").toString(), "");

  auto demo = registryAgent("demo", true);
  demo.set_icon("http://cdn.example/demo.svg");
  t.s.services.registryService.serveAgents({demo});
  t.s.services.registry.requestLoadAgents();
  t.s.h.settle();
  EXPECT_EQ(header->property("iconLabel").toString(), "Agent demo");
  EXPECT_EQ(header->property("iconUrl").toString(), "http://cdn.example/demo.svg");
}

// Opened straight from a link, the page asks for the agents itself: its header's name and
// picture do not wait for another screen to have loaded them.
TEST(TerminalViews, TheSessionPageLoadsTheAgentsItself) {
  TerminalScene t;
  auto demo = registryAgent("demo", true);
  demo.set_icon("http://cdn.example/demo.svg");
  t.s.services.registryService.serveAgents({demo});
  t.publish({agentSession("c1")});
  const int asked = t.s.services.registryService.list.calls;
  t.s.context->router()->go("/session/c1");
  for (int i = 0; i < 4; ++i) {
    t.s.h.settle();
  }
  EXPECT_GT(t.s.services.registryService.list.calls, asked);
  auto* header = t.s.h.find("sessionHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->property("iconLabel").toString(), "Agent demo");
  EXPECT_EQ(header->property("iconUrl").toString(), "http://cdn.example/demo.svg");
}

// The header opens a project's session in an installed application: the worktree when the
// session works in one, else the project's folder; a session outside any project offers none.
TEST(TerminalViews, AChatSessionsHeaderOpensItsFolderInAnApp) {
  struct Case {
    const char* workspace;
    const char* cwd;
    const char* opened; // empty: no button
  };
  const Case cases[] = {
      {"/w/varo", "/w/varo/.worktrees/build-tidy", "/w/varo/.worktrees/build-tidy"},
      {"/w/varo", "", "/w/varo"},
      {"", "/home/me/chats/c1", ""},
  };
  for (const auto& c : cases) {
    TerminalScene t;
    t.s.apps->installed = {{"org.example.editor", "Editor", kit::test::png_of(Qt::blue)}};
    auto session = agentSession("c1");
    session.set_workspace_path(c.workspace);
    session.set_cwd(c.cwd);
    t.service->opens.autoReply = [session](const QStringList&) {
      core::OpenedSession o;
      o.session = session;
      o.agentAttached = true;
      return std::optional<core::Result<core::OpenedSession>>(o);
    };
    t.publish({session});
    t.s.context->router()->go("/session/c1");
    t.s.h.settle();
    auto* button = t.s.h.find("openInApp");
    ASSERT_NE(button, nullptr);
    if (QString(c.opened).isEmpty()) {
      EXPECT_FALSE(button->isVisible()) << c.cwd;
      continue;
    }
    ASSERT_TRUE(button->isVisible()) << c.cwd;
    t.s.h.click(kit::test::find_item(button, "splitMain"));
    EXPECT_EQ(t.s.apps->calls.filter("open ").value(0),
              QStringLiteral("open org.example.editor %1").arg(c.opened));
  }
}

// The phone page decides by the listed kind alone: an unlisted id is a chat until the list says
// it is a terminal.
TEST(TerminalViews, ThePhonePageSwitchesToTheTerminalPaneOnceTheListSaysSo) {
  TerminalScene t(kit::Brightness::light, Layout::phone, {390, 844});
  t.s.context->nav()->push("/session/t1");
  t.s.h.settle();
  ASSERT_NE(t.s.h.find("phoneSessionPage"), nullptr) << t.s.h.warnings().join('\n').toStdString();
  EXPECT_NE(t.s.h.find("phoneChatView"), nullptr);
  EXPECT_EQ(t.s.h.find("terminalSessionPane"), nullptr);

  t.publish({terminalSession("t1", "server logs")});
  ASSERT_NE(t.s.h.find("terminalSessionPane"), nullptr);
  EXPECT_EQ(t.s.h.find("phoneChatView"), nullptr);
  // One header: the page's bar names the terminal, the pane's own stays out.
  EXPECT_EQ(t.s.h.find("sessionPageTitle")->property("title").toString(), "server logs");
  EXPECT_FALSE(t.s.h.find("terminalHeader")->isVisible());
  EXPECT_FALSE(t.s.h.find("detailsButton")->isVisible());
}

// Closing an ended terminal leaves for the page below, or for the list when the page was the
// first (a deep link).
TEST(TerminalViews, ClosingAnEndedTerminalOnThePhoneLeavesThePage) {
  for (const bool deepLink : {false, true}) {
    TerminalScene t(kit::Brightness::light, Layout::phone, {390, 844});
    t.publish({terminalSession("t1")});
    if (deepLink) {
      t.s.context->nav()->go("/session/t1");
    } else {
      t.s.context->nav()->go("/settings");
      t.s.h.settle();
      t.s.context->nav()->push("/session/t1");
    }
    t.s.h.settle();
    spb::TerminalEvent clean;
    clean.mutable_exit()->set_exit_code(0);
    t.push(clean);
    ASSERT_TRUE(t.s.h.find("terminalExitBanner")->isVisible()) << deepLink;
    t.s.h.click(t.s.h.find("bannerAction"));
    EXPECT_EQ(t.s.terminals->removed, QStringList{"t1"});
    EXPECT_EQ(t.s.location(), deepLink ? "/sessions" : "/settings");
  }
}

// Both pages give their chat the page's terminal streams: a running tool call in the transcript
// streams its terminal through the port and shows the output.
TEST(TerminalViews, AChatToolCallShowsItsTerminalOnBothLayouts) {
  for (const Layout layout : {Layout::desktop, Layout::phone}) {
    TerminalScene t(kit::Brightness::light, layout,
                    layout == Layout::phone ? QSize(390, 844) : QSize(1280, 800));
    t.service->opens.autoReply = [](const QStringList& args) {
      core::OpenedSession o;
      o.session = agentSession(args.at(0).toUtf8().constData());
      o.agentAttached = true;
      o.messages.push_back(chat::test::message(
          spb::MESSAGE_ROLE_AGENT,
          {chat::test::terminal_tool_part("call-1", "term-7", spb::TOOL_CALL_STATUS_IN_PROGRESS,
                                          "Run tests")}));
      return std::optional<core::Result<core::OpenedSession>>(o);
    };
    t.publish({agentSession("c1")});
    if (layout == Layout::phone) {
      t.s.context->nav()->push("/session/c1");
    } else {
      t.s.context->router()->go("/session/c1");
    }
    t.s.h.settle();
    ASSERT_EQ(t.s.terminals->streamed, QStringList{"c1/term-7"})
        << t.s.h.warnings().join('\n').toStdString();
    spb::TerminalEvent output;
    output.set_delta("12 passed\r\n");
    t.s.terminals->toolTerminal.push(output);
    drain();
    t.s.h.settle();
    const auto views = t.s.h.findAll("terminalBlockView");
    ASSERT_EQ(views.size(), 1);
    EXPECT_TRUE(views[0]->isVisible());
    EXPECT_EQ(terminalText(views[0]), "12 passed");
  }
}

} // namespace
} // namespace client::screens::test
