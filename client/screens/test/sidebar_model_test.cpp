// The sidebar's rows over the client core's holders: grouping into project headers and chats,
// open groups and sections, the body's face, markers, in-place row changes and the remembered
// groups after a project load.
#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/core/test/memory_stores.h"
#include "client/kit/enums.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/sidebar_model.h"
#include "client/screens/test/screens_fake.h"
#include "client/screens/test/terminal_fakes.h"

namespace client::screens::test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
namespace spb = varo::session::v1;
namespace wpb = varo::workspace::v1;

// Rounds of the Qt loop that let the holders' loads run (they start after the current event).
constexpr int kLoadRounds = 20;

// Makes a row list readable in a failure message: a project header gets "# " before its title and
// a session is its title alone, as in "# app", "Fix login". Comparing these lists checks the
// order, the kind and the number of rows at once.
QStringList describe(const SidebarRows& rows) {
  QStringList out;
  for (int i = 0; i < rows.rowCount(); ++i) {
    const auto at = rows.index(i);
    const QString title = at.data(SidebarRows::TitleRole).toString();
    out << (at.data(SidebarRows::KindRole) == "header" ? "# " + title : title);
  }
  return out;
}

// What a list view holds of a row list: each row's roles read when the row arrives and read
// again only when the rows announce a change of them. Unlike the rows' own data, it shows a
// change the rows did not announce.
class ViewMirror {
public:
  // The connections belong to the rows and not to the mirror, so the mirror has to live until the
  // last change of the rows it watches. Make it before the changes under test: it reads the rows
  // present now and learns of anything later only through the signals.
  explicit ViewMirror(const SidebarRows& rows) : rows_(rows) {
    // The signal comes when the new rows are already in place, so they can be read at their own
    // index. Going upwards puts each copy where its row is.
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, &rows_,
                     [this](const QModelIndex&, int first, int last) {
                       for (int i = first; i <= last; ++i) {
                         held_.insert(i, read(i, kRoles));
                       }
                     });
    // The last row is included in the range, hence the plus one.
    QObject::connect(
        &rows, &QAbstractItemModel::rowsRemoved, &rows_,
        [this](const QModelIndex&, int first, int last) { held_.remove(first, last - first + 1); });
    // The target is counted as the rows stood before the move. Once the block is taken out, a
    // target below it has shifted up by the block's size: moving rows 1 and 2 of five to 5 leaves
    // three rows, so the block goes in at 5 - 2 = 3. A target above the block needs no correction.
    QObject::connect(&rows, &QAbstractItemModel::rowsMoved, &rows_,
                     [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                       // The copies move along without being read again, so a row that also
                       // changed its data must announce that separately or the mirror shows the
                       // old values.
                       const auto block = held_.mid(first, last - first + 1);
                       held_.remove(first, last - first + 1);
                       // This opens empty places of the block's size, which the copy below fills
                       // in the same order.
                       held_.insert(to > last ? to - block.size() : to, block.size(), {});
                       std::copy(block.begin(), block.end(),
                                 held_.begin() + (to > last ? to - block.size() : to));
                     });
    QObject::connect(
        &rows, &QAbstractItemModel::dataChanged, &rows_,
        [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
          for (int i = from.row(); i <= to.row(); ++i) {
            // In Qt an empty role list means that any role may have changed, so all watched roles
            // are read. Otherwise only the announced roles are replaced, and a change of another
            // role stays visible as a difference.
            held_[i].insert(read(i, roles.isEmpty() ? kRoles : roles));
          }
        });
    for (int i = 0; i < rows.rowCount(); ++i) {
      held_.append(read(i, kRoles));
    }
  }
  // Every row as the view shows it, and as the rows are now, a line each.
  [[nodiscard]] std::string shown() const {
    return describeRows([this](int i) { return held_[i]; });
  }
  // Comparing this text with the shown one is the whole test: they differ when the rows changed
  // without the matching signal.
  [[nodiscard]] std::string actual() const {
    return describeRows([this](int i) { return read(i, kRoles); });
  }

