// The session sidebar with 5,000 sessions in 200 projects, every project open, in the desktop
// shell on a real X server (run under xvfb-run): the time from the lists' answers to the first
// frame that shows them, the frame times while the project list scrolls through all its rows,
// and the time the sidebar takes to regroup after one new session arrives, by a reload and by
// the list's stream. Then the session list alone: 400 streamed updates over 10,000 sessions,
// their total time and the longest the event loop waited meanwhile.
// Goals: frame time p99 under 16 ms while scrolling; regrouping under 2 ms.
// `bench_session_sidebar load` stops after the first frame, for many short runs of the load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "client/screens/sidebar_model.h"
#include "client/screens/test/screens_fixture.h"

namespace {

using namespace client::screens::test;
using Clock = std::chrono::steady_clock;
using std::chrono::minutes;

constexpr int kProjects = 200;
constexpr int kSessions = 5000;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void pumpUntil(const std::function<bool()>& done) {
  const auto end = Clock::now() + minutes(5);
  while (!done() && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

// One frame rendered after a change: the time from the change to the swap.
double frameAfter(QQuickWindow& window, const std::function<void()>& change) {
  bool swapped = false;
  const auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  const auto start = Clock::now();
  change();
  window.update();
  pumpUntil([&] { return swapped; });
  const auto took = Clock::now() - start;
  QObject::disconnect(c);
  return ms(took);
}

std::string path(int project) {
  return "/home/dev/src/project-" + std::to_string(project);
}

varo::session::v1::SessionListEvent created(varo::session::v1::Session s) {
  varo::session::v1::SessionListEvent e;
  *e.mutable_session_created() = std::move(s);
  return e;
}

varo::session::v1::SessionListEvent removed(const std::string& id) {
  varo::session::v1::SessionListEvent e;
  e.mutable_session_removed()->set_session_id(id);
  return e;
}

struct Burst {
  double total;   // ms from the updates' arrival to the last one's handling
  double longest; // ms the event loop waited at most meanwhile
};

// 400 updates, each bringing one session of 10,000 to the top, streamed at once.
Burst listBurst() {
  constexpr int kListed = 10'000;
  constexpr int kUpdates = 400;
  client::core::test::FakeSessionService service;
  std::vector<varo::session::v1::Session> many;
  for (int i = 0; i < kListed; ++i) {
    many.push_back(listedSession("s" + std::to_string(i), path(i % kProjects),
                                 "Session number " + std::to_string(i), minutes(1 + i)));
  }
  service.lists.autoReply = [&](const QStringList&) {
    return std::optional<client::core::Result<std::vector<varo::session::v1::Session>>>(many);
  };
  client::core::SessionListState list(service, nullptr, nullptr);
  (void)QCoro::waitFor(list.loadSessions());
  int applied = 0;
  Clock::time_point last;
  QObject::connect(&list, &client::core::SessionListState::sessionsChanged, [&] {
    ++applied;
    last = Clock::now();
  });
  double longest = 0;
  auto tick = Clock::now();
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longest = std::max(longest, ms(Clock::now() - tick));
    tick = Clock::now();
  });
  beat.start(0);
  for (int i = 0; i < kUpdates; ++i) {
    varo::session::v1::SessionListEvent e;
    *e.mutable_session_updated() =
        listedSession("s" + std::to_string(i * 25), path(i), "Busy", std::chrono::seconds(0));
    service.listSubscriptions.back().stream.push(std::move(e));
  }
  const auto start = Clock::now();
  tick = start;
  pumpUntil([&] { return applied == kUpdates; });
  return {ms(last - start), longest};
}

} // namespace

