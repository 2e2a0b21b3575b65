// Terminal bindings against the served binary in demo mode: what a program reading its input gets
// when two devices show its terminal and when a third comes back to it.
#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "client/chat/test/terminal_events.h"
#include "client/core/connection_scope.h"
#include "client/core/test/demo_server.h"
#include "client/core/test/qt_app.h"
#include "client/screens/terminal_binding.h"
#include "test_support/temp_dir.h"

namespace client::screens {
namespace {

namespace fs = std::filesystem;
using chat::test::screenText;
using core::test::DemoServer;
using core::test::pumpUntil;

// Lets the program read its input raw for a while and shows what came, as `od` spells it, after
// "got:". The marker is split in the command so the echo of the typed line cannot match it.
QByteArray readReplies(int tenths, bool query) {
  return QStringLiteral("stty -echo -icanon min 0 time %1; %2echo \"go\"\"t:$(head -c 400 | od -An "
                        "-c | tr -d ' \\n'):end\"; stty sane\r")
      .arg(tenths)
      .arg(query ? QStringLiteral("printf '\\033[c'; ") : QString())
      .toUtf8();
}

// What the last read got, once it has ended.
std::optional<QString> got(termview::TerminalControllerImpl& controller) {
  const QString text = screenText(controller);
  const auto at = text.lastIndexOf(QStringLiteral("got:"));
  const auto end = text.indexOf(QStringLiteral(":end"), at);
  if (at < 0 || end < 0) {
    return std::nullopt;
  }
  return text.mid(at + 4, end - at - 4);
}

TEST(TerminalEndToEnd, OneDeviceAnswersALiveQueryAndNoneAnswersItAgainOnComingBack) {
  test_support::TempDir tmp{"varo-terminal-e2e"};
  DemoServer server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready());
  auto app = core::test::connectToDemo(server);
  ASSERT_TRUE(app);
  auto registry = app->scope()->registryService();
  ASSERT_TRUE(registry);
  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  auto preset = QCoro::waitFor((*registry)->saveTerminalPreset(shell));
  ASSERT_TRUE(preset) << preset.error().to_string();
  auto service = app->scope()->sessionService();
  ASSERT_TRUE(service);
  auto created = QCoro::waitFor((*service)->createTerminalSession(
      {}, {}, QString::fromStdString(preset->id()), std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const auto id = QString::fromStdString(created->id());
  const auto port = coreTerminalPort(*app);

  // The desktop attaches first, so the terminal takes its grid; the phone mirrors it.
  TerminalSessionBinding desktop(id, port);
  desktop.reportNaturalGrid(100, 30);
  ASSERT_TRUE(pumpUntil([&] { return desktop.remoteGrid() == Grid{100, 30}; }));
  TerminalSessionBinding phone(id, port);
  phone.reportNaturalGrid(40, 20);
  ASSERT_TRUE(pumpUntil([&] { return phone.remoteGrid().has_value(); }));
  ASSERT_EQ(phone.remoteGrid(), (Grid{100, 30}));

  desktop.controller()->onOutput(readReplies(15, true));
  ASSERT_TRUE(pumpUntil([&] { return got(*desktop.controller()).has_value(); }))
      << screenText(*desktop.controller()).toStdString();
  EXPECT_EQ(*got(*desktop.controller()), QStringLiteral("033[?62c")) << "one answer";

  // Coming back (a new attach at the desktop's own grid) replays the query in its snapshot.
  desktop.controller()->onOutput(readReplies(30, false));
  // The read has begun well before its three seconds end.
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  TerminalSessionBinding back(id, port);
  back.reportNaturalGrid(100, 30);
  ASSERT_TRUE(pumpUntil([&] { return back.remoteGrid().has_value(); }));
  ASSERT_TRUE(pumpUntil(
      [&] { return screenText(*desktop.controller()).count(QStringLiteral("got:")) >= 2; }));
  EXPECT_EQ(*got(*desktop.controller()), QString()) << "nothing answered again";
}

} // namespace
} // namespace client::screens
