// The desktop shell's window shortcuts, pressed as a person does: which keys they are here, that
// Ctrl with a key stays with the program in the focused view, that they work after a click into
// a message's text, and the hints that name them.
#include <gtest/gtest.h>

#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/test/terminal_scene.h"

namespace client::screens::test {
namespace {

using kit::test::find_item;
constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// An agent session whose transcript holds one message of the agent's.
void openChat(TerminalScene& t) {
  t.service->opens.autoReply = [](const QStringList& args) {
    core::OpenedSession o;
    o.session = agentSession(args.at(0).toUtf8().constData());
    o.messages = {chat::test::agent_message("The build scripts are tidy now.", "a1")};
    o.agentAttached = true;
    return std::optional<core::Result<core::OpenedSession>>(o);
  };
  t.publish({agentSession("c1")});
  t.s.context->router()->go("/session/c1");
  t.s.h.settle();
}

QQuickItem* messageText(const QuickHarness& h) {
  for (auto* text : h.findAll("messageMarkdown")) {
    if (text->isVisible()) {
      return text;
    }
  }
  return nullptr;
}

TEST(WindowShortcuts, CtrlAloneStaysWithTheFocusedViewAndCtrlShiftDrivesTheWindow) {
  TerminalScene t;
  openChat(t);
  auto& h = t.s.h;
  QQuickItem* text = messageText(h);
  ASSERT_NE(text, nullptr) << h.warnings().join('\n').toStdString();
  // Focus lands in the message text, as it does when a person selects a word there.
  h.click(text);
  const auto collapsed = [&] { return t.s.layout.sidebarCollapsed(); };

  for (const Qt::Key key : {Qt::Key_W, Qt::Key_B, Qt::Key_BracketLeft, Qt::Key_N}) {
    h.key(key, nullptr, kCtrl);
  }
  EXPECT_EQ(t.s.location(), "/session/c1");
  EXPECT_FALSE(collapsed());

  struct Step {
    Qt::Key key;
    const char* location;
    bool collapsed;
  };
  const std::vector<Step> steps = {
      {Qt::Key_B, "/session/c1", true},
      {Qt::Key_B, "/session/c1", false},
      {Qt::Key_N, "/session/new", false},
      {Qt::Key_BracketLeft, "/session/c1", false},
      {Qt::Key_BracketRight, "/session/new", false},
      {Qt::Key_BracketLeft, "/session/c1", false},
      {Qt::Key_W, "/sessions", false},
      {Qt::Key_Comma, "/settings/general", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    h.key(step.key, nullptr, kCtrlShift);
    EXPECT_EQ(t.s.location(), step.location);
    EXPECT_EQ(collapsed(), step.collapsed);
  }
}

// The hints name the forms that work on this system: Ctrl+Shift here, macOS's glyphs there (where
// Qt reads Ctrl as the Command key).
TEST(WindowShortcuts, HintsNameTheFormsThatWorkHere) {
  struct Case {
    Chrome chrome;
    Qt::KeyboardModifiers newSession;
    const char* newAgentHint;
    const char* backTooltip;
    const char* sidebarTooltip;
  };
  const std::vector<Case> cases = {
      {Chrome::nativeDecorations, kCtrlShift, "Ctrl+Shift+N", "Back (Ctrl+Shift+[)",
       "Hide sidebar (Ctrl+Shift+B)"},
      {Chrome::macOS, kCtrl, "⌘N", "Back (⌘[)", "Hide sidebar (⌘B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newAgentHint);
    Screens s(kit::Brightness::light, Layout::desktop, {1280, 800}, c.chrome);
    s.services.serve({}, {});
    s.connect();
    s.context->router()->go("/sessions");
    s.h.settle();
    ASSERT_NE(s.h.find("sidebarNewAgent"), nullptr) << s.h.warnings().join('\n').toStdString();
    EXPECT_EQ(s.h.find("sidebarNewAgent")->property("hint"), c.newAgentHint);
    EXPECT_EQ(s.h.find("backButton")->property("tooltip"), c.backTooltip);
    EXPECT_EQ(s.h.find("sidebarToggle")->property("tooltip"), c.sidebarTooltip);
    s.h.key(Qt::Key_N, nullptr, c.newSession);
    EXPECT_EQ(s.location(), "/session/new");
  }
}

} // namespace
} // namespace client::screens::test