private:
  using Row = QMap<int, QVariant>;
  // Only these roles are compared. An unannounced change of a role that is not listed, such as the
  // indentation, goes unnoticed, so a new role that can change belongs here.
  static inline const QList<int> kRoles{
      SidebarRows::KindRole,     SidebarRows::KeyRole,      SidebarRows::TitleRole,
      SidebarRows::ExpandedRole, SidebarRows::SelectedRole, SidebarRows::SessionIdRole,
      SidebarRows::AgeRole,      SidebarRows::MarkerRole,   SidebarRows::MarkerLabelRole,
      SidebarRows::CanKillRole,  SidebarRows::TerminalRole};
  [[nodiscard]] Row read(int i, const QList<int>& roles) const {
    Row row;
    for (const int role : roles) {
      row.insert(role, rows_.index(i).data(role));
    }
    return row;
  }
  [[nodiscard]] std::string describeRows(const std::function<Row(int)>& rowAt) const {
    QStringList out;
    for (int i = 0; i < rows_.rowCount(); ++i) {
      QStringList fields;
      // The map is walked in the order of its role numbers, so both texts list the fields alike,
      // whatever order they were read in.
      for (const auto& value : rowAt(i)) {
        fields << value.toString();
      }
      out << fields.join('|');
    }
    return out.join('\n').toStdString();
  }
  const SidebarRows& rows_;
  QList<Row> held_;
};

// How many rows a row list inserted, removed or moved while this lives.
struct RowChanges {
  // One signal adds one to the count, however many rows it covers: a block inserted together
  // counts once. Data changes are not counted, so a row updated in place leaves the count at zero.
  explicit RowChanges(const SidebarRows& rows) {
    const auto counted = [this] { ++count; };
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, &context, counted);
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, &context, counted);
    QObject::connect(&rows, &QAbstractItemModel::rowsMoved, &context, counted);
  }
  // The connections end with this object, so a counter made inside a loop stops counting when its
  // pass ends.
  QObject context;
  int count = 0;
};

// The model keeps pointers into the services, so it is declared after them and destroyed before
// them. The stored values stay in the fixture, where a test can write them before the model starts
// and read them afterwards.
struct Sidebar : ::testing::Test {
  FakeServices services;
  std::shared_ptr<core::test::MemoryPrefs> prefs = std::make_shared<core::test::MemoryPrefs>();
  std::unique_ptr<SessionSidebarModel> model;

  // The services get their answers before the model starts, because starting is what asks for
  // them. A test may call this again: the new model then replaces the old one.
  void make(std::vector<spb::Session> sessions, std::vector<wpb::Workspace> projects) {
    services.serve(std::move(sessions), std::move(projects));
    model = std::make_unique<SessionSidebarModel>(&services.sessionList, &services.workspaces,
                                                  &services.sessionStates, prefs);
    // Qt's model testers check the rules of an item model at every signal. They are attached
    // before the start so that they also see the first rows arrive, and they are children of the
    // model, which deletes them.
    new QAbstractItemModelTester(model->projectRows(), model.get());
    new QAbstractItemModelTester(model->chatRows(), model.get());
    model->start();
    // The loads finish only in the event loop; without these rounds the lists would still be
    // empty.
    drain(kLoadRounds);
  }
  // The data holds the odd cases on purpose: a2 has no title, x1 lies in a folder that is no
  // project, and the docs project has no name and a slash at its end, which the path of its
  // apparent session d1 lacks.
  void makeThreeProjects() {
    make({listedSession("a1", "/src/app", "Fix login", minutes(5)),
          listedSession("c1", "", "Quick question", minutes(7)),
          listedSession("a2", "/src/app", "", hours(3)),
          listedSession("x1", "/gone/elsewhere", "Lost", hours(4)),
          listedSession("d1", "/src/docs", "Docs pass", hours(30))},
         {project("/src/app", "app"), project("/src/docs/", ""), project("/src/web", "web")});
  }
};

