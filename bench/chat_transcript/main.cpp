// The chat transcript on a real window (run it under xvfb-run with Mesa): a transcript of 2,000
// messages (prompts, prose, code blocks, tool calls, thoughts and plans) opened at its end, then
// scrolled toward its start one step per frame, then a reply streaming in at 50 chunks a second
// while the list follows it. Then single large replies, each in a fresh view: a 20,000-line code
// block and 1 MB of prose in one message (opened, then scrolled through), a code block streamed
// to 2,000 lines, and 2 MB of markdown streamed in 2,000 chunks; a short reply opened the same
// way is their same-run baseline. Every frame is rendered synchronously on this thread (the basic
// render loop, no vsync wait), so a frame's time is the work of the list and the scene graph.
// Goals: open at the end under 300 ms; scroll and streaming frames p99 under 16 ms; resident
// memory for that transcript under 200 MB; a large reply shows within 300 ms, scrolls through
// with frames p99 under 16 ms and adds under 150 MB; a streamed code block costs at most 4 ms a
// publish on the UI thread (the publish, the frame's polish and sync: in the app the render runs
// on a thread of its own).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QMap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSurfaceFormat>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

// The items under `from` by object name (only named ones), to tell what a frame built.
void named_items(QQuickItem* from, QHash<QQuickItem*, QString>& out) {
  if (!from->objectName().isEmpty())
    out.insert(from, from->objectName());
  for (QQuickItem* child : from->childItems())
    named_items(child, out);
}

// With VARO_BENCH_SLOW_FRAMES=<ms> set, each frame over that many milliseconds is printed with
// the named items it built (walked outside the timed part).
QString built_between(const QHash<QQuickItem*, QString>& before,
                      const QHash<QQuickItem*, QString>& after) {
  QMap<QString, int> built;
  for (auto it = after.begin(); it != after.end(); ++it)
    if (!before.contains(it.key()))
      ++built[it.value()];
  QStringList parts;
  for (auto it = built.begin(); it != built.end(); ++it)
    parts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
  return parts.join(u", ");
}

// Where one publish's time went, in milliseconds: the model and the views' bindings taking the
// change in, the scene graph's syncs, the renders with their swaps, and the rest (the window's
// polish and animations, events handled meanwhile). A publish may take more than one frame (a
// frame that asks for another, delivered while events are handled). With the threaded render
// loop of the running app only the renders are on another thread: the rest is the UI thread's
// share.
struct PublishSteps {
  double update = 0, polish = 0, sync = 0, render = 0;
  int frames = 0;
  [[nodiscard]] double whole() const { return update + polish + sync + render; }
  [[nodiscard]] double ui() const { return whole() - render; }
};

// Times the frames' steps on the window's own signals, emitted on this thread by the basic and
// the software render loops.
class FrameClock {
public:
  explicit FrameClock(QQuickWindow& window) {
    connections_ = {QObject::connect(&window, &QQuickWindow::beforeSynchronizing,
                                     [this] { mark_ = clock_.nsecsElapsed(); }),
                    QObject::connect(&window, &QQuickWindow::afterSynchronizing,
                                     [this] {
                                       const qint64 now = clock_.nsecsElapsed();
                                       sync_ += now - mark_;
                                       mark_ = now;
                                     }),
                    QObject::connect(&window, &QQuickWindow::frameSwapped, [this] {
                      render_ += clock_.nsecsElapsed() - mark_;
                      ++frames_;
                    })};
    clock_.start();
  }
  ~FrameClock() {
    for (const auto& c : connections_)
      QObject::disconnect(c);
  }
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  void reset() {
    sync_ = render_ = 0;
    frames_ = 0;
  }
  // The steps since `reset` of a frame that took `whole_ms` in all.
  [[nodiscard]] PublishSteps steps(double whole_ms) const {
    PublishSteps steps;
    steps.sync = sync_ / 1e6;
    steps.render = render_ / 1e6;
    steps.polish = whole_ms - steps.sync - steps.render;
    steps.frames = frames_;
    return steps;
  }