int main(int argc, char** argv) {
  // Frames on the GUI thread, so that a frame's end is seen where it is asked for.
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication app(argc, argv);

  std::vector<varo::session::v1::Session> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(listedSession("s" + std::to_string(i), path(i % kProjects),
                                     "Session number " + std::to_string(i), minutes(1 + i)));
  }
  std::vector<varo::workspace::v1::Workspace> projects;
  QStringList open;
  for (int p = 0; p < kProjects; ++p) {
    projects.push_back(project(path(p), ""));
    open << QString::fromStdString(path(p));
  }
  open.sort();

  Screens s;
  s.h.window().show();
  // A new session's time starts when the session list takes its row (a load's search for the
  // rows it keeps comes before that) and ends after the last slot of the list's change signal,
  // connected after the sidebar's (slots run in the order they were connected).
  Clock::time_point arrived;
  QObject::connect(s.services.sessionList.sessionsModel(),
                   &QAbstractItemModel::rowsAboutToBeInserted, [&] { arrived = Clock::now(); });
  // The sidebar's own share of a reload starts at the list's signal that it was replaced, whose
  // first slot (made before the sidebar exists) this is.
  Clock::time_point replaced;
  QObject::connect(&s.services.sessionList, &client::core::SessionListState::sessionsReplaced,
                   [&] { replaced = Clock::now(); });
  s.prefs->setString("varo.sidebar.expanded_workspaces", "[\"" + open.join("\",\"") + "\"]");
  s.services.serve(sessions, projects);

  // Load: from the connection to the first frame with the rows laid out. Connected as the
  // client's start connects to the last server: while still starting, which ends after. Ended
  // first (the fixture's order), the route's guard would show the connection settings for a
  // moment, and the load would time building those pages too.
  QQuickItem* list = nullptr;
  const auto loadStart = Clock::now();
  s.services.setOpen(true);
  if (!s.connection.connect()) {
    std::fprintf(stderr, "the connection failed\n");
    return 1;
  }
  s.store.setBootstrapping(false);
  s.h.settle();
  s.context->router()->go("/sessions");
  pumpUntil([&] {
    list = s.h.find("projectList");
    return list != nullptr && list->property("count").toInt() == kProjects + kSessions;
  });
  const double firstFrame = frameAfter(s.h.window(), [] {});
  const double load = ms(Clock::now() - loadStart);
  if (list == nullptr) {
    std::fprintf(stderr, "the project list did not fill\n");
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "load") {
    std::printf("load to first frame      %8.1f ms (the frame alone %.1f ms)\n", load, firstFrame);
    std::fflush(stdout);
    std::_Exit(0);
  }

  // Scroll: 37 pixels a frame (rows are 30), down through every row.
  std::vector<double> frames;
  const double end = list->property("contentHeight").toDouble() - list->height();
  for (double y = 0; y < end; y += 37) {
    frames.push_back(frameAfter(s.h.window(), [&] { list->setProperty("contentY", y); }));
  }

  // Regroup: the time the sidebar spends on one more session that a reload brings (its rows and
  // the list view's immediate handling of the inserted row included).
  std::vector<double> regroups;
  std::vector<double> sidebarShare;
  const auto regrouped = QObject::connect(&s.services.sessionList,
                                          &client::core::SessionListState::sessionsChanged, [&] {
                                            regroups.push_back(ms(Clock::now() - arrived));
                                            sidebarShare.push_back(ms(Clock::now() - replaced));
                                          });
  for (int i = 0; i < 200; ++i) {
    auto next = sessions;
    next.insert(next.begin(), listedSession("new" + std::to_string(i), path(i % kProjects),
                                            "A new session", std::chrono::seconds(0)));
    s.services.serve(next, projects);
    const auto count = regroups.size();
    s.services.sessionList.requestLoadSessions();
    pumpUntil([&] { return regroups.size() > count; });
    s.services.serve(sessions, projects);
    s.services.sessionList.requestLoadSessions();
    pumpUntil([&] { return regroups.size() > count + 1; });
    regroups.pop_back(); // the removal is not the case asked about
    sidebarShare.pop_back();
  }

  QObject::disconnect(regrouped);

  // The same new session as the server streams it.
  std::vector<double> streamed;
  const auto streamedIn =
      QObject::connect(&s.services.sessionList, &client::core::SessionListState::sessionsChanged,
                       [&] { streamed.push_back(ms(Clock::now() - arrived)); });
  auto& stream = s.services.sessionService->listSubscriptions.back().stream;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "streamed" + std::to_string(i);
    const auto count = streamed.size();
    stream.push(
        created(listedSession(id, path(i % kProjects), "A new session", std::chrono::seconds(0))));
    pumpUntil([&] { return streamed.size() > count; });
    stream.push(removed(id));
    pumpUntil([&] { return streamed.size() > count + 1; });
    streamed.pop_back(); // the removal is not the case asked about
  }
  QObject::disconnect(streamedIn);

  // The same regroup on a sidebar model no view shows: the rows' own share of the time.
  std::vector<double> bare;
  {
    client::screens::SessionSidebarModel model(&s.services.sessionList, &s.services.workspaces,
                                               nullptr, s.prefs);
    model.start();
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      model.regroup();
      bare.push_back(ms(Clock::now() - start));
    }
  }

  std::printf("sessions %d in %d projects, %zu rows scrolled in %zu frames\n", kSessions, kProjects,
              static_cast<std::size_t>(kProjects + kSessions), frames.size());
  std::printf("load to first frame      %8.1f ms (the frame alone %.1f ms)\n", load, firstFrame);
  std::printf("scroll frame p50 / p99   %8.2f / %.2f ms (goal p99 < 16 ms)\n",
              percentile(frames, 0.5), percentile(frames, 0.99));
  std::printf("regroup p50 / p99 / max  %8.3f / %.3f / %.3f ms (goal < 2 ms)\n",
              percentile(regroups, 0.5), percentile(regroups, 0.99),
              *std::max_element(regroups.begin(), regroups.end()));
  std::printf("  of it the sidebar's p50/p99 %5.3f / %.3f ms\n", percentile(sidebarShare, 0.5),
              percentile(sidebarShare, 0.99));
  std::printf("regroup, no view p50/p99  %8.3f / %.3f ms\n", percentile(bare, 0.5),
              percentile(bare, 0.99));
  std::printf("streamed new session p50 / p99 / max  %8.3f / %.3f / %.3f ms (goal < 2 ms)\n",
              percentile(streamed, 0.5), percentile(streamed, 0.99),
              *std::max_element(streamed.begin(), streamed.end()));
  const Burst burst = listBurst();
  std::printf("400 updates over 10,000 sessions: %.1f ms in all, the event loop waited at most "
              "%.1f ms\n",
              burst.total, burst.longest);
  std::fflush(stdout);
  std::_Exit(0);
}
