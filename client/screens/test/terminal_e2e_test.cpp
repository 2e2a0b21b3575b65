// Terminal bindings against the served binary in demo mode: what a program reading its input gets
// when one or two devices show its terminal, fit it, leave it and come back to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QRegularExpression>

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
using namespace std::chrono_literals;

// Lets the program read its input raw for a while and shows what came, as `od` spells it, after
// "got:". `query` is printed first (as printf reads it). The marker is split in the command so
// the echo of the typed line cannot match it.
QByteArray readReplies(int tenths, const QString& query = {}) {
  return QStringLiteral("stty -echo -icanon min 0 time %1; %2echo \"go\"\"t:$(head -c 400 | od -An "
                        "-c | tr -d ' \\n'):end\"; stty sane\r")
      .arg(tenths)
      .arg(query.isEmpty() ? QString() : QStringLiteral("printf '%1'; ").arg(query))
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

  desktop.controller()->onOutput(readReplies(15, QStringLiteral("\\033[c")));
  ASSERT_TRUE(pumpUntil([&] { return got(*desktop.controller()).has_value(); }))
      << screenText(*desktop.controller()).toStdString();
  EXPECT_EQ(*got(*desktop.controller()), QStringLiteral("033[?62c")) << "one answer";

  // Coming back (a new attach at the desktop's own grid) replays the query in its snapshot.
  desktop.controller()->onOutput(readReplies(30));
  // The read has begun well before its three seconds end.
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  TerminalSessionBinding back(id, port);
  back.reportNaturalGrid(100, 30);
  ASSERT_TRUE(pumpUntil([&] { return back.remoteGrid().has_value(); }));
  ASSERT_TRUE(pumpUntil(
      [&] { return screenText(*desktop.controller()).count(QStringLiteral("got:")) >= 2; }));
  EXPECT_EQ(*got(*desktop.controller()), QString()) << "nothing answered again";
}

// How a program's queries fare, in order: answers of the cursor position ("R") and the device
// attributes ("c") that reached it, and anything else that did.
struct Answers {
  int position = 0;
  int attributes = 0;
  QString rest;
};
Answers answersIn(QString got) {
  Answers a;
  a.position = static_cast<int>(got.count(QRegularExpression(QStringLiteral("033\\[\\d+;\\d+R"))));
  a.attributes = static_cast<int>(got.count(QStringLiteral("033[?62c")));
  got.remove(QRegularExpression(QStringLiteral("033\\[\\d+;\\d+R")));
  got.remove(QStringLiteral("033[?62c"));
  a.rest = got;
  return a;
}

// Two devices (each with its own connection, as two paired clients are) on one server.
class Devices {
public:
  explicit Devices(const DemoServer& server) {
    for (auto* app : {&desktop, &phone}) {
      *app = core::test::connectToDemo(server);
    }
  }
  [[nodiscard]] bool ready() const { return desktop && phone; }

  // A new Shell session; empty on failure (reported).
  QString newShell() {
    auto registry = desktop->scope()->registryService();
    auto service = desktop->scope()->sessionService();
    if (!registry || !service) {
      ADD_FAILURE() << "no services";
      return {};
    }
    if (presetId.isEmpty()) {
      varo::registry::v1::TerminalPreset shell;
      shell.set_name("Shell");
      auto preset = QCoro::waitFor((*registry)->saveTerminalPreset(shell));
      if (!preset) {
        ADD_FAILURE() << preset.error().to_string();
        return {};
      }
      presetId = QString::fromStdString(preset->id());
    }
    auto created =
        QCoro::waitFor((*service)->createTerminalSession({}, {}, presetId, std::nullopt));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      return {};
    }
    return QString::fromStdString(created->id());
  }

  // A binding of `app`'s that shows the session at `grid`, once its snapshot has come.
  std::unique_ptr<TerminalSessionBinding> show(core::AppServices& app, const QString& id,
                                               Grid grid) {
    auto binding = std::make_unique<TerminalSessionBinding>(id, coreTerminalPort(app));
    binding->reportNaturalGrid(grid.cols, grid.rows);
    EXPECT_TRUE(pumpUntil([&] { return binding->remoteGrid().has_value(); }, 20s));
    return binding;
  }

  std::unique_ptr<core::AppServices> desktop;
  std::unique_ptr<core::AppServices> phone;
  QString presetId;
};