  // One publish of `parts` and its frame, timed step by step.
  PublishSteps publish(QQuickWindow& window, TranscriptModel& model, QQuickItem* list,
                       const std::vector<spb::MessagePart>& parts) {
    sync_ = render_ = 0;
    frames_ = 0;
    const qint64 start = clock_.nsecsElapsed();
    model.setStreaming(true, parts);
    const qint64 updated = clock_.nsecsElapsed();
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    frame(window);
    const qint64 end = clock_.nsecsElapsed();
    PublishSteps steps;
    steps.update = (updated - start) / 1e6;
    steps.sync = sync_ / 1e6;
    steps.render = render_ / 1e6;
    steps.polish = (end - updated - sync_ - render_) / 1e6;
    steps.frames = frames_;
    return steps;
  }

private:
  QElapsedTimer clock_;
  qint64 mark_ = 0, sync_ = 0, render_ = 0;
  int frames_ = 0;
  std::vector<QMetaObject::Connection> connections_;
};

// This thread's CPU time in milliseconds: a frame's own work, without the time the thread waited
// for a core (on a loaded machine the wall time of a frame holds other programs' turns too).
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Frames of the list scrolled `frames` steps toward its start, one step per frame; with `cpu_ms`,
// each frame's CPU time on this thread too (every step of a frame runs here with the basic and
// software render loops).
std::vector<double> scroll_frames_ms(QQuickWindow& window, QQuickItem* list, int frames,
                                     std::vector<double>* cpu_ms = nullptr) {
  const bool log_slow = qEnvironmentVariableIsSet("VARO_BENCH_SLOW_FRAMES");
  const double slow_ms = qEnvironmentVariableIntValue("VARO_BENCH_SLOW_FRAMES");
  std::vector<double> ms;
  QHash<QQuickItem*, QString> before;
  // The slow frames' steps: what building took (polish and the rest) against the sync and the
  // render.
  std::optional<FrameClock> clock;
  if (log_slow)
    clock.emplace(window);
  for (int i = 0; i < frames; ++i) {
    if (log_slow) {
      before.clear();
      named_items(window.contentItem(), before);
    }
    if (clock)
      clock->reset();
    const double cpu_start = thread_cpu_ms();
    QElapsedTimer t;
    t.start();
    // Never past the list's start: a list pulled beyond its bounds drops its rows and springs
    // back, which is not scrolling through them.
    const double start =
        list->property("originY").toDouble() - list->property("topMargin").toDouble();
    list->setProperty("contentY",
                      std::max(start, list->property("contentY").toDouble() - kScrollStep));
    frame(window);
    ms.push_back(t.nsecsElapsed() / 1e6);
    if (cpu_ms)
      cpu_ms->push_back(thread_cpu_ms() - cpu_start);
    if (log_slow && ms.back() > slow_ms) {
      QHash<QQuickItem*, QString> after;
      named_items(window.contentItem(), after);
      const PublishSteps steps = clock->steps(ms.back());
      std::printf("  frame %d: %.2f ms (sync %.1f, render %.1f, polish and the rest %.1f), "
                  "built %s\n",
                  i, ms.back(), steps.sync, steps.render, steps.polish,
                  qPrintable(built_between(before, after)));
    }
  }
  return ms;
}

// A fresh transcript view filling the window, over the model as it is.
QQuickItem* new_view(QQmlComponent& component, QQuickWindow& window) {
  auto* view = qobject_cast<QQuickItem*>(component.create());
  if (!view) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  view->setParentItem(window.contentItem());
  view->setSize(window.size());
  return view;
}

// The model emptied and the window redrawn, before the next case.
void clear(QQuickWindow& window, TranscriptModel& model) {
  model.setStreaming(false, {});
  model.setMessages({});
  for (int i = 0; i < 3; ++i)
    frame(window);
}

// The markdown of the message whose text is `text` (the prompt above it has a markdown too).
QQuickItem* find_markdown(QQuickItem* from, const QString& text) {
  if (from->objectName() == QLatin1String("messageMarkdown") &&
      from->property("text").toString() == text)
    return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = find_markdown(child, text))
      return found;
  return nullptr;
}

