#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/chat/test/terminal_events.h"
#include "client/core/test/fake_session_service.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/terminal_binding.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens {
namespace {

using namespace std::chrono_literals;
using chat::test::delta;
using chat::test::exitEvent;
using chat::test::exitWith;
using chat::test::screenText;
using chat::test::sizeEvent;
using test::drain;
using test::FakePort;

spb::TerminalEvent snapshot(std::string data, std::optional<Grid> grid = {}) {
  spb::TerminalEvent e;
  e.mutable_snapshot()->set_data(std::move(data));
  if (grid) {
    e.mutable_snapshot()->set_cols(grid->cols);
    e.mutable_snapshot()->set_rows(grid->rows);
  }
  return e;
}

class BindingTest : public ::testing::Test {
protected:
  BindingTest() : use_(clock) {}
  ~BindingTest() override { port->restarts.finishAll(); }

  test::Attached& last() { return *port->attaches.back(); }

  kit::VirtualScheduler clock;
  kit::ScopedScheduler use_;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::unique_ptr<TerminalSessionBinding> owned =
      std::make_unique<TerminalSessionBinding>("t1", port);
  TerminalSessionBinding& binding = *owned;
};

TEST_F(BindingTest, AttachesOnlyOnTheFirstPositiveGridAndThenDebouncesResizes) {
  binding.reportNaturalGrid(0, 25);
  binding.reportNaturalGrid(100, -1);
  EXPECT_TRUE(port->attaches.empty());
  EXPECT_FALSE(binding.started());

  binding.reportNaturalGrid(100, 25);
  binding.reportNaturalGrid(100, 25);
  ASSERT_EQ(port->attaches.size(), 1u);
  EXPECT_EQ(last().sessionId, "t1");
  EXPECT_EQ(last().grid, (Grid{100, 25}));

  binding.reportNaturalGrid(100, 30);
  clock.advance(100ms);
  binding.reportNaturalGrid(101, 30);
  clock.advance(100ms);
  binding.reportNaturalGrid(102, 30);
  clock.advance(249ms);
  EXPECT_TRUE(last().sent.isEmpty());
  clock.advance(1ms);
  EXPECT_EQ(last().sent, QStringList{"resize 102x30"});
  EXPECT_EQ(port->attaches.size(), 1u);
}

TEST_F(BindingTest, FitToLocalForcesTheLocalGridAtOnceAndNeedsAGrid) {
  binding.fitToLocal();
  EXPECT_TRUE(port->attaches.empty());
  binding.reportNaturalGrid(100, 25);
  binding.fitToLocal();
  EXPECT_EQ(last().sent, QStringList{"resize 100x25 force"});
}

TEST_F(BindingTest, SnapshotsSetTheRemoteGridAndALaterOneGetsAFreshController) {
  binding.reportNaturalGrid(100, 25);
  auto* first = binding.controller();
  last().events.push(snapshot("hello", Grid{120, 40}));
  drain();
  EXPECT_EQ(binding.remoteGrid(), (Grid{120, 40}));
  EXPECT_EQ(binding.controller(), first);
  EXPECT_EQ(screenText(*first), "hello");

  last().events.push(delta(" world"));
  last().events.push(sizeEvent(90, 20));
  drain();
  EXPECT_EQ(screenText(*binding.controller()), "hello world");
  EXPECT_EQ(binding.remoteGrid(), (Grid{90, 20}));

  // The same screen sent again shows once, on a new controller; no rows keeps the grid.
  int swaps = 0;
  QObject::connect(&binding, &TerminalSessionBinding::controllerChanged, [&] { ++swaps; });
  last().events.push(snapshot("hello world"));
  drain();
  EXPECT_EQ(swaps, 1);
  EXPECT_NE(binding.controller(), first);
  EXPECT_EQ(screenText(*binding.controller()), "hello world");
  EXPECT_EQ(binding.remoteGrid(), (Grid{90, 20}));
}

// A stream that fell behind gets the whole screen again. The fresh terminal takes it at the grid
// it was kept at: at its default 80 columns, lines wider than that would be wrapped on arrival
// and wrapped back when the view resizes it, each pass over the whole scrollback on the UI thread.
TEST_F(BindingTest, ALaterSnapshotLandsOnAFreshTerminalAtTheRemoteGrid) {
  binding.reportNaturalGrid(100, 24);
  last().events.push(snapshot("first", Grid{100, 24}));
  drain();

  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += std::string(90, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  last().events.push(snapshot(lines, Grid{100, 24}));
  drain();
  // As a terminal of that grid holds them: 31 rows on a 24-row screen, none wrapped.
  vtbind::Terminal kept(100, 24, termview::TerminalConfig{}.scrollbackLimit);
  kept.write(lines);
  EXPECT_EQ(kept.scrollbackRows(), 7u);
  EXPECT_EQ(binding.controller()->terminal().scrollbackRows(), kept.scrollbackRows());
}

// A full-screen program's screen as the server keeps it: the alternate screen of an editor
// showing a 40-line file at 124 x 36, its ruler on the last row near the right edge.
std::string editorScreen(Grid grid) {
  std::string out = "$ vi lines.txt\r\n\x1b[?1049h\x1b[H\x1b[2J";
  for (int row = 1; row < grid.rows; ++row) {
    out += "\x1b[" + std::to_string(row) + ";1Hline " + std::to_string(row);
  }
  out += "\x1b[" + std::to_string(grid.rows) + ";" + std::to_string(grid.cols - 17) + "H1,1";
  out += "\x1b[" + std::to_string(grid.rows) + ";" + std::to_string(grid.cols - 2) + "HTop";
  return out + "\x1b[1;1H";
}

// What a terminal of that grid shows for those bytes.
QString drawnAt(Grid grid, const std::string& bytes) {
  termview::TerminalControllerImpl drawn(termview::TerminalConfig::sessionView());
  drawn.terminal().resize(static_cast<std::uint16_t>(grid.cols),
                          static_cast<std::uint16_t>(grid.rows), 0, 0);
  drawn.write(bytes);
  return screenText(drawn);
}

// Coming back to a session makes a new binding whose first snapshot holds the program's screen:
// it is parsed at the grid the server keeps, as a later one is, so that the editor's screen
// stands as the program drew it (an alternate screen is never reflowed when the view then
// resizes the terminal).
TEST_F(BindingTest, EverySnapshotIsParsedAtTheServersGrid) {
  struct Case {
    const char* what;
    Grid natural;
    Grid remote;
    bool later;
  };
  const Case cases[] = {
      {"first snapshot, own grid", {124, 36}, {124, 36}, false},
      {"first snapshot, another device's grid", {46, 30}, {204, 63}, false},
      {"first snapshot, the largest grid", {114, 41}, {1024, 512}, false},
      {"later snapshot", {124, 36}, {124, 36}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto own = std::make_shared<FakePort>();
    TerminalSessionBinding device("t1", own);
    device.reportNaturalGrid(c.natural.cols, c.natural.rows);
    const std::string screen = editorScreen(c.remote);
    if (c.later) {
      own->attaches.back()->events.push(snapshot("$ ", c.remote));
    }
    own->attaches.back()->events.push(snapshot(screen, c.remote));
    drain();
    const QString shown = screenText(*device.controller());
    EXPECT_EQ(shown, drawnAt(c.remote, screen));
    const QStringList rows = shown.split('\n');
    ASSERT_EQ(rows.size(), c.remote.rows);
    EXPECT_EQ(rows.front(), "line 1");
    EXPECT_TRUE(rows.back().endsWith("1,1            Top")) << rows.back().toStdString();
  }
}

TEST_F(BindingTest, KeysAndRepliesGoOutOnTheCurrentStreamOnly) {
  binding.controller()->onOutput("dropped");
  binding.reportNaturalGrid(80, 24);
  binding.controller()->onOutput("ls\r");
  EXPECT_EQ(last().sent, QStringList{"input ls\r"});
}

// What the terminal answers, one query of each kind a program sends on start.
const std::vector<std::pair<std::string, std::string>> kQueries = {
    {"cursor position", "\x1b[6n"},
    {"device attributes", "\x1b[c"},
    {"secondary device attributes", "\x1b[>c"},
    {"foreground colour", "\x1b]10;?\x1b\\"},
    {"background colour", "\x1b]11;?\x1b\\"},
    {"mode", "\x1b[?2004$p"},
    {"kitty graphics", "\x1b_Gi=7,a=q,s=1,v=1,f=24;AAAA\x1b\\"},
};

// A snapshot repeats output the program wrote before; answered again, the replies would be typed
// into whatever reads the input now (a shell's prompt, an editor's normal mode).
TEST_F(BindingTest, QueriesAreAnsweredWhenLiveAndNeverWhenASnapshotRepeatsThem) {
  binding.reportNaturalGrid(80, 24);
  std::string all;
  for (const auto& [name, query] : kQueries) {
    all += "$ " + query;
  }
  last().events.push(snapshot(all, Grid{80, 24}));
  drain();
  EXPECT_TRUE(last().sent.isEmpty())
      << "the first snapshot: " << last().sent.join('|').toStdString();
  for (const auto& [name, query] : kQueries) {
    SCOPED_TRACE(name);
    last().sent.clear();
    last().events.push(delta(query));
    drain();
    EXPECT_EQ(last().sent.size(), 1) << "answered live";
    last().sent.clear();
    // A stream that fell behind, or a reattach, gets the screen again on a fresh terminal.
    last().events.push(snapshot("$ " + query, Grid{80, 24}));
    last().events.push(delta("x"));
    drain();
    EXPECT_TRUE(last().sent.isEmpty()) << last().sent.join('|').toStdString();
    binding.controller()->onOutput("k");
    EXPECT_EQ(last().sent, QStringList{"input k"}) << "keys still go";
  }
}

// Every device attached to the terminal reads the same query; the program would take every
// answer after the first as typed text. The device whose grid the server's terminal has answers.
TEST_F(BindingTest, ADeviceMirroringAnothersSizeLeavesTheAnswersToItButTypes) {
  binding.reportNaturalGrid(60, 20);
  last().events.push(snapshot("", Grid{100, 30}));
  drain();
  last().events.push(delta("\x1b[c"));
  drain();
  EXPECT_TRUE(last().sent.isEmpty());
  binding.controller()->onOutput("ls\r");
  EXPECT_EQ(last().sent, QStringList{"input ls\r"});

  last().sent.clear();
  last().events.push(sizeEvent(60, 20));
  last().events.push(delta("\x1b[c"));
  drain();
  EXPECT_EQ(last().sent.size(), 1);
}

spb::TerminalEvent roleEvent(bool answers) {
  spb::TerminalEvent e;
  e.mutable_role()->set_answers_queries(answers);
  return e;
}

// The server names the one device that answers, in order with the output: its word stands
// whatever the grids, and only for the stream it came on. Without a word (an older server) the
// grids decide.
TEST_F(BindingTest, TheDeviceTheServerNamesAnswersWhateverTheGrids) {
  struct Case {
    const char* what;
    Grid natural;
    Grid remote;
    std::optional<bool> named;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"named while mirroring another size", {60, 20}, {100, 30}, true, true},
      {"not named at its own grid", {80, 24}, {80, 24}, false, false},
      {"no word, at its own grid", {80, 24}, {80, 24}, std::nullopt, true},
      {"no word, mirroring", {60, 20}, {100, 30}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto own = std::make_shared<FakePort>();
    TerminalSessionBinding device("t1", own);
    device.reportNaturalGrid(c.natural.cols, c.natural.rows);
    auto& stream = *own->attaches.back();
    stream.events.push(snapshot("$ \x1b[c", c.remote));
    if (c.named) {
      stream.events.push(roleEvent(*c.named));
    }
    stream.events.push(delta("\x1b[c"));
    drain();
    EXPECT_EQ(stream.sent.size(), c.answers ? 1 : 0) << stream.sent.join('|').toStdString();
  }

  // Named, then no longer: the answers follow the output they belong to.
  binding.reportNaturalGrid(80, 24);
  last().events.push(snapshot("", Grid{80, 24}));
  last().events.push(roleEvent(false));
  last().events.push(delta("\x1b[6n"));
  last().events.push(roleEvent(true));
  last().events.push(delta("\x1b[6n"));
  last().events.push(roleEvent(false));
  last().events.push(delta("\x1b[6n"));
  drain();
  ASSERT_EQ(last().sent.size(), 1) << last().sent.join('|').toStdString();
  EXPECT_TRUE(last().sent[0].startsWith("input \x1b[")) << last().sent[0].toStdString();

  // A new stream starts without a word: the last one's does not carry over.
  last().events.push(roleEvent(true));
  drain();
  last().events.end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  drain();
  clock.advance(2s);
  ASSERT_EQ(port->attaches.size(), 2u);
  last().events.push(snapshot("", Grid{100, 30}));
  last().events.push(delta("\x1b[c"));
  drain();
  EXPECT_TRUE(last().sent.isEmpty()) << "mirroring, and not named on this stream";
}

TEST_F(BindingTest, BrokenStreamsReattachAfter2_4_8_15_15SecondsAndShowTheirState) {
  binding.reportNaturalGrid(100, 25);
  std::vector<std::chrono::milliseconds> waits;
  for (int failure = 1; failure <= 5; ++failure) {
    const auto before = port->attaches.size();
    last().events.end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    drain();
    EXPECT_TRUE(binding.reconnecting());
    EXPECT_EQ(binding.statusText(), QStringLiteral("Reconnecting... (attempt %1)").arg(failure));
    const auto start = clock.now();
    while (port->attaches.size() == before) {
      clock.advance(1s);
      ASSERT_LT(clock.now() - start, 60s);
    }
    waits.push_back(clock.now() - start);
    EXPECT_TRUE(port->attaches[before - 1]->closed);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 15s, 15s}));
  EXPECT_EQ(last().grid, (Grid{100, 25}));

  // A snapshot starts the count again.
  last().events.push(snapshot("back"));
  drain();
  EXPECT_FALSE(binding.reconnecting());
  EXPECT_EQ(binding.statusText(), "");
  last().events.end();
  drain();
  const auto before = port->attaches.size();
  clock.advance(1999ms);
  EXPECT_EQ(port->attaches.size(), before);
  clock.advance(1ms);
  EXPECT_EQ(port->attaches.size(), before + 1);
}

TEST_F(BindingTest, AnExitIsKeptAndTheEndOfTheStreamThenDoesNotReattach) {
  binding.reportNaturalGrid(100, 25);
  last().events.push(exitEvent(1));
  last().events.end();
  drain();
  EXPECT_TRUE(binding.ended());
  EXPECT_FALSE(binding.isEndedCleanly());
  EXPECT_EQ(binding.exitText(), "Process exited (code 1).");
  EXPECT_EQ(port->reloads, 1);
  EXPECT_FALSE(binding.reconnecting());
  clock.advance(60s);
  EXPECT_EQ(port->attaches.size(), 1u);
}

// How a stream ends decides what follows: a session the server no longer has is over (the server
// drops one only when its process ended cleanly or it was deleted), and nothing would answer a
// reattach differently; any other end may be the connection or a restarting server, and is
// retried.
TEST_F(BindingTest, TheEndOfAStreamRetriesUnlessTheSessionIsGone) {
  struct Case {
    const char* name;
    grpc::Status status;
    bool gone;
  };
  const Case cases[] = {
      {"not found", grpc::Status(grpc::StatusCode::NOT_FOUND, "terminal session `t1` not found"),
       true},
      {"ended by the server", grpc::Status::OK, false},
      {"unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"), false},
      {"cancelled", grpc::Status(grpc::StatusCode::CANCELLED, "server shutting down"), false},
      {"deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"), false},
      {"internal", grpc::Status(grpc::StatusCode::INTERNAL, "database is locked"), false},
      {"unknown", grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto casePort = std::make_shared<FakePort>();
    TerminalSessionBinding b("t1", casePort);
    int exitSignals = 0;
    QObject::connect(&b, &TerminalSessionBinding::exitChanged, [&] { ++exitSignals; });
    b.reportNaturalGrid(100, 25);
    casePort->attaches.back()->events.push(snapshot("last screen"));
    drain();
    casePort->attaches.back()->events.end(c.status);
    drain();

    EXPECT_EQ(b.ended(), c.gone);
    EXPECT_EQ(b.reconnecting(), !c.gone);
    EXPECT_EQ(exitSignals, c.gone ? 1 : 0);
    EXPECT_EQ(casePort->reloads, c.gone ? 1 : 0);
    if (c.gone) {
      // Offered as closed, not to be run again: the server has nothing left to run.
      EXPECT_TRUE(b.isEndedCleanly());
      EXPECT_EQ(b.exitText(), "Session ended.");
      EXPECT_EQ(b.statusText(), "");
      EXPECT_EQ(screenText(*b.controller()), "last screen");
    }
    clock.advance(60s);
    EXPECT_EQ(casePort->attaches.size() > 1, !c.gone) << casePort->attaches.size();
  }
}

