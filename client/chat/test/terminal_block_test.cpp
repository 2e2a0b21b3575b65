#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/chat/terminal_block.h"
#include "client/chat/test/terminal_events.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/scripted_stream.h"
#include "client/kit/theme.h"

namespace client::chat {
namespace {

using core::test::ScriptedStream;
using test::delta;
using test::exitEvent;
using test::screenText;
using test::sizeEvent;

spb::TerminalEvent snapshot(std::string data) {
  spb::TerminalEvent e;
  e.mutable_snapshot()->set_data(std::move(data));
  return e;
}
class TerminalBlockTest : public ::testing::Test {
protected:
  TerminalBlockTest() : use_(clock) {
    scope.update(
        "s1", "/home/me",
        [this](const QString& session, const QString& terminal) {
          opened.push_back(session + "/" + terminal);
          return stream.stream();
        },
        true);
    block.setScope(&scope);
    block.setTerminalId("t1");
  }

  // Delivers what the stream holds, then lets the frame pass that recounts the rows.
  void frame() {
    core::test::settle();
    clock.advance(std::chrono::milliseconds(0));
  }

  kit::VirtualScheduler clock;
  kit::ScopedScheduler use_;
  ScriptedStream<spb::TerminalEvent> stream;
  std::vector<QString> opened;
  VaroChatSessionScope scope;
  TerminalBlockState block;
};

TEST_F(TerminalBlockTest, WithoutAScopeOrAnOpenerTheBlockIsUnavailableForGood) {
  TerminalBlockState lone;
  lone.start();
  EXPECT_TRUE(lone.unavailable());

  VaroChatSessionScope noOpener;
  noOpener.update("s1", "/home/me", {}, false);
  TerminalBlockState withoutOpener;
  withoutOpener.setScope(&noOpener);
  withoutOpener.setTerminalId("t1");
  withoutOpener.start();
  EXPECT_TRUE(withoutOpener.unavailable());

  block.start();
  block.start();
  EXPECT_FALSE(block.unavailable());
  EXPECT_EQ(opened, std::vector<QString>{"s1/t1"});
}

TEST_F(TerminalBlockTest, RowsFollowTheOutputOncePerFrame) {
  block.start();
  int recounts = 0;
  QObject::connect(&block, &TerminalBlockState::rowCountChanged, [&] { ++recounts; });
  struct Step {
    spb::TerminalEvent event;
    int rows;
    QString text;
  };
  const std::vector<Step> steps = {
      {snapshot(""), 1, ""},
      {snapshot("one\r\ntwo"), 2, "one\ntwo"},
      // Output ending with a line feed leaves the cursor on a row of its own.
      {delta("\r\nthree\r\n"), 4, "one\ntwo\nthree"},
      {sizeEvent(40, 10), 4, "one\ntwo\nthree"},
      {delta(""), 4, "one\ntwo\nthree"},
      // The cursor moved down past the last text: its row counts.
      {delta("\x1b[7;1H"), 7, "one\ntwo\nthree"},
  };
  for (const auto& step : steps) {
    stream.push(step.event);
    frame();
    EXPECT_EQ(block.rowCount(), step.rows) << step.text.toStdString();
    EXPECT_EQ(screenText(*block.controller()), step.text);
  }

  // Many chunks within one frame are counted once: five more lines below the cursor row.
  recounts = 0;
  for (int i = 0; i < 5; ++i) {
    stream.push(delta("\r\nmore"));
  }
  core::test::settle();
  EXPECT_EQ(block.rowCount(), 7);
  clock.advance(std::chrono::milliseconds(0));
  EXPECT_EQ(block.rowCount(), 12);
  EXPECT_EQ(recounts, 1);
}

TEST_F(TerminalBlockTest, ASecondSnapshotStartsAFreshTerminalWithOneRow) {
  block.start();
  stream.push(snapshot("a\r\nb\r\nc"));
  frame();
  ASSERT_EQ(block.rowCount(), 3);
  auto* first = block.controller();

  int swaps = 0;
  QObject::connect(&block, &TerminalBlockState::controllerChanged, [&] { ++swaps; });
  stream.push(snapshot("fresh"));
  core::test::settle();
  EXPECT_EQ(swaps, 1);
  EXPECT_NE(block.controller(), first);
  EXPECT_EQ(screenText(*block.controller()), "fresh");
  EXPECT_EQ(block.rowCount(), 1);
  frame();
  EXPECT_EQ(block.rowCount(), 1);
}

TEST_F(TerminalBlockTest, TheExitShowsAFooterUnlessItWasClean) {
  struct Case {
    spb::TerminalEvent exit;
    QString footer;
  };
  const std::vector<Case> cases = {
      {exitEvent(0), ""},
      {exitEvent(2), "exit code 2"},
      {exitEvent(std::nullopt, "SIGKILL"), "terminated (SIGKILL)"},
      {exitEvent(std::nullopt), "terminated"},
  };
  for (const auto& c : cases) {
    ScriptedStream<spb::TerminalEvent> own;
    VaroChatSessionScope s;
    s.update(
        "s1", "", [&](const QString&, const QString&) { return own.stream(); }, true);
    TerminalBlockState b;
    b.setScope(&s);
    b.setTerminalId("t1");
    b.start();
    own.push(delta("done\r\n"));
    frame();
    EXPECT_EQ(b.footer(), "");
    own.push(c.exit);
    frame();
    EXPECT_EQ(b.footer(), c.footer);
    EXPECT_EQ(b.rowCount(), 2);
  }
}

TEST_F(TerminalBlockTest, AnEndedStreamKeepsTheOutputAndAFailedOneHidesIt) {
  block.start();
  stream.push(delta("kept"));
  stream.end();
  frame();
  EXPECT_FALSE(block.unavailable());
  EXPECT_EQ(screenText(*block.controller()), "kept");

  ScriptedStream<spb::TerminalEvent> failing;
  VaroChatSessionScope s;
  s.update(
      "s1", "", [&](const QString&, const QString&) { return failing.stream(); }, true);
  TerminalBlockState b;
  b.setScope(&s);
  b.setTerminalId("t2");
  b.start();
  failing.end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  frame();
  EXPECT_TRUE(b.unavailable());
}

// Both terminal themes come from the tokens: the ANSI colours of the brightness, the code
// background, the text colour of their kind, and a cursor only the full view shows.
TEST(TerminalViewTheme, TakesTheTokensOfItsBrightnessAndKind) {
  struct Case {
    kit::Brightness brightness;
    kit::TerminalKind kind;
    kit::Role foreground;
    double cursorOpacity;
    double fontSize;
  };
  const std::vector<Case> cases = {
      {kit::Brightness::dark, kit::TerminalKind::full, kit::Role::text, 1.0, 12},
      {kit::Brightness::light, kit::TerminalKind::full, kit::Role::text, 1.0, 12},
      {kit::Brightness::dark, kit::TerminalKind::embedded, kit::Role::textSecondary, 0.0, 11},
      {kit::Brightness::light, kit::TerminalKind::embedded, kit::Role::textSecondary, 0.0, 11},
  };
  for (const auto& c : cases) {
    const auto& tokens =
        c.brightness == kit::Brightness::dark ? kit::kDarkPalette : kit::kLightPalette;
    const auto& ansi = c.brightness == kit::Brightness::dark ? kit::kAnsiDark : kit::kAnsiLight;
    const termview::TerminalTheme theme = terminalViewTheme(kit::terminal_theme(tokens, c.kind));
    const auto& palette = theme.palette();
    EXPECT_EQ(palette.background(), kit::to_qcolor(tokens[kit::Role::codeBackground]));
    EXPECT_EQ(palette.foreground(), kit::to_qcolor(tokens[c.foreground]));
    for (std::size_t i = 0; i < ansi.size(); ++i) {
      EXPECT_EQ(palette[i], kit::to_qcolor(ansi[i])) << i;
    }
    EXPECT_EQ(theme.cursor().opacity, c.cursorOpacity);
    EXPECT_EQ(theme.cursor().blinkInterval, std::chrono::milliseconds(600));
    EXPECT_EQ(theme.fontSize(), c.fontSize);
  }
}

} // namespace
} // namespace client::chat