// One reply opened as the latest message of a fresh view (a prompt before it): the time until
// its first blocks show, the frames while scrolling `scroll_frames` steps toward its start, and
// the resident memory it added.
struct Large {
  double open_ms;
  Stats scroll;
  // The same frames' CPU time on the GUI thread.
  Stats scroll_cpu;
  double added_mb;
};
Large open_large(QQmlComponent& component, QQuickWindow& window, TranscriptModel& model,
                 const std::string& reply, int scroll_frames) {
  namespace t = client::chat::test;
  clear(window, model);
  const double rss_before = rss_mb();
  QElapsedTimer open_timer;
  open_timer.start();
  model.setMessages({t::user_message("Show it to me", "p"), t::agent_message(reply, "r")});
  auto* view = new_view(component, window);
  // Long texts are parsed off this thread: the reply shows once its blocks are there.
  const QString reply_text = QString::fromStdString(reply);
  // Frames with nothing to draw are quick: the wait is bounded in time, not in frames.
  while (open_timer.elapsed() < 10000) {
    frame(window);
    QQuickItem* markdown = find_markdown(view, reply_text);
    if (view->property("revealed").toBool() && markdown &&
        markdown->property("blockCount").toInt() > 0)
      break;
  }
  const double open_ms = open_timer.nsecsElapsed() / 1e6;
  // The blocks of a long text come after the list settled at its end (then only the prompt and
  // an empty reply): the scroll starts at the reply's end, as a view following it would be.
  auto* list = view->property("listView").value<QQuickItem*>();
  for (int i = 0; i < 5; ++i) {
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    frame(window);
  }
  std::vector<double> cpu_ms;
  const auto scroll_ms = scroll_frames_ms(window, list, scroll_frames, &cpu_ms);
  const double added = rss_mb() - rss_before;
  delete view;
  return {open_ms, stats(scroll_ms), stats(cpu_ms), added};
}

// Publishes slower than this are printed one by one with their steps.
constexpr double kSlowPublishMs = 100;

// A reply streamed into a fresh view in `chunks` publishes of its text so far, each followed by
// a frame at the end of the list: the time per publish, the UI thread's share of it (all but the
// render), the part spent before the frame (the model and the views' bindings taking the change
// in), and the memory added.
struct Streamed {
  Stats publish;
  Stats ui;
  Stats update;
  double added_mb;
};
Streamed stream_large(QQmlComponent& component, QQuickWindow& window, TranscriptModel& model,
                      const std::vector<std::string>& texts) {
  namespace t = client::chat::test;
  clear(window, model);
  const double rss_before = rss_mb();
  model.setMessages({t::user_message("Go on", "p")});
  auto* view = new_view(component, window);
  auto* list = view->property("listView").value<QQuickItem*>();
  for (int i = 0; i < 5; ++i)
    frame(window);
  FrameClock clock(window);
  std::vector<double> publish_ms, ui_ms, update_ms;
  // With VARO_BENCH_SLOW_PUBLISH=<ms> set, each publish whose UI-thread share is over that is
  // printed as well.
  const double slow_ui_ms = qEnvironmentVariableIsSet("VARO_BENCH_SLOW_PUBLISH")
                                ? qEnvironmentVariableIntValue("VARO_BENCH_SLOW_PUBLISH")
                                : kSlowPublishMs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const PublishSteps steps = clock.publish(window, model, list, {t::text_part(texts[i])});
    publish_ms.push_back(steps.whole());
    ui_ms.push_back(steps.ui());
    update_ms.push_back(steps.update);
    if (steps.whole() > kSlowPublishMs || steps.ui() > slow_ui_ms)
      std::printf("  slow publish %zu (%zu bytes): %.1f ms in %d frames: update %.1f, sync %.1f, "
                  "render %.1f, polish and the rest %.1f\n",
                  i, texts[i].size(), steps.whole(), steps.frames, steps.update, steps.sync,
                  steps.render, steps.polish);
  }
  const double added = rss_mb() - rss_before;
  model.setStreaming(false, {});
  delete view;
  return {stats(publish_ms), stats(ui_ms), stats(update_ms), added};
}

