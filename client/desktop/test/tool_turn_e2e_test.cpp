// A reply with tool calls as a person meets it on the phone: `varo-cli serve` on loopback with an
// agent of the test's own (the scripted test agent, installed as the registry's only agent) that
// streams text, tool calls and their growing outputs with pauses between them; the phone layout
// paired by its pasted URL, a chat started from the new-session sheet and more prompts sent from
// the composer. While each reply streams the person scrolls the transcript or opens a tool call,
// in the light and the dark theme at two phone sizes. QML reports a binding loop, or anything
// else it could not lay out, as a warning on standard error: the whole run must print none.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <QQuickItem>
#include <QTest>
#include <nlohmann/json.hpp>

#include "client/desktop/test/e2e_support.h"
#include "client/screens/theme_preference.h"

namespace client::desktop {
namespace {

using nlohmann::json;

constexpr const char* kAgent = "tools-agent";
// The agent's pause before each update: long enough for frames, gestures and the list's own
// settling to fall between updates, as they do with a real agent.
constexpr int kUpdateDelayMs = 45;

json textContent(const std::string& text) {
  return json::array({json{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
}

json chunk(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"},
          {"content", {{"type", "text"}, {"text", text}}}};
}

json call(const std::string& id, const std::string& kind, const std::string& title) {
  return {
      {"sessionUpdate", "tool_call"}, {"toolCallId", id},          {"title", title}, {"kind", kind},
      {"status", "in_progress"},      {"rawInput", json::object()}};
}

json update(const std::string& id, const std::string& status, json content) {
  json u = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}};
  if (!content.is_null())
    u["content"] = std::move(content);
  return u;
}

// The reply to every prompt: prose (paragraphs, a code block, a list) between a read whose
// output grows, an edit with a diff, and a command whose output grows a line at a time, each
// call finishing after its output; long enough to run past a phone's screen.
json turnScript() {
  json updates = json::array();
  updates.push_back(chunk("I will read the parser first, then fix what it does with the last "
                          "token and run the tests.\n\n"));
  updates.push_back(call("read", "read", "Read src/parser.cpp"));
  std::string file;
  for (int line = 0; line < 8; ++line) {
    file += "int step" + std::to_string(line) + "(Tokens& t) { return next(t) + " +
            std::to_string(line) + "; }\n";
    if (line % 2 == 1)
      updates.push_back(update("read", "in_progress", textContent(file)));
  }
  updates.push_back(chunk("It reads one token too many: "));
  updates.push_back(update("read", "completed", textContent(file)));
  updates.push_back(chunk("`next` is called where `peek` was meant.\n\n```cpp\nint parse("));
  updates.push_back(chunk("Tokens& t) {\n  return peek(t);\n}\n```\n\n"));
  updates.push_back(call("edit", "edit", "Edit src/parser.cpp"));
  updates.push_back(
      update("edit", "in_progress",
             json::array({json{{"type", "diff"},
                               {"path", "/work/src/parser.cpp"},
                               {"oldText", "int parse(Tokens& t) {\n  return next(t);\n}\n"},
                               {"newText", "int parse(Tokens& t) {\n  return peek(t);\n}\n"}}})));
  updates.push_back(chunk("Now the tests, "));
  updates.push_back(update("edit", "completed", nullptr));
  updates.push_back(chunk("which take a moment:\n\n"));
  updates.push_back(call("tests", "execute", "Run ctest --output-on-failure"));
  std::string output;
  for (int test = 0; test < 14; ++test) {
    output += "test " + std::to_string(test) + " ... ok\n";
    updates.push_back(update("tests", "in_progress", textContent(output)));
    if (test % 4 == 3)
      updates.push_back(chunk("- group " + std::to_string(test / 4) + " passed\n"));
  }
  updates.push_back(update("tests", "completed", textContent(output + "14 tests passed\n")));
  updates.push_back(chunk("\nAll 14 tests pass. The parser now looks at the last token without "
                          "taking it, so the caller sees it again.\n\n1. `parse` peeks\n2. the "
                          "tests cover the last token\n"));
  return {{"session/prompt", {{"updates", updates}, {"update_delay_ms", kUpdateDelayMs}}}};
}

// The scripted agent as the registry's only agent, installed, in the server's data folder; the
// environment that starts the server on it outside demo mode with nothing leaving the machine.
std::map<std::string, std::string> installAgent(const fs::path& root) {
  const fs::path data = root / "data";
  const fs::path dir = data / "agents" / kAgent;
  fs::create_directories(dir);
  const fs::path script = root / "agent.json";
  std::ofstream(script) << turnScript().dump();
  fs::create_symlink(ACP_FAKE_AGENT_PATH, dir / "agent");
  const std::string archive = "https://127.0.0.1:9/agent.tar.gz";
  std::ofstream(dir / ".installed_url") << archive;
  const json target = {{"archive", archive}, {"cmd", "agent"}, {"args", {script.string()}}};
  const json registry = {
      {"version", "1"},
      {"agents",
       {{{"id", kAgent},
         {"name", "Tools agent"},
         {"version", "1.0.0"},
         {"description", "an agent that works with tools"},
         {"distribution", {{"binary", {{"linux-x86_64", target}, {"linux-aarch64", target}}}}}}}}};
  fs::create_directories(data / "registry");
  std::ofstream(data / "registry" / "registry.json") << registry.dump();
  return {{"VARO_DEMO", "0"},
          {"https_proxy", "http://127.0.0.1:9"},
          {"HTTPS_PROXY", "http://127.0.0.1:9"},
          {"http_proxy", "http://127.0.0.1:9"},
          {"no_proxy", ""}};
}

// What QML says while the test runs, passed on to standard error as before.
class QmlWarnings {
public:
  QmlWarnings() {
    current_ = this;
    previous_ = qInstallMessageHandler(&QmlWarnings::handle);
  }
  ~QmlWarnings() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  QmlWarnings(const QmlWarnings&) = delete;
  QmlWarnings& operator=(const QmlWarnings&) = delete;

