// The chat transcript on a real window (run it under xvfb-run with Mesa): a transcript of 2,000
// messages (prompts, prose, code blocks, tool calls, thoughts and plans) opened at its end, then
// scrolled toward its start one step per frame, then a reply streaming in at 50 chunks a second
// while the list follows it. Every frame is rendered synchronously on this thread (the basic
// render loop, no vsync wait), so a frame's time is the work of the list and the scene graph.
// Goals: open at the end under 300 ms; scroll and streaming frames p99 under 16 ms; resident
// memory for that transcript under 200 MB.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSurfaceFormat>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/chat/chat.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/chat/transcript.h"
#include "client/kit/kit.h"
#include "client/kit/theme.h"

namespace {

using namespace client::kit;
using client::chat::TranscriptModel;
namespace spb = varo::session::v1;

constexpr int kMessages = 2000;
constexpr int kScrollFrames = 600;
constexpr double kScrollStep = 90;
constexpr int kChunks = 250; // five seconds of reply at 50 chunks a second

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Renders one frame now: polish, sync, render and swap, as the platform's frame request would.
void frame(QQuickWindow& window) {
  QEvent request(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&window, &request);
  QCoreApplication::processEvents();
}

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  return {at(0.5), at(0.99), ms.back()};
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QSG_RENDER_LOOP", "basic");
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapInterval(0);
  QSurfaceFormat::setDefaultFormat(format);
  QGuiApplication app(argc, argv);
  const double rss_start = rss_mb();

  QQmlEngine engine;
  register_kit(engine);
  client::chat::register_chat();
  engine.singletonInstance<Theme*>(qmlTypeId("Varo.Kit", 1, 0, "Theme"))
      ->setBrightness(Brightness::light);
  TranscriptModel model;
  engine.rootContext()->setContextProperty("transcriptModel", &model);
  QQuickWindow window;
  window.resize(1280, 900);
  window.show();
  for (int i = 0; i < 5; ++i)
    frame(window);

  // Opening: the messages arrive, the list is built and settles at its end. The first opening
  // in a run also compiles the chat's QML; the second (another session) is what a user waits for
  // every time.
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Varo.Chat
VaroMessageListView { model: transcriptModel }
)",
                    QUrl());
  QQuickItem* view = nullptr;
  double open_ms[2] = {0, 0};
  int open_frames = 0;
  for (int round = 0; round < 2; ++round) {
    if (view) {
      delete view;
      model.setMessages({});
      for (int i = 0; i < 3; ++i)
        frame(window);
    }
    QElapsedTimer open_timer;
    open_timer.start();
    model.setMessages(client::chat::test::long_transcript(kMessages + round));
    view = qobject_cast<QQuickItem*>(component.create());
    if (!view) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      return 1;
    }
    view->setParentItem(window.contentItem());
    view->setSize(window.size());
    open_frames = 0;
    while (!view->property("revealed").toBool() && open_frames < 100) {
      frame(window);
      ++open_frames;
    }
    open_ms[round] = open_timer.nsecsElapsed() / 1e6;
  }
  auto* list = view->property("listView").value<QQuickItem*>();
  const double rss_open = rss_mb();

  // What a frame costs with nothing changed: the floor under every figure below.
  std::vector<double> idle_ms;
  for (int i = 0; i < 200; ++i) {
    QElapsedTimer t;
    t.start();
    window.update();
    frame(window);
    idle_ms.push_back(t.nsecsElapsed() / 1e6);
  }

  // Scrolling toward the start, one step per frame.
  std::vector<double> scroll_ms;
  for (int i = 0; i < kScrollFrames; ++i) {
    QElapsedTimer t;
    t.start();
    list->setProperty("contentY", list->property("contentY").toDouble() - kScrollStep);
    frame(window);
    scroll_ms.push_back(t.nsecsElapsed() / 1e6);
  }
  const double rss_scrolled = rss_mb();

  // Back at the end, a reply streams in; each chunk is followed by one frame that keeps the
  // list at its end.
  QMetaObject::invokeMethod(list, "positionViewAtEnd");
  for (int i = 0; i < 5; ++i)
    frame(window);
  std::vector<double> stream_ms;
  std::string reply;
  for (int i = 0; i < kChunks; ++i) {
    reply += i % 40 == 39 ? "word.\n\n" : (i % 60 == 30 ? "`code` " : "word ");
    QElapsedTimer t;
    t.start();
    model.setStreaming(true, {client::chat::test::text_part(reply)});
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    frame(window);
    stream_ms.push_back(t.nsecsElapsed() / 1e6);
  }

  const auto idle = stats(idle_ms);
  const auto s = stats(scroll_ms);
  const auto st = stats(stream_ms);
  std::printf("chat_transcript: %d messages, window 1280x900\n", kMessages);
  std::printf("open at end: %.1f ms first (QML compiled), %.1f ms next (%d frames to settle; goal "
              "< 300 ms)\n",
              open_ms[0], open_ms[1], open_frames);
  std::printf("unchanged frame: p50 %.2f ms, p99 %.2f ms\n", idle.p50, idle.p99);
  std::printf(
      "scroll %d frames of %.0f px: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 16)\n",
      kScrollFrames, kScrollStep, s.p50, s.p99, s.max);
  std::printf("streaming %d chunks: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 16)\n",
              kChunks, st.p50, st.p99, st.max);
  std::printf("resident memory: %.0f MB at start, %.0f MB opened, %.0f MB after scrolling "
              "(goal < 200 MB)\n",
              rss_start, rss_open, rss_scrolled);
  delete view;
  return 0;
}