// A code block streamed to 2,000 lines, one line a publish, and (unless `code_only`) 2 MB of
// markdown in 2,000 chunks, each in a fresh view.
void stream_cases(QQmlComponent& component, QQuickWindow& window, TranscriptModel& model,
                  bool code_only = false) {
  std::vector<std::string> code_texts;
  std::string streamed = "```cpp\n";
  for (int i = 0; i < 2000; ++i) {
    streamed += "int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
    code_texts.push_back(streamed);
  }
  // Each case is printed as it ends: the second one takes minutes where publishes are slow.
  const auto print_streamed = [](const char* what, const Streamed& s) {
    std::printf("%s: per publish p50 %.2f ms, p99 %.2f ms, max %.2f ms; on the UI thread (all "
                "but the render) p50 %.2f ms, p99 %.2f ms, max %.2f ms; before the frame p50 "
                "%.2f ms, p99 %.2f ms; +%.0f MB\n",
                what, s.publish.p50, s.publish.p99, s.publish.max, s.ui.p50, s.ui.p99, s.ui.max,
                s.update.p50, s.update.p99, s.added_mb);
    std::fflush(stdout);
  };
  print_streamed("code block streamed to 2,000 lines (goal <= 4 ms on the UI thread)",
                 stream_large(component, window, model, code_texts));
  if (code_only)
    return;
  // About 2 GB of texts: made only when streamed.
  std::vector<std::string> prose_texts;
  std::string growing;
  for (int i = 0; i < 2000; ++i) {
    for (int w = 0; growing.size() < static_cast<std::size_t>(i + 1) * 1024; ++w)
      growing += (w % 90 == 89) ? "done.\n\n" : (w % 200 == 100 ? "`code` " : "word ");
    prose_texts.push_back(growing);
  }
  print_streamed("2 MB of markdown in 2,000 chunks",
                 stream_large(component, window, model, prose_texts));
}