  [[nodiscard]] QStringList taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(said_, {});
  }

private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (auto* self = current_) {
      const QLatin1String category(context.category ? context.category : "");
      const bool qml = text.contains(QLatin1String(".qml:")) || text.contains("Binding loop") ||
                       category.startsWith(QLatin1String("qml")) ||
                       category.startsWith(QLatin1String("js")) ||
                       category.startsWith(QLatin1String("qt.qml")) ||
                       category.startsWith(QLatin1String("qt.quick"));
      if (qml && type != QtDebugMsg && type != QtInfoMsg) {
        std::lock_guard lock(self->mutex_);
        self->said_ << text;
      }
      if (self->previous_) {
        self->previous_(type, context, text);
        return;
      }
    }
    std::fprintf(stderr, "%s\n", qPrintable(text));
  }

  static inline QmlWarnings* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  std::mutex mutex_;
  QStringList said_;
};

// What the person does while a reply streams.
enum class Gesture { watch, scroll, openCall, scrollAndOpenCall };

struct Look {
  const char* name;
  screens::ThemeMode theme;
  QSize size;
  Gesture gesture;
};

// A drag on the transcript by `dy` (up is negative), in steps, as a finger or a mouse moves.
void dragTranscript(QQuickWindow* window, double dy) {
  auto* list = findIn(window, "messageList");
  if (list == nullptr || !list->isVisible())
    return;
  const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  QPoint at = centre.toPoint();
  QTest::mousePress(window, Qt::LeftButton, {}, at);
  constexpr int kSteps = 8;
  for (int i = 0; i < kSteps; ++i) {
    at.ry() += static_cast<int>(dy / kSteps);
    QTest::mouseMove(window, at, 16);
  }
  QTest::mouseRelease(window, Qt::LeftButton, {}, at, 16);
}

// Opens the first closed tool call the window shows with an output to open.
bool openACall(QQuickWindow* window) {
  for (auto* block : allIn(window, "toolCallBlock")) {
    if (!block->property("expandable").toBool() || block->property("expanded").toBool())
      continue;
    auto* header = kit::test::find_item(block, QStringLiteral("disclosureHeader"));
    const QPointF centre = header->mapToScene(QPointF(header->width() / 2, header->height() / 2));
    if (centre.y() < 0 || centre.y() > window->height())
      continue;
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    return true;
  }
  return false;
}

