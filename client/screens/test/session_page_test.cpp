/*
 * Drives a session page through a fake session service and a fake terminal port, checking when it
 * shows a terminal and when it attaches. A published list travels from the service through the
 * list state to the page, which decides on the pane and creates a binding for a terminal. The
 * binding attaches through the port only after a grid has been reported, so tests select a
 * session, report a grid and then look at the port's recorded attaches.
 */
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "client/core/session_list_state.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/session_page.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens {
namespace {

using test::FakePort;

spb::Session listed(const char* id, spb::SessionKind kind) {
  spb::Session s;
  s.set_id(id);
  s.set_kind(kind);
  return s;
}

TEST(SessionPaneRule, TheListedKindDecidesNotTheId) {
  const auto terminal = listed("a1", spb::SESSION_KIND_TERMINAL);
  const auto agent = listed("term-1", spb::SESSION_KIND_ACP);
  // The second argument counts only when the session is not listed: a listed agent session gives
  // false despite true, and std::nullopt returns the argument as it is.
  EXPECT_TRUE(showsTerminalPane(terminal, false));
  EXPECT_FALSE(showsTerminalPane(agent, true));
  EXPECT_FALSE(showsTerminalPane(std::nullopt, false));
  EXPECT_TRUE(showsTerminalPane(std::nullopt, true));
}

class SessionPageTest : public ::testing::Test {
protected:
  SessionPageTest() : use_(clock) { page.setSessionList(&list); }
  // This body runs before any member is destroyed, so list requests still open are finished while
  // the page, the list and the service exist.
  ~SessionPageTest() override { service->lists.finishAll(); }
  // The reply is set before loading starts, and waitFor returns once the load is done, so callers
  // can check the page straight away. The lambda copies the sessions because it stays in the
  // service after this call.
  void publish(std::vector<spb::Session> sessions) {
    service->lists.autoReply = [sessions](const QStringList&) {
      return std::optional<core::Result<std::vector<spb::Session>>>(sessions);
    };
    QCoro::waitFor(list.loadSessions());
  }

  // Member order matters: the clock exists before it is installed as scheduler, and the list
  // refers to the service. Destruction runs in reverse, so the page goes before the list it points
  // to.
  kit::VirtualScheduler clock;
  kit::ScopedScheduler use_;
  std::shared_ptr<core::test::FakeSessionService> service =
      std::make_shared<core::test::FakeSessionService>();
  core::SessionListState list{*service, nullptr, nullptr};
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  SessionPageController page{port};
};

TEST_F(SessionPageTest, AnUnlistedSessionIsAChatUntilTheListSaysTerminal) {
  page.setSessionId("term-7");
  EXPECT_FALSE(page.isTerminal());
  EXPECT_EQ(page.binding(), nullptr);

  publish({listed("term-7", spb::SESSION_KIND_TERMINAL)});
  ASSERT_TRUE(page.isTerminal());
  ASSERT_NE(page.binding(), nullptr);
  EXPECT_TRUE(port->attaches.empty()); // waits for the view's first grid
  page.binding()->reportNaturalGrid(100, 25);
  EXPECT_EQ(port->attaches.size(), 1u);

  // Dropping out of the list keeps the terminal pane and its binding.
  auto* binding = page.binding();
  publish({});
  EXPECT_TRUE(page.isTerminal());
  EXPECT_EQ(page.binding(), binding);
}

TEST_F(SessionPageTest, AnotherSessionDisposesTheBindingAndDecidesAnew) {
  // The sessions are listed before any is selected, so each setSessionId below can decide on the
  // pane at once.
  publish({listed("t1", spb::SESSION_KIND_TERMINAL), listed("t2", spb::SESSION_KIND_TERMINAL),
           listed("chat", spb::SESSION_KIND_ACP)});
  page.setSessionId("t1");
  page.binding()->reportNaturalGrid(100, 25);
  // Keep this attach now, since back() will name the one for t2 later.
  auto first = port->attaches.back();

  page.setSessionId("t2");
  EXPECT_TRUE(first->closed);
  ASSERT_NE(page.binding(), nullptr);
  EXPECT_EQ(page.binding()->sessionId(), "t2");
  page.binding()->reportNaturalGrid(100, 25);
  EXPECT_EQ(port->attaches.back()->sessionId, "t2");

  page.setSessionId("chat");
  EXPECT_FALSE(page.isTerminal());
  EXPECT_EQ(page.binding(), nullptr);
  // Closed attaches stay recorded, so back() is still the one for t2.
  EXPECT_TRUE(port->attaches.back()->closed);
}

TEST_F(SessionPageTest, TerminalHeaderAndClose) {
  auto s = listed("t1", spb::SESSION_KIND_TERMINAL);
  s.set_workspace_path("/w/repo");
  s.set_cwd("/w/repo/.worktrees/feat-x");
  // The session has no title here, so the header text is the plain "Terminal", while the branch
  // comes from the working directory.
  publish({s});
  page.setSessionId("t1");
  EXPECT_EQ(page.terminalTitleText(), "Terminal");
  EXPECT_EQ(page.terminalBranch(), "feat-x");
  page.closeTerminal();
  EXPECT_EQ(port->removed, QStringList{"t1"});
}

// After a server restart every shell shows its end; "Run again" on another device reaches this
// one as the session listed without its exit: the page's ended terminal attaches again at once.
// A list that only repeats the end, or a running session's update, changes nothing.
TEST_F(SessionPageTest, ARerunOnAnotherDeviceIsFollowedAtOnce) {
  auto running = listed("t1", spb::SESSION_KIND_TERMINAL);
  // Copied before the exit is set, so the two differ only in that field and publishing the running
  // one later takes the exit away.
  auto ended = running;
  ended.mutable_terminal_exit()->set_signal("restart");
  publish({ended});
  page.setSessionId("t1");
  auto* binding = page.binding();
  ASSERT_NE(binding, nullptr);
  binding->reportNaturalGrid(46, 30);
  spb::TerminalEvent exit;
  exit.mutable_exit()->set_signal("restart");
  // The exit event must be queued before the stream ends, and drain lets the binding process both
  // before its state is checked.
  port->attaches.back()->events.push(exit);
  port->attaches.back()->events.end();
  test::drain();
  ASSERT_TRUE(binding->ended());
  EXPECT_EQ(binding->exitText(), "Process ended when the Varo server restarted.");

  ended.set_title("still ended");
  publish({ended});
  EXPECT_TRUE(binding->ended());
  EXPECT_EQ(port->attaches.size(), 1u);

  // The same binding is revived, not replaced. It attaches a second time with the 46 by 30 grid
  // reported earlier, without a new report from the view.
  publish({running});
  EXPECT_EQ(page.binding(), binding);
  EXPECT_FALSE(binding->ended());
  ASSERT_EQ(port->attaches.size(), 2u);
  EXPECT_EQ(port->attaches.back()->grid, (Grid{46, 30}));

  // The binding is no longer ended, so another listing without an exit must leave the count at 2.
  running.set_title("renamed");
  publish({running});
  EXPECT_EQ(port->attaches.size(), 2u);
}

} // namespace
} // namespace client::screens