// Single large replies, each against a short one opened the same way in this run.
// `which` names one of them alone ("code" or "prose"), to profile its frames; empty runs all.
void large_cases(QQmlComponent& component, QQuickWindow& window, TranscriptModel& model,
                 const char* which = "") {
  std::string code = "```cpp\n";
  for (int i = 0; i < 20000; ++i)
    code += "int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ", \"text\");\n";
  code += "```";
  std::string prose;
  for (int i = 0; prose.size() < 1024 * 1024; ++i)
    prose += "Paragraph " + std::to_string(i) +
             " of a long answer: the store keeps one entry per session and drops stale ones "
             "on reconnect, so a session that came back is never listed twice.\n\n";
  const auto print_large = [](const char* what, const Large& l) {
    std::printf("%s: shows in %.1f ms; scrolling p50 %.2f ms, p99 %.2f ms, max %.2f ms (on the "
                "CPU p50 %.2f ms, p99 %.2f ms, max %.2f ms); +%.0f MB\n",
                what, l.open_ms, l.scroll.p50, l.scroll.p99, l.scroll.max, l.scroll_cpu.p50,
                l.scroll_cpu.p99, l.scroll_cpu.max, l.added_mb);
  };
  const bool all = std::strlen(which) == 0;
  if (all)
    print_large("one short reply (baseline)",
                open_large(component, window, model, "A short answer.", 100));
  if (all || std::strcmp(which, "code") == 0)
    print_large("one reply, a 20,000-line code block (goals 300 ms, p99 16 ms, 150 MB)",
                open_large(component, window, model, code, 600));
  if (all || std::strcmp(which, "prose") == 0)
    print_large("one reply, 1 MB of prose (goals 300 ms, p99 16 ms, 150 MB)",
                open_large(component, window, model, prose, 600));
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

  // The app loads the chat's views once its window is up, long before a person opens a session;
  // here the clock waits for them. VARO_BENCH_NO_PRELOAD leaves them to the first opening, as
  // before the app loaded them ahead.
  QElapsedTimer compile_timer;
  compile_timer.start();
  double preload_ms = 0;
  QObject preloaded;
  if (!qEnvironmentVariableIsSet("VARO_BENCH_NO_PRELOAD")) {
    const auto views = client::chat::preload_views(engine, preloaded);
    while (std::any_of(views.begin(), views.end(), [](auto* v) { return v->isLoading(); }))
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    preload_ms = compile_timer.nsecsElapsed() / 1e6;
    compile_timer.restart();
  }

  // Opening: the messages arrive, the list is built and settles at its end. The first opening
  // in a run also compiles the list's QML; the second (another session) is what a user waits for
  // every time.
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Varo.Chat
VaroMessageListView { model: transcriptModel }
)",
                    QUrl());
  const double compile_ms = compile_timer.nsecsElapsed() / 1e6;
  // `streamed` runs only the streamed replies, to profile a publish (`streamed-code` only the
  // code block); `large` only the large replies opened and scrolled, to profile their frames
  // (`large code` or `large prose` one).
  if (argc > 1 && std::strncmp(argv[1], "streamed", 8) == 0) {
    stream_cases(component, window, model, std::strcmp(argv[1], "streamed-code") == 0);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "large") == 0) {
    large_cases(component, window, model, argc > 2 ? argv[2] : "");
    return 0;
  }
  QQuickItem* view = nullptr;
  double open_ms[2] = {0, 0};
  int open_frames = 0;
  // VARO_BENCH_OPENINGS opens more sessions (a profile of openings); the figures are the first
  // and the last. VARO_BENCH_PHASES prints each later opening's steps in ms: the messages made,
  // the model filled, the view made, then each frame until it settled.
  const int openings = std::max(2, qEnvironmentVariableIntValue("VARO_BENCH_OPENINGS"));
  for (int round = 0; round < openings; ++round) {
    if (view) {
      delete view;
      model.setMessages({});
      for (int i = 0; i < 3; ++i)
        frame(window);
    }
    QElapsedTimer open_timer;
    open_timer.start();

    std::vector<double> phase;
    auto messages = client::chat::test::long_transcript(kMessages + round);
    phase.push_back(open_timer.nsecsElapsed() / 1e6);
    model.setMessages(std::move(messages));
    phase.push_back(open_timer.nsecsElapsed() / 1e6);
    view = new_view(component, window);
    phase.push_back(open_timer.nsecsElapsed() / 1e6);
    open_frames = 0;
    while (!view->property("revealed").toBool() && open_frames < 100) {
      frame(window);
      ++open_frames;
      phase.push_back(open_timer.nsecsElapsed() / 1e6);
    }
    if (qEnvironmentVariableIsSet("VARO_BENCH_PHASES")) {
      std::printf(round == 0 ? "phases, first:" : "phases:");
      for (std::size_t i = 0; i < phase.size(); ++i)
        std::printf(" %.1f", phase[i] - (i ? phase[i - 1] : 0));
      std::printf("\n");
    }
    open_ms[std::min(round, 1)] = open_timer.nsecsElapsed() / 1e6;
  }
  auto* list = view->property("listView").value<QQuickItem*>();
  const double rss_open = rss_mb();
  // `open` stops here, to profile an opening.
  if (argc > 1 && std::strcmp(argv[1], "open") == 0) {
    std::printf("open at end: %.1f ms first, %.1f ms next (%d frames to settle); the list's QML "
                "compiled before in %.1f ms, the chat's views loaded before in %.1f ms\n",
                open_ms[0], open_ms[1], open_frames, compile_ms, preload_ms);
    return 0;
  }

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
  const auto scroll_ms = scroll_frames_ms(window, list, kScrollFrames);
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

  delete view;
  view = nullptr;

  const auto idle = stats(idle_ms);
  const auto s = stats(scroll_ms);
  const auto st = stats(stream_ms);
  std::printf("chat_transcript: %d messages, window 1280x900\n", kMessages);
  std::printf("open at end: %.1f ms first (QML compiled), %.1f ms next (%d frames to settle; goal "
              "< 300 ms); the list's QML compiled before in %.1f ms, the chat's views loaded "
              "before in %.1f ms\n",
              open_ms[0], open_ms[1], open_frames, compile_ms, preload_ms);
  std::printf("unchanged frame: p50 %.2f ms, p99 %.2f ms\n", idle.p50, idle.p99);
  std::printf(
      "scroll %d frames of %.0f px: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 16)\n",
      kScrollFrames, kScrollStep, s.p50, s.p99, s.max);
  std::printf("streaming %d chunks: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 16)\n",
              kChunks, st.p50, st.p99, st.max);
  std::printf("resident memory: %.0f MB at start, %.0f MB opened, %.0f MB after scrolling "
              "(goal < 200 MB)\n",
              rss_start, rss_open, rss_scrolled);
  large_cases(component, window, model);
  std::fflush(stdout);
  // `unstreamed` leaves the streamed replies out (minutes where publishes are slow).
  if (argc > 1 && std::strcmp(argv[1], "unstreamed") == 0)
    return 0;
  stream_cases(component, window, model);
  return 0;
}