// The program asks on the terminal `typing` types into, and reads for 1.5 s what comes back.
std::optional<Answers> ask(TerminalSessionBinding& typing) {
  const auto before = screenText(*typing.controller()).count(QStringLiteral("got:"));
  typing.controller()->onOutput(readReplies(15, QStringLiteral("\\033[6n\\033[c")));
  if (!pumpUntil(
          [&] {
            return screenText(*typing.controller()).count(QStringLiteral("got:")) > before &&
                   got(*typing.controller()).has_value();
          },
          20s)) {
    ADD_FAILURE() << "no reply read: " << screenText(*typing.controller()).toStdString();
    return std::nullopt;
  }
  return answersIn(*got(*typing.controller()));
}

// Whatever devices show the terminal, at whatever sizes, and whoever fitted, left or came back:
// each live query gets one answer, and output a device is shown again gets none.
TEST(TerminalEndToEnd, EveryLiveQueryGetsOneAnswerWhateverTheDevices) {
  test_support::TempDir tmp{"varo-terminal-e2e"};
  DemoServer server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready());
  Devices devices(server);
  ASSERT_TRUE(devices.ready());
  const Grid desk{100, 30};
  const Grid small{46, 42};

  struct Case {
    const char* what;
    // Sets the devices up on the session; gives the binding the program's user types into.
    std::function<TerminalSessionBinding*(const QString& id,
                                          std::vector<std::unique_ptr<TerminalSessionBinding>>&)>
        arrange;
  };
  // The desktop, then the phone, which takes the size over.
  const auto fittingPhone = [&](const QString& id, auto& shown) {
    shown.push_back(devices.show(*devices.desktop, id, desk));
    shown.push_back(devices.show(*devices.phone, id, small));
    shown[1]->fitToLocal();
    EXPECT_TRUE(pumpUntil([&] { return shown[0]->remoteGrid() == small; }, 20s));
  };
  const std::vector<Case> cases = {
      {"one device",
       [&](const QString& id, auto& shown) {
         shown.push_back(devices.show(*devices.desktop, id, desk));
         return shown[0].get();
       }},
      {"desktop and phone of different sizes",
       [&](const QString& id, auto& shown) {
         shown.push_back(devices.show(*devices.desktop, id, desk));
         shown.push_back(devices.show(*devices.phone, id, small));
         return shown[1].get();
       }},
      {"the phone fits, then leaves",
       [&](const QString& id, auto& shown) {
         fittingPhone(id, shown);
         shown.pop_back();
         // Alone again, the desktop gets its own size back.
         EXPECT_TRUE(pumpUntil([&] { return shown[0]->remoteGrid() == desk; }, 5s));
         return shown[0].get();
       }},
      {"two equal grids",
       [&](const QString& id, auto& shown) {
         shown.push_back(devices.show(*devices.desktop, id, desk));
         shown.push_back(devices.show(*devices.phone, id, desk));
         return shown[0].get();
       }},
      {"the process ends and the fitting phone runs it again",
       [&](const QString& id, auto& shown) {
         fittingPhone(id, shown);
         shown[1]->controller()->onOutput("exit 3\r");
         EXPECT_TRUE(pumpUntil([&] { return shown[0]->ended() && shown[1]->ended(); }, 20s));
         // The new process's screen comes on a fresh terminal of a new stream.
         auto* before = shown[1]->controller();
         shown[1]->restart();
         EXPECT_TRUE(pumpUntil(
             [&] { return !shown[1]->ended() && shown[1]->controller() != before; }, 20s));
         EXPECT_TRUE(pumpUntil([&] { return shown[1]->remoteGrid().has_value(); }, 20s));
         return shown[1].get();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString id = devices.newShell();
    ASSERT_FALSE(id.isEmpty());
    std::vector<std::unique_ptr<TerminalSessionBinding>> shown;
    auto* typing = c.arrange(id, shown);
    auto answers = ask(*typing);
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->position, 1);
    EXPECT_EQ(answers->attributes, 1);
    EXPECT_EQ(answers->rest, QString());

    // A device that comes back is shown that query again: nothing answers it a second time.
    typing->controller()->onOutput(readReplies(30));
    pumpUntil([] { return false; }, 500ms);
    shown.push_back(devices.show(*devices.desktop, id, desk));
    ASSERT_TRUE(pumpUntil(
        [&] { return screenText(*typing->controller()).count(QStringLiteral("got:")) >= 2; }, 20s));
    EXPECT_EQ(*got(*typing->controller()), QString()) << "nothing answered again";
  }
}

} // namespace
} // namespace client::screens
