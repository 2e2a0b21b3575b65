// An open chat at rest, on a real window (run it under xvfb-run with Mesa, the app's threaded
// render loop): the chat view of the desktop layout, and then the phone's, over a two-message
// chat, 120 messages, and a reply holding a 3,000-line code block. Each opens at its end, is left
// a few seconds to come to rest (highlighting included), and then nobody touches it: the process's
// CPU time over that wait (every thread: the GUI thread, the render thread, the rasteriser's) is
// given as core-seconds per minute, with the frames it rendered. Goal: under 0.01 core-seconds a
// minute, no frame.
//
//   xvfb-run -a build/bench/chat_idle/bench_chat_idle [seconds at rest, 20 by default]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/chat/chat.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/chat/transcript.h"
#include "client/kit/kit.h"
#include "client/kit/phone/phone.h"
#include "client/kit/theme.h"

namespace {

using namespace client::kit;
using client::chat::TranscriptModel;
namespace spb = varo::session::v1;
namespace fx = client::chat::test;

// The process's CPU time, every thread's, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void run_for(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

spb::Message long_code_reply(int lines) {
  std::string code = "Here it is:\n\n```cpp\n";
  for (int i = 0; i < lines; ++i)
    code += "int value_" + std::to_string(i) + " = pick(entries, " + std::to_string(i) + ");\n";
  code += "```\n";
  return fx::agent_message(code, "code");
}

struct Scene {
  const char* name;
  std::function<std::vector<spb::Message>()> messages;
};

} // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int rest_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  QQmlEngine engine;
  register_kit(engine);
  client::kit::phone::register_phone_kit(engine);
  client::chat::register_chat();
  engine.singletonInstance<Theme*>(qmlTypeId("Varo.Kit", 1, 0, "Theme"))
      ->setBrightness(Brightness::light);

  const Scene scenes[] = {
      {"two messages",
       [] {
         return std::vector<spb::Message>{fx::user_message("tiny chat", "m0"),
                                          fx::agent_message("tiny chat", "m1")};
       }},
      {"120 messages", [] { return fx::long_transcript(120); }},
      {"3,000-line code block",
       [] {
         return std::vector<spb::Message>{fx::user_message("the whole file", "m0"),
                                          long_code_reply(3000)};
       }},
  };
  std::printf("chat at rest for %d s, %u cores\n", rest_seconds,
              std::thread::hardware_concurrency());
  std::printf("%-8s %-24s %22s %10s\n", "layout", "chat", "core-seconds a minute", "frames");
  for (const bool phone : {false, true}) {
    for (const Scene& scene : scenes) {
      TranscriptModel* model = nullptr;
      QQuickWindow window;
      window.resize(phone ? QSize(390, 844) : QSize(1100, 800));
      window.setPosition(40, 60);
      QQmlComponent component(&engine);
      component.setData(phone ? R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    VaroSessionChatView { objectName: "chat"; anchors.fill: parent; phone: true; composer: null }
}
)"
                              : R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    VaroSessionChatView { objectName: "chat"; anchors.fill: parent }
}
)",
                        QUrl(QStringLiteral("qrc:/bench/ChatIdle.qml")));
      auto* root = qobject_cast<QQuickItem*>(component.create());
      if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
      }
      root->setParentItem(window.contentItem());
      root->setSize(window.size());
      auto* chat = root->findChild<QQuickItem*>(QStringLiteral("chat"));
      model = qobject_cast<TranscriptModel*>(chat->property("transcript").value<QObject*>());
      model->setMessages(scene.messages());
      window.show();
      // Opened, coloured, built: what a person sees a moment after opening the session.
      run_for(std::chrono::seconds(4));
      // Swapped on the render thread.
      std::atomic<int> frames = 0;
      QObject::connect(
          &window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; },
          Qt::DirectConnection);
      const double cpu_start = cpu_seconds();
      QElapsedTimer wall;
      wall.start();
      run_for(std::chrono::seconds(rest_seconds));
      const double cpu = cpu_seconds() - cpu_start;
      const double minutes = wall.nsecsElapsed() / 60e9;
      std::printf("%-8s %-24s %22.4f %10d\n", phone ? "phone" : "desktop", scene.name,
                  cpu / minutes, frames.load());
      std::fflush(stdout);
      delete root;
    }
  }
  return 0;
}