struct ToolTurns : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = (test::useClientHome(dir.path()), dir.path());
  DemoServer server{home, 0, 0, installAgent(home)};
  const QString url = server.pairingUrl();

  void SetUp() override {
    ASSERT_TRUE(url.startsWith("varo://pair?")) << "the server did not start";
  }
};

TEST_F(ToolTurns, RepliesWithToolCallsStreamOnThePhoneWithoutAQmlWarning) {
  QmlWarnings warnings;
  DesktopApp app({.arguments = {"varo", "--layout", "phone"}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  auto* window = app.window();
  ASSERT_NE(window, nullptr);
  window->setPosition(40, 60);
  ASSERT_EQ(pairThePhoneAndOpenNewAgent(app, url), "");

  // Each row a reply of its own in the same chat, the earlier ones above it.
  const Look looks[] = {
      {"light 390x844, watched", screens::ThemeMode::light, {390, 844}, Gesture::watch},
      {"dark 390x844, scrolled", screens::ThemeMode::dark, {390, 844}, Gesture::scroll},
      {"light 412x915, a call opened", screens::ThemeMode::light, {412, 915}, Gesture::openCall},
      {"dark 412x915, scrolled and a call opened",
       screens::ThemeMode::dark,
       {412, 915},
       Gesture::scrollAndOpenCall},
      {"light 390x844, scrolled", screens::ThemeMode::light, {390, 844}, Gesture::scroll},
      {"dark 390x844, a call opened", screens::ThemeMode::dark, {390, 844}, Gesture::openCall},
  };
  int turns = 0;
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    app.context().theme()->setMode(look.theme);
    window->resize(look.size);
    if (turns == 0) {
      keysInto(window, kit::test::find_item(findIn(window, "promptField"), "phoneTextInput"),
               "fix the parser");
      click(window, findIn(window, "createButton"));
      ASSERT_TRUE(pumpUntil([&] { return findIn(window, "phoneChatView") != nullptr; }))
          << app.context().router()->location().toStdString();
    } else {
      ASSERT_TRUE(pumpUntil([&] {
        auto* stack = findIn(window, "phoneStack");
        auto* send = findIn(window, "sendButton");
        return (stack == nullptr || !stack->property("busy").toBool()) && send != nullptr &&
               !runningIn(window, "phoneChatView");
      }));
      keysInto(window, kit::test::find_item(findIn(window, "composerInput"), "phoneTextInput"),
               "again");
      ASSERT_TRUE(pumpUntil([&] {
        auto* send = findIn(window, "sendButton");
        return send != nullptr && send->property("canSend").toBool();
      }));
      click(window, findIn(window, "sendButton"));
    }
    ++turns;
    // The reply streams while the person does what the row says.
    ASSERT_TRUE(pumpUntil([&] { return runningIn(window, "phoneChatView"); }, 20s));
    bool opened = false;
    int step = 0;
    const bool scroll =
        look.gesture == Gesture::scroll || look.gesture == Gesture::scrollAndOpenCall;
    const bool open =
        look.gesture == Gesture::openCall || look.gesture == Gesture::scrollAndOpenCall;
    // A safety net, not a speed check: the reply takes a few seconds.
    const auto giveUp = std::chrono::steady_clock::now() + 90s;
    while (runningIn(window, "phoneChatView")) {
      ASSERT_NE(findIn(window, "phoneChatView"), nullptr)
          << "the chat went away: " << app.context().router()->location().toStdString();
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the reply never ended";
      QTest::qWait(120);
      ++step;
      if (scroll)
        dragTranscript(window, step % 4 < 2 ? 160.0 : -160.0);
      if (open && !opened)
        opened = openACall(window);
    }
    if (open) {
      EXPECT_TRUE(opened) << "no tool call could be opened while the reply streamed";
    }
    ASSERT_TRUE(pumpUntil([&] { return messagesShownIn(window, "phoneChatView") >= 2 * turns; }));
    // Its last frames drawn.
    QTest::qWait(300);
    EXPECT_GE(allIn(window, "toolCallBlock").size(), 1);
    QStringList said = warnings.taken();
    said.removeDuplicates();
    EXPECT_TRUE(said.isEmpty()) << said.mid(0, 20).join('\n').toStdString();
  }
}

} // namespace
} // namespace client::desktop