// A stream may end before its exit came through (the server drops a cleanly ended session at
// once, and a stream behind on its output loses what it had not read): the reattach learns that
// the session is gone, and the waiting stops there.
TEST_F(BindingTest, AReattachToAGoneSessionEndsTheReconnecting) {
  binding.reportNaturalGrid(100, 25);
  last().events.push(snapshot("$ make"));
  drain();
  last().events.end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  drain();
  clock.advance(2s);
  ASSERT_EQ(port->attaches.size(), 2u);
  EXPECT_EQ(binding.statusText(), "Reconnecting... (attempt 1)");

  last().events.end(grpc::Status(grpc::StatusCode::NOT_FOUND, "terminal session `t1` not found"));
  drain();
  EXPECT_TRUE(binding.ended());
  EXPECT_FALSE(binding.reconnecting());
  EXPECT_EQ(binding.statusText(), "");
  EXPECT_EQ(port->reloads, 1);
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(60s);
  EXPECT_EQ(port->attaches.size(), 2u);
}

TEST_F(BindingTest, RestartClearsTheExitAndReattachesWithTheLocalGrid) {
  binding.reportNaturalGrid(100, 25);
  last().events.push(snapshot("old"));
  last().events.push(exitEvent(137));
  drain();
  auto* before = binding.controller();

  binding.restart();
  EXPECT_TRUE(binding.restarting());
  ASSERT_EQ(port->restarts.size(), 1u);
  EXPECT_EQ(port->restarts.last().args, (QStringList{"t1", "100", "25"}));
  port->restarts.last().reply(spb::Session{});
  EXPECT_FALSE(binding.ended());
  EXPECT_FALSE(binding.restarting());
  EXPECT_NE(binding.controller(), before);
  EXPECT_EQ(screenText(*binding.controller()), "");
  ASSERT_EQ(port->attaches.size(), 2u);
  EXPECT_EQ(last().grid, (Grid{100, 25}));
  EXPECT_EQ(port->reloads, 2);

  // Its first snapshot is written into the fresh controller as it stands.
  auto* fresh = binding.controller();
  last().events.push(snapshot("new"));
  drain();
  EXPECT_EQ(binding.controller(), fresh);
  EXPECT_EQ(screenText(*fresh), "new");
}