TEST_F(Sidebar, GroupsProjectsInListOrderAndShowsOpenGroupsSessionsIndented) {
  makeThreeProjects();
  // Projects start folded, so only their headers show. The one without a name takes the last part
  // of its path.
  EXPECT_EQ(describe(*model->projectRows()), (QStringList{"# app", "# docs", "# web"}));
  // The session outside the projects is not counted among the chats; only the one with an empty
  // path is.
  EXPECT_EQ(describe(*model->chatRows()), QStringList{"Quick question"});
  EXPECT_EQ(model->chatRows()->index(0).data(SidebarRows::AgeRole), "7m");
  EXPECT_FALSE(model->chatRows()->index(0).data(SidebarRows::IndentedRole).toBool());

  model->toggleWorkspace("/src/app");
  // The sessions come in right below their header, newest first: 5 minutes before 3 hours.
  EXPECT_EQ(describe(*model->projectRows()),
            (QStringList{"# app", "Fix login", "Untitled session", "# docs", "# web"}));
  const auto first = model->projectRows()->index(1);
  EXPECT_TRUE(first.data(SidebarRows::IndentedRole).toBool());
  EXPECT_EQ(first.data(SidebarRows::AgeRole), "5m");
  EXPECT_EQ(model->projectRows()->index(2).data(SidebarRows::AgeRole), "3h");
  EXPECT_TRUE(model->projectRows()->index(0).data(SidebarRows::ExpandedRole).toBool());

  // Stored sorted, whatever the order of opening.
  model->toggleWorkspace("/src/web");
  // The key is the path exactly as registered, with its slash at the end, and is stored in that
  // form.
  model->toggleWorkspace("/src/docs/");
  EXPECT_EQ(prefs->getString(SidebarExpansion::kWorkspacesKey),
            R"(["/src/app","/src/docs/","/src/web"])");
  // The session in an unregistered folder shows nowhere.
  EXPECT_FALSE(describe(*model->projectRows()).contains("Lost"));

  // Folding a section takes away all its rows, headers included, but does not forget which
  // projects were open: they return open below.
  model->toggleProjectsSection();
  EXPECT_EQ(model->projectRows()->rowCount(), 0);
  model->toggleChatsSection();
  EXPECT_EQ(model->chatRows()->rowCount(), 0);
  EXPECT_EQ(prefs->getString(SidebarExpansion::kChatsKey), "false");
  model->toggleProjectsSection();
  // "/src/docs" is not the registered "/src/docs/": its session shows nowhere either.
  EXPECT_EQ(describe(*model->projectRows()),
            (QStringList{"# app", "Fix login", "Untitled session", "# docs", "# web"}));
}

// The ages tick with the app's one minute clock: at each of its steps every row shows its age
// anew, and nothing but the age changes.
TEST_F(Sidebar, AgesTickWithTheAppsMinuteClock) {
  auto at = std::chrono::system_clock::now();
  // The clock reads the time through a reference to the local value, so moving that value forward
  // moves the clock without any waiting.
  MinuteClock clock(MinuteClock::Options{.now = [&] { return at; }});
  // Ten seconds of age leave room for the moment between reading the time above and listing the
  // session. They also carry through the steps: 10 s and 1 min give "1m", 6 min 10 s "6m", 60 min
  // 10 s "1h", and 24 h 10 s "1d".
  make({listedSession("c1", "", "Quick question", seconds(10))}, {});
  model->followMinutes(&clock);
  const auto age = [&] { return model->chatRows()->index(0).data(SidebarRows::AgeRole); };
  ASSERT_EQ(age(), "now");
  QSignalSpy changed(model->chatRows(), &QAbstractItemModel::dataChanged);
  const struct {
    std::chrono::seconds later;
    const char* shown;
  } steps[] = {{minutes(1), "1m"}, {minutes(5), "6m"}, {minutes(54), "1h"}, {hours(23), "1d"}};
  for (const auto& step : steps) {
    at += step.later;
    // The clock is stepped by hand after the time has moved, since the step is what makes the rows
    // read their age again.
    clock.step();
    EXPECT_EQ(age(), step.shown);
  }
  // One chat and four steps give exactly four signals. The third argument of each lists the
  // changed roles, and it must name the age alone.
  ASSERT_EQ(changed.size(), 4);
  for (const auto& signal : changed) {
    EXPECT_EQ(signal.at(2).value<QList<int>>(), QList<int>{SidebarRows::AgeRole});
  }
  // The phone's rows read the same clock: the subtitle's age as the clock says.
  const double updated = static_cast<double>(
      std::chrono::duration_cast<seconds>((at - hours(2)).time_since_epoch()).count());
  EXPECT_EQ(clock.tileSubtitle(QStringLiteral("demo · main"), updated, clock.minute()),
            "demo · main · 2h ago");
  // With no text before it the age stands alone, without the separating dot. A negative time, as
  // in the next check, means no age, and the text stands alone.
  EXPECT_EQ(clock.tileSubtitle(QString(), updated, clock.minute()), "2h ago");
  EXPECT_EQ(clock.tileSubtitle(QStringLiteral("demo"), -1, clock.minute()), "demo");
}