// Run again on another device: the session list says the session runs again, and a binding that
// shows its end follows at once, as after its own restart; one that has not ended, or whose own
// restart is on its way, stays as it is.
TEST_F(BindingTest, ARerunElsewhereIsFollowedByAnEndedBindingOnly) {
  binding.reportNaturalGrid(100, 25);
  binding.followRerun();
  EXPECT_EQ(port->attaches.size(), 1u) << "running: nothing to follow";

  last().events.push(snapshot("old"));
  last().events.push(exitEvent({}, "restart"));
  last().events.end();
  drain();
  ASSERT_TRUE(binding.ended());
  auto* before = binding.controller();
  binding.followRerun();
  EXPECT_FALSE(binding.ended());
  EXPECT_EQ(binding.exitText(), "");
  EXPECT_NE(binding.controller(), before);
  ASSERT_EQ(port->attaches.size(), 2u);
  EXPECT_EQ(last().grid, (Grid{100, 25}));
  last().events.push(snapshot("new"));
  drain();
  EXPECT_EQ(screenText(*binding.controller()), "new");

  // Its own restart under way: the answer attaches, once.
  last().events.push(exitEvent(1));
  drain();
  binding.restart();
  binding.followRerun();
  EXPECT_EQ(port->attaches.size(), 2u);
  port->restarts.last().reply(spb::Session{});
  EXPECT_EQ(port->attaches.size(), 3u);
}