// The clock steps by itself, once a minute, from one timer.
TEST(MinuteClock, StepsByItselfAtEachMinute) {
  // A minute lasts 20 ms here, so the timer's own steps can be awaited in a test.
  MinuteClock clock(MinuteClock::Options{.minute = std::chrono::milliseconds(20)});
  QSignalSpy steps(&clock, &MinuteClock::minuteChanged);
  const auto first = clock.minute();
  ASSERT_TRUE(steps.wait(10000));
  // A slow machine may deliver two steps during the first wait. Waiting again without looking
  // would then demand a third.
  ASSERT_TRUE(steps.size() > 1 || steps.wait(10000));
  // The value numbers the minutes since the epoch, so two steps raise it by at least two. More is
  // allowed, because a late timer may skip some.
  EXPECT_GE(clock.minute(), first + 2);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The time is read after the clock's value, so the number of whole 20 ms spans in it is the
  // highest the clock may show.
  EXPECT_LE(clock.minute(), ms.count() / 20);
}

// One registered project is enough to show the groups, whether the session list is still loading,
// has failed or has answered. Without projects the session list decides: pending gives the
// spinner, a failure gives the retry and an empty answer gives the groups.
TEST_F(Sidebar, BodyShowsTheSpinnerOrRetryOnlyWithoutProjects) {
  const struct {
    bool loaded;   // the session list answered
    bool failed;   // ... with a failure
    bool projects; // one project is registered
    const char* body;
  } cases[] = {
      {false, false, false, "loading"}, {false, false, true, "groups"},
      {true, true, false, "error"},     {true, true, true, "groups"},
      {true, false, false, "groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case has its own services, so no answer or failure is carried over from the case
    // before.
    FakeServices fresh;
    if (c.projects) {
      // The project load answers by itself as soon as it is asked, while the session list waits
      // for the reply given further down. This is how the projects can be known before the
      // sessions are.
      fresh.workspaceService.lists.autoReply = [](const QStringList&) {
        return std::optional<core::Result<std::vector<wpb::Workspace>>>(
            std::vector<wpb::Workspace>{project("/p", "p")});
      };
    }
    SessionSidebarModel m(&fresh.sessionList, &fresh.workspaces, &fresh.sessionStates, prefs);
    m.start();
    drain(kLoadRounds);
    // A case that is not loaded leaves the request unanswered, which keeps the list in its loading
    // state.
    if (c.loaded) {
      if (c.failed) {
        fresh.sessionService->lists.last().fail(14, "Server unreachable");
      } else {
        fresh.sessionService->lists.last().reply({});
      }
      drain(kLoadRounds);
    }
    EXPECT_EQ(m.body(), c.body);
    if (QString(c.body) == "error") {
      EXPECT_FALSE(m.errorText().isEmpty());
      // Retry reloads both lists.
      const auto lists = fresh.sessionService->lists.size();
      const auto projectLoads = fresh.workspaceService.lists.size();
      m.refresh();
      drain(kLoadRounds);
      EXPECT_EQ(fresh.sessionService->lists.size(), lists + 1);
      EXPECT_EQ(fresh.workspaceService.lists.size(), projectLoads + 1);
    }
  }
}

// The ages of one, two and three minutes fix the order of the rows: the running terminal, the
// ended one, the agent session.
TEST_F(Sidebar, TerminalMarkersAndKillFollowTheProcess) {
  auto running = listedSession("t1", "", "shell", minutes(1));
  running.set_kind(spb::SESSION_KIND_TERMINAL);
  auto ended = listedSession("t2", "", "build", minutes(2));
  ended.set_kind(spb::SESSION_KIND_TERMINAL);
  // An empty exit message is enough: its presence marks the process as ended.
  ended.mutable_terminal_exit();
  make({running, ended, listedSession("c1", "", "chat", minutes(3))}, {});
  const auto row = [&](int i) { return model->chatRows()->index(i); };
  // The role holds the tone as a number, and -1 stands for no marker. A running terminal has none,
  // but it can be killed.
  EXPECT_EQ(row(0).data(SidebarRows::MarkerRole), -1);
  EXPECT_TRUE(row(0).data(SidebarRows::CanKillRole).toBool());
  EXPECT_EQ(row(1).data(SidebarRows::MarkerRole), int(kit::VaroIndicatorTone::Error));
  EXPECT_EQ(row(1).data(SidebarRows::MarkerLabelRole), "Process ended");
  EXPECT_FALSE(row(1).data(SidebarRows::CanKillRole).toBool());
  // An idle agent session that was read has no marker.
  EXPECT_EQ(row(2).data(SidebarRows::MarkerRole), -1);
  // Only a terminal can be killed, so the agent session offers it no more than the ended process
  // does.
  EXPECT_FALSE(row(2).data(SidebarRows::CanKillRole).toBool());
}

// Fifty chats are reloaded twice, and each reload must reach the view as the smallest change: one
// insertion, then one move. A reset or a removal would mean that the rows were rebuilt.
TEST_F(Sidebar, ANewSessionInsertsOneRowAndAMovedOneMovesOne) {
  std::vector<spb::Session> list;
  for (int i = 0; i < 50; ++i) {
    // Each chat is an hour older than the one before, so the list already has the order of the
    // rows and s0 is on top.
    list.push_back(listedSession("s" + std::to_string(i), "", "chat", hours(1 + i)));
  }
  make(list, {});
  // The spies start after the first load, whose insertions must not count.
  QSignalSpy inserted(model->chatRows(), &QAbstractItemModel::rowsInserted);
  QSignalSpy moved(model->chatRows(), &QAbstractItemModel::rowsMoved);
  QSignalSpy removed(model->chatRows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model->chatRows(), &QAbstractItemModel::modelReset);

  list.insert(list.begin(), listedSession("new", "", "fresh", seconds(1)));
  services.serve(list, {});
  services.sessionList.requestLoadSessions();
  drain(kLoadRounds);
  // The signal's arguments are read next, so there has to be one. They give the first and last new
  // row, and both are 0 for a single row at the top.
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_EQ(inserted[0][1], 0);
  EXPECT_EQ(inserted[0][2], 0);

  // s30 is updated: it goes to the top.
  list[31] = listedSession("s30", "", "chat", seconds(0));
  services.serve(list, {});
  services.sessionList.requestLoadSessions();
  drain(kLoadRounds);
  EXPECT_EQ(moved.size(), 1);
  EXPECT_EQ(removed.size(), 0);
  EXPECT_EQ(reset.size(), 0);
  EXPECT_EQ(model->chatRows()->index(0).data(SidebarRows::SessionIdRole), "s30");
  EXPECT_EQ(model->chatRows()->index(1).data(SidebarRows::SessionIdRole), "new");
  EXPECT_EQ(model->chatRows()->rowCount(), 51);
}

// The cases run in order on one model, each starting from the rows the one before left, so their
// order matters. For example, a2 must first move to the top before its next update can stay in
// place, and a1 must become a chat before its removal can touch the chats.
TEST_F(Sidebar, AStreamedChangeTouchesOnlyTheRowsOfThatSession) {
  // Written before the model starts, because that is when it is read. The app and docs projects
  // are open and web is folded, so a session arriving in web changes no visible row.
  prefs->setString(SidebarExpansion::kWorkspacesKey, R"(["/src/app","/src/docs/"])");
  makeThreeProjects();
  // The mirrors live through all the cases, so a change missed in one also shows in those that
  // follow.
  ViewMirror projects(*model->projectRows());
  ViewMirror chats(*model->chatRows());
  // One kind of event serves for new and for known sessions; the id decides which it is.
  const auto changed = [](spb::Session s) {
    spb::SessionListEvent e;
    *e.mutable_session_updated() = std::move(s);
    return e;
  };
  const auto gone = [](const char* id) {
    spb::SessionListEvent e;
    e.mutable_session_removed()->set_session_id(id);
    return e;
  };
  const struct {
    const char* name;
    spb::SessionListEvent event;
    // A session that changes lists costs one signal in each: a removal among the projects and an
    // insertion among the chats. An update that leaves its row where it is costs none, as only its
    // data changes.
    int projectSignals; // rows inserted, removed or moved in each list
    int chatSignals;
  } cases[] = {
      {"a new session in an open project",
       changed(listedSession("a3", "/src/app", "New", hours(1))), 1, 0},
      {"a session updated moves to the top of its group",
       changed(listedSession("a2", "/src/app", "Busy", seconds(1))), 1, 0},
      {"a session updated in place", changed(listedSession("a2", "/src/app", "Busier", seconds(1))),
       0, 0},
      {"a session leaves its project for the chats",
       changed(listedSession("a1", "", "Fix login", seconds(2))), 1, 1},
      {"a session of a folded project", changed(listedSession("w1", "/src/web", "Web", seconds(3))),
       0, 0},
      {"a session in no registered folder",
       changed(listedSession("x1", "/gone/elsewhere", "Lost", seconds(4))), 0, 0},
      {"a session removed", gone("a2"), 1, 0},
      {"a chat removed", gone("a1"), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters for each case, so the expected numbers are those of this event alone.
    RowChanges projectChanges(*model->projectRows());
    RowChanges chatChanges(*model->chatRows());
    services.sessionService->listSubscriptions.back().stream.push(c.event);
    drain(kLoadRounds);
    EXPECT_EQ(projectChanges.count, c.projectSignals);
    EXPECT_EQ(chatChanges.count, c.chatSignals);
    EXPECT_EQ(projects.shown(), projects.actual());
    EXPECT_EQ(chats.shown(), chats.actual());
    // The same rows as grouping the whole list afresh gives.
    const QStringList projectRows = describe(*model->projectRows());
    const QStringList chatRows = describe(*model->chatRows());
    // The streamed event changed only part of the rows; this groups everything again from the
    // whole list. If the rows differ afterwards, the partial update had put something in the wrong
    // place.
    model->regroup();
    EXPECT_EQ(describe(*model->projectRows()), projectRows);
    EXPECT_EQ(describe(*model->chatRows()), chatRows);
  }
}

// A reload keeps what the sidebar knew of each session and of each folder's groups; a streamed
// change after it must find the session where the reload put it.
TEST_F(Sidebar, AStreamedChangeAfterAReloadFindsTheSessionWhereTheReloadPutIt) {
  const std::vector<spb::Session> sessions{
      listedSession("a1", "/src/app", "Fix login", minutes(5)),
      listedSession("c1", "", "Quick question", minutes(7)),
      listedSession("a2", "/src/app", "Tests", hours(3)),
      listedSession("d1", "/src/docs", "Docs pass", hours(30))};
  const std::vector<wpb::Workspace> projects{project("/src/app", "app"),
                                             project("/src/docs", "docs")};
  // Copies the list and changes the folder of one session only. Its title and time stay, so the
  // reload itself brings nothing but the move.
  const auto moved = [&](const char* id, const char* path) {
    auto next = sessions;
    for (auto& s : next) {
      if (s.id() == id) {
        s.set_workspace_path(path);
      }
    }
    return next;
  };
  // Each case reloads with one session or project in a new place and then streams an update of a
  // session it concerns. A model that still looked for the session in its old group would leave a
  // second row behind or change the wrong one. When the project was removed, the update is for a
  // session that no longer shows anywhere.
  const struct {
    const char* name;
    std::vector<spb::Session> sessions;
    std::vector<wpb::Workspace> projects;
    spb::Session update;
  } cases[] = {
      {"a session moved to another project", moved("a1", "/src/docs"), projects,
       listedSession("a1", "/src/docs", "Fix login again", minutes(1))},
      {"a session moved to the chats", moved("a2", ""), projects,
       listedSession("a2", "", "Tests again", minutes(1))},
      {"a chat moved to a project", moved("c1", "/src/app"), projects,
       listedSession("c1", "/src/app", "Quick question again", minutes(1))},
      {"its project removed",
       sessions,
       {projects[1]},
       listedSession("a2", "/src/app", "Tests again", minutes(1))},
      {"a project added for its folder",
       moved("d1", "/src/web"),
       {projects[0], projects[1], project("/src/web", "web")},
       listedSession("d1", "/src/web", "Docs pass again", minutes(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each pass, because a project load drops the keys of folders that are not
    // registered. The case that removes "/src/app" would otherwise leave it folded for the next
    // one.
    prefs->setString(SidebarExpansion::kWorkspacesKey, R"(["/src/app","/src/docs","/src/web"])");
    // Each case starts with a new model from the same first lists. The mirrors follow after it, as
    // they have to watch the rows of this model.
    make(sessions, projects);
    ViewMirror shownProjects(*model->projectRows());
    ViewMirror shownChats(*model->chatRows());
    // The new answers are served to the same running model, so this is a reload over known rows
    // and not a first load.
    services.serve(c.sessions, c.projects);
    model->refresh();
    drain(kLoadRounds);
    spb::SessionListEvent e;
    *e.mutable_session_updated() = c.update;
    services.sessionService->listSubscriptions.back().stream.push(e);
    drain(kLoadRounds);
    EXPECT_EQ(shownProjects.shown(), shownProjects.actual());
    EXPECT_EQ(shownChats.shown(), shownChats.actual());
    const QStringList projectRows = describe(*model->projectRows());
    const QStringList chatRows = describe(*model->chatRows());
    // Grouping afresh must change nothing, which shows that the reload and the streamed update
    // together left the right rows.
    model->regroup();
    EXPECT_EQ(describe(*model->projectRows()), projectRows);
    EXPECT_EQ(describe(*model->chatRows()), chatRows);
  }
}

// Which folders are gone is known only once the projects have loaded, so the stored list is
// checked after that. The key that is still valid keeps its project open, as the session rows
// below its header show.
TEST_F(Sidebar, KeysOfFoldersGoneAreForgottenAfterAProjectLoad) {
  prefs->setString(SidebarExpansion::kWorkspacesKey, R"(["/gone","/src/app"])");
  makeThreeProjects();
  EXPECT_EQ(prefs->getString(SidebarExpansion::kWorkspacesKey), R"(["/src/app"])");
  EXPECT_EQ(describe(*model->projectRows()).mid(0, 3),
            (QStringList{"# app", "Fix login", "Untitled session"}));
}

TEST_F(Sidebar, ASidebarMadeOverListsAlreadyLoadedShowsItsOpenGroupsOpen) {
  prefs->setString(SidebarExpansion::kWorkspacesKey, R"(["/src/app"])");
  makeThreeProjects();
  // The shell is rebuilt (settings and back): a new sidebar over the lists at hand.
  model = std::make_unique<SessionSidebarModel>(&services.sessionList, &services.workspaces,
                                                &services.sessionStates, prefs);
  // Made before the start, so whatever the start changes in rows already present reaches the
  // mirror only by a signal. A header that opened without announcing it would still be shown as
  // folded here.
  ViewMirror view(*model->projectRows());
  model->start();
  drain(kLoadRounds);
  EXPECT_EQ(view.shown(), view.actual());
  EXPECT_TRUE(model->projectRows()->index(0).data(SidebarRows::ExpandedRole).toBool());
}

// With the app project open the rows are its header, a1, a2 and the docs header, which is where
// the indexes 1, 2 and 3 below come from.
TEST_F(Sidebar, SelectionDialogsAndTheShownSession) {
  makeThreeProjects();
  model->toggleWorkspace("/src/app");
  model->setOpenSessionId("a2");
  EXPECT_TRUE(model->projectRows()->index(2).data(SidebarRows::SelectedRole).toBool());
  EXPECT_FALSE(model->projectRows()->index(1).data(SidebarRows::SelectedRole).toBool());
  EXPECT_TRUE(model->projectHoldsSession("/src/app", "a2"));
  EXPECT_FALSE(model->projectHoldsSession("/src/docs/", "a2"));
  // The count comes from the sessions grouped under the project, a1 and a2. The web project has
  // none, so its text below ends after the first two sentences.
  EXPECT_EQ(model->removeProjectText("/src/app"),
            "Remove “app” from Varo? The folder on disk is not touched. Its 2 sessions are "
            "hidden until you add the folder again.");
  EXPECT_EQ(model->removeProjectText("/src/web"),
            "Remove “web” from Varo? The folder on disk is not touched.");
  EXPECT_EQ(model->deleteSessionText("a1"),
            "Delete “Fix login”? This permanently removes the session and its history.");
  // This session has no row, since its path lacks the slash of the registered folder. Its title is
  // found all the same, so the lookup does not depend on what is visible.
  EXPECT_EQ(model->deleteSessionText("d1"),
            "Delete “Docs pass”? This permanently removes the session and its history.");

  // The project the creation page chose is marked while a new session is being made.
  core::creationWorkspacePath().set(QStringLiteral("/src/docs/"));
  const auto docs = model->projectRows()->index(3);
  // The choice alone marks nothing; the header is selected only while a new session is also being
  // made.
  EXPECT_FALSE(docs.data(SidebarRows::SelectedRole).toBool());
  model->setNewSessionSelected(true);
  EXPECT_TRUE(docs.data(SidebarRows::SelectedRole).toBool());
  // Clearing the choice removes the mark although the new session is still selected. It also
  // leaves the shared value empty for the tests that run after this one.
  core::creationWorkspacePath().set(std::nullopt);
  EXPECT_FALSE(docs.data(SidebarRows::SelectedRole).toBool());
}

} // namespace
} // namespace client::screens::test