// The device whose size the terminal holds keeps it as its view changes: its resizes are forced
// (unforced, the server applies them only to a sole viewer). Another device's are not.
TEST_F(BindingTest, TheDeviceHoldingTheSizeKeepsItAsItsViewChanges) {
  struct Case {
    const char* what;
    std::optional<bool> named;
    QString sent;
  };
  const Case cases[] = {
      {"holds the size", true, "resize 46x30 force"},
      {"mirrors another device", false, "resize 46x30"},
      {"an older server's silence", std::nullopt, "resize 46x30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto own = std::make_shared<FakePort>();
    TerminalSessionBinding device("t1", own);
    device.reportNaturalGrid(46, 42);
    auto& stream = *own->attaches.back();
    stream.events.push(snapshot("", Grid{204, 63}));
    drain();
    // "Fit to this screen", then the server's answer.
    device.fitToLocal();
    stream.events.push(sizeEvent(46, 42));
    if (c.named) {
      stream.events.push(roleEvent(*c.named));
    }
    drain();
    stream.sent.clear();
    device.reportNaturalGrid(46, 30);
    clock.advance(TerminalSessionBinding::kResizeDebounce);
    EXPECT_EQ(stream.sent, QStringList{c.sent});
  }
}

TEST_F(BindingTest, AFailedRestartKeepsTheBannerAndSaysWhy) {
  binding.reportNaturalGrid(100, 25);
  last().events.push(exitEvent(2));
  drain();
  binding.restart();
  port->restarts.last().fail(14, "server unavailable");
  EXPECT_TRUE(binding.ended());
  EXPECT_EQ(binding.exitText(), "Process exited (code 2).");
  EXPECT_FALSE(binding.restartError().isEmpty());
  EXPECT_FALSE(binding.restarting());
  EXPECT_EQ(port->attaches.size(), 1u);

  // Trying again clears the reason while it runs.
  binding.restart();
  EXPECT_TRUE(binding.restartError().isEmpty());
}

TEST_F(BindingTest, RestartWithoutAGridSendsZeros) {
  binding.restart();
  ASSERT_EQ(port->restarts.size(), 1u);
  EXPECT_EQ(port->restarts.last().args, (QStringList{"t1", "0", "0"}));
}

TEST_F(BindingTest, WhenTheBindingGoesItsTimersStreamAndLateAnswersEnd) {
  binding.reportNaturalGrid(100, 25);
  last().events.end();
  drain();
  binding.reportNaturalGrid(90, 25);
  binding.restart();
  ASSERT_GT(clock.pending(), 0u);
  owned.reset();
  EXPECT_TRUE(last().closed);
  EXPECT_EQ(clock.pending(), 0u);
  // Under the address sanitizer a touch of the deleted binding would fail here.
  port->restarts.last().reply(spb::Session{});
  clock.advance(60s);
  EXPECT_EQ(port->attaches.size(), 1u);
}

TEST_F(BindingTest, DiscardRemovesTheSessionFromTheLocalList) {
  binding.discardEndedSession();
  EXPECT_EQ(port->removed, QStringList{"t1"});
}

TEST(ExitLabel, ByCodeAndSignal) {
  struct Case {
    std::optional<spb::TerminalExit> exit;
    const char* label;
    bool clean;
  };
  const Case cases[] = {
      {std::nullopt, "", false},
      {exitWith(0), "Session ended.", true},
      {exitWith(0, "restart"), "Session ended.", true},
      {exitWith(137), "Process exited (code 137).", false},
      {exitWith(std::nullopt, "restart"), "Process ended when the Varo server restarted.", false},
      {exitWith(std::nullopt, "SIGKILL"), "Process ended.", false},
      {exitWith(std::nullopt), "Process ended.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitLabel(c.exit), c.label);
    EXPECT_EQ(endedCleanly(c.exit), c.clean) << c.label;
  }
}

TEST(ReconnectDelay, DoublesUpTo15Seconds) {
  EXPECT_EQ(reconnectDelay(1), 2s);
  EXPECT_EQ(reconnectDelay(2), 4s);
  EXPECT_EQ(reconnectDelay(3), 8s);
  EXPECT_EQ(reconnectDelay(4), 15s);
  EXPECT_EQ(reconnectDelay(40), 15s);
}

} // namespace
} // namespace client::screens
