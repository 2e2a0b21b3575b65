// The session sidebar in the desktop shell against the client core's holders over scripted
// services: groups and tiles, choosing and deleting sessions, removing a project, the row
// actions, the retry state and the footer.
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "client/kit/test/gui_app.h"
#include "client/screens/session_sidebar.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

using kit::test::find_item;
using std::chrono::hours;
using std::chrono::minutes;

// The holders' answers take several turns of the event loop to reach the rows.
void settle(QuickHarness& h) {
  for (int i = 0; i < 8; ++i) {
    h.settle();
  }
}

// A list lays out new rows when the window next polishes, which the platform schedules on its
// own clock: wait for it (the limit is a safety net, not a speed check).
void waitFor(QuickHarness& h, const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    h.settle();
  }
}

QQuickItem* tileTitled(const QuickHarness& h, const QString& title) {
  for (auto* tile : h.findAll("sessionTile")) {
    if (tile->property("title") == title && tile->isVisible()) {
      return tile;
    }
  }
  return nullptr;
}

QQuickItem* headerTitled(const QuickHarness& h, const QString& title) {
  for (auto* header : h.findAll("projectHeader")) {
    if (header->property("title") == title && header->isVisible()) {
      return header;
    }
  }
  return nullptr;
}

// Picks an entry of the open context menu by its label.
void chooseMenuEntry(QuickHarness& h, const QString& label) {
  for (auto* entry : h.findAll("contextMenuEntry")) {
    if (entry->property("text") == label ||
        entry->property("modelData").toMap().value("label") == label) {
      h.click(entry);
      settle(h);
      return;
    }
  }
  ADD_FAILURE() << "no menu entry " << label.toStdString();
}

// Two projects, two sessions in "app" and one chat, shown at `location`.
void openSidebar(Screens& s, const QString& location = "/sessions") {
  s.services.serve({listedSession("a1", "/src/app", "Fix login", minutes(5)),
                    listedSession("a2", "/src/app", "Refactor", hours(2)),
                    listedSession("c1", "", "Quick question", minutes(9))},
                   {project("/src/app", "app"), project("/src/web", "web")});
  s.connect();
  s.context->router()->go(location);
  settle(s.h);
  waitFor(s.h, [&] { return headerTitled(s.h, "web") && tileTitled(s.h, "Quick question"); });
  ASSERT_NE(s.h.find("sessionSidebar"), nullptr) << s.h.warnings().join('\n').toStdString();
}

struct SidebarView : ::testing::Test {
  Screens s;
  void open(const QString& location = "/sessions") { openSidebar(s, location); }
};

TEST_F(SidebarView, OpensAGroupAndGoesToTheChosenSession) {
  open();
  ASSERT_NE(headerTitled(s.h, "app"), nullptr);
  ASSERT_NE(headerTitled(s.h, "web"), nullptr);
  EXPECT_EQ(tileTitled(s.h, "Fix login"), nullptr);
  ASSERT_NE(tileTitled(s.h, "Quick question"), nullptr);
  EXPECT_EQ(tileTitled(s.h, "Quick question")->property("trailingText"), "9m");

  s.h.click(headerTitled(s.h, "app"));
  settle(s.h);
  waitFor(s.h, [&] { return tileTitled(s.h, "Fix login") != nullptr; });
  ASSERT_NE(tileTitled(s.h, "Fix login"), nullptr);
  EXPECT_TRUE(tileTitled(s.h, "Fix login")->property("indented").toBool());
  EXPECT_EQ(s.prefs->getString(SidebarExpansion::kWorkspacesKey), R"(["/src/app"])");

  s.h.click(tileTitled(s.h, "Refactor"));
  settle(s.h);
  EXPECT_EQ(s.location(), "/session/a2");
  EXPECT_TRUE(tileTitled(s.h, "Refactor")->property("selected").toBool());

  // The project's own action starts a session in it; "New chat" one without.
  s.h.hover(headerTitled(s.h, "web"));
  settle(s.h);
  QQuickItem* newInWeb = nullptr;
  for (auto* b : s.h.findAll("projectNewAgent")) {
    if (b->property("label") == "New Agent in web") {
      newInWeb = b;
    }
  }
  ASSERT_NE(newInWeb, nullptr);
  s.h.click(newInWeb);
  settle(s.h);
  EXPECT_EQ(s.location(), "/session/new?workspace=%2Fsrc%2Fweb");
  s.h.click(s.h.find("sidebarNewChat"));
  settle(s.h);
  EXPECT_EQ(s.context->router()->matchedLocation(), "/session/new");
}

// A row's action button does its action and nothing else: the row under it does not take the
// same tap (which would open the group, fold the section or open the session as well).
TEST_F(SidebarView, AnActionButtonsTapDoesNotReachItsRow) {
  struct Case {
    const char* button;
    std::function<QQuickItem*(const QuickHarness&)> row;
    const char* rowState; // what the row's own tap would change
    std::function<bool(Screens&)> acted;
  };
  const std::vector<Case> cases = {
      {"projectNewAgent", [](const auto& h) { return headerTitled(h, "web"); }, "expanded",
       [](Screens& s) { return s.location() == "/session/new?workspace=%2Fsrc%2Fweb"; }},
      {"sidebarAddProject", [](const auto& h) { return h.find("projectsLabel"); }, "expanded",
       [](Screens& s) { return s.h.find("addProjectPathDialog") != nullptr; }},
      {"sidebarNewChat", [](const auto& h) { return h.find("chatsLabel"); }, "expanded",
       [](Screens& s) { return s.context->router()->matchedLocation() == "/session/new"; }},
      {"sessionDelete", [](const auto& h) { return tileTitled(h, "Quick question"); }, "selected",
       [](Screens& s) { return s.h.find("deleteSessionDialog") != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    Screens fresh;
    openSidebar(fresh);
    QQuickItem* row = c.row(fresh.h);
    ASSERT_NE(row, nullptr);
    const bool before = row->property(c.rowState).toBool();
    fresh.h.hover(row);
    QQuickItem* button = find_item(row, c.button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    fresh.h.click(button);
    settle(fresh.h);
    EXPECT_TRUE(c.acted(fresh)) << fresh.location().toStdString();
    EXPECT_EQ(c.row(fresh.h)->property(c.rowState).toBool(), before) << c.rowState;
    EXPECT_NE(fresh.location().toStdString(), "/session/c1");
  }
}

// Every popup the desktop screens open answers the keyboard at once: its first field has the
// keys (typing needs no click first), Escape (or a choice) closes it without reaching the page
// below, and the keys go back to what had them before: the next key typed lands in the chat's
// prompt, in the New Agent page's prompt, or reaches the settings page, which Escape leaves.
TEST(PopupKeys, EscapeClosesTheFirstFieldHasTheKeysAndTheyGoBack) {
  struct Case {
    const char* name;
    const char* at; // where the popup is opened from
    std::function<void(Screens&)> open;
    const char* shown; // an item on the popup while it is open
    const char* field; // the field that has the keys, or none
    bool choose;       // closed by a choice rather than Escape
  };
  const auto rightClick = [](auto row) {
    return [row](Screens& s) {
      s.h.click(row(s.h), Qt::RightButton);
      settle(s.h);
    };
  };
  const auto clickOn = [](const char* select) {
    return [select](Screens& s) {
      s.h.click(find_item(s.h.find(QString::fromUtf8(select)), "selectTrigger"));
      settle(s.h);
    };
  };
  const std::vector<Case> cases = {
      {"a session's menu", "/session/c1",
       rightClick([](auto& h) { return tileTitled(h, "Quick question"); }), "contextMenuEntry",
       nullptr, false},
      {"a project's menu", "/session/c1",
       rightClick([](auto& h) { return headerTitled(h, "web"); }), "contextMenuEntry", nullptr,
       false},
      {"add project", "/session/c1",
       [](Screens& s) {
         s.h.click(s.h.find("sidebarAddProject"));
         settle(s.h);
       },
       "addProjectPathDialog", "projectPathField", false},
      {"delete session", "/session/c1",
       [](Screens& s) {
         s.h.click(tileTitled(s.h, "Quick question"), Qt::RightButton);
         settle(s.h);
         chooseMenuEntry(s.h, "Delete Session");
       },
       "deleteSessionDialog", nullptr, false},
      {"terminal preset", "/session/c1",
       [](Screens& s) {
         s.context->router()->go("/settings/terminal");
         settle(s.h);
         s.h.click(s.h.find("addPresetButton"));
         settle(s.h);
       },
       "presetEditDialog", "presetName", false},
      {"the project select", "/session/new", clickOn("projectSelect"), "selectItem", nullptr,
       false},
      {"the agent select, chosen", "/session/new", clickOn("agentSelect"), "selectItem", nullptr,
       true},
  };
  const auto shown = [](const Screens& s, const char* name) {
    const auto items = s.h.findAll(QString::fromUtf8(name));
    return std::any_of(items.begin(), items.end(), [](auto* i) { return i->isVisible(); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s;
    s.services.registryService.serveAgents({registryAgent("demo", true)});
    openSidebar(s, QString::fromUtf8(c.at));
    // What has the keys before the popup opens: the session page's shell, or the New Agent
    // page's prompt from the start.
    QQuickItem* prompt = nullptr;
    if (QString::fromUtf8(c.at).startsWith("/session/new")) {
      ASSERT_NE(s.wireCreationPage(QVariant()), nullptr);
      waitFor(s.h, [&] { return s.h.find("agentSelect")->property("value") == "demo"; });
      prompt = find_item(s.h.find("sessionCreateComposer"), "composerInput");
      ASSERT_NE(prompt, nullptr);
      ASSERT_TRUE(prompt->hasActiveFocus());
    }
    QQuickItem* before = s.h.window().activeFocusItem();
    ASSERT_NE(before, nullptr);
    c.open(s);
    ASSERT_TRUE(shown(s, c.shown)) << s.h.warnings().join('\n').toStdString();
    const QString location = s.location();
    if (c.field != nullptr) {
      auto* input = find_item(s.h.find(QString::fromUtf8(c.field)), "textFieldInput");
      ASSERT_NE(input, nullptr);
      EXPECT_TRUE(input->hasActiveFocus());
      s.h.type("abc");
      EXPECT_TRUE(input->property("text").toString().endsWith("abc"));
    }
    if (c.choose) {
      s.h.click(s.h.findAll(QString::fromUtf8(c.shown)).front());
    } else {
      s.h.key(Qt::Key_Escape);
    }
    settle(s.h);
    EXPECT_FALSE(shown(s, c.shown));
    EXPECT_EQ(s.location(), location);
    if (location.startsWith("/settings")) {
      // The settings page has the keys again: Escape leaves it.
      s.h.key(Qt::Key_Escape);
      settle(s.h);
      EXPECT_EQ(s.location(), "/session/c1");
      continue;
    }
    const auto* now = s.h.window().activeFocusItem();
    EXPECT_EQ(now, before) << "the keys are on " << (now ? now->metaObject()->className() : "none");
    if (prompt != nullptr) {
      s.h.type("xyz");
      EXPECT_TRUE(prompt->property("text").toString().endsWith("xyz"))
          << prompt->property("text").toString().toStdString();
    }
  }
}

// "New Agent" in the sidebar opens a page whose prompt has the keys: the first words typed, with
// no click into it, are the prompt's.
TEST_F(SidebarView, TheNewAgentPagesPromptTakesWhatIsTypedAtOnce) {
  s.services.registryService.serveAgents({registryAgent("demo", true)});
  open("/session/c1");
  s.h.click(s.h.find("sidebarNewAgent"));
  settle(s.h);
  ASSERT_EQ(s.context->router()->matchedLocation(), "/session/new");
  ASSERT_NE(s.wireCreationPage(QVariant()), nullptr);
  waitFor(s.h, [&] { return s.h.find("agentSelect")->property("value") == "demo"; });
  s.h.type("port the form");
  auto* prompt = find_item(s.h.find("sessionCreateComposer"), "composerInput");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->property("text").toString(), "port the form");
}

// The new session must be in view: starting one in a folded project opens that project's group.
TEST_F(SidebarView, ASessionStartedInAFoldedProjectOpensItsGroup) {
  s.services.registryService.serveAgents({registryAgent("demo", true)});
  open("/session/new?workspace=%2Fsrc%2Fweb");
  ASSERT_FALSE(headerTitled(s.h, "web")->property("expanded").toBool());
  ASSERT_NE(s.wireCreationPage("/src/web"), nullptr);
  waitFor(s.h, [&] { return s.h.find("agentSelect")->property("value") == "demo"; });
  EXPECT_EQ(s.h.find("projectSelect")->property("value"), "/src/web");
  s.h.click(find_item(s.h.find("sessionCreateComposer"), "composerInput"));
  s.h.type("hello");
  s.h.click(s.h.find("sessionCreateSend"));
  settle(s.h);
  ASSERT_EQ(s.services.sessionService->creates.size(), 1U);
  EXPECT_EQ(s.services.sessionService->creates.last().args.value(1), "/src/web");
  s.services.sessionService->creates.last().reply(
      listedSession("w1", "/src/web", "Port the form", minutes(0)));
  settle(s.h);
  waitFor(s.h, [&] { return tileTitled(s.h, "Port the form") != nullptr; });
  EXPECT_EQ(s.location(), "/session/w1");
  EXPECT_TRUE(headerTitled(s.h, "web")->property("expanded").toBool());
  ASSERT_NE(tileTitled(s.h, "Port the form"), nullptr);
  EXPECT_TRUE(tileTitled(s.h, "Port the form")->property("selected").toBool());

  // Folding it again is the person's choice: it stays folded while the session stays open.
  s.h.click(headerTitled(s.h, "web"));
  settle(s.h);
  EXPECT_FALSE(headerTitled(s.h, "web")->property("expanded").toBool());
}

TEST_F(SidebarView, DeletingTheOpenSessionConfirmsFirstAndLeavesForANewOne) {
  open("/session/c1");
  s.h.click(tileTitled(s.h, "Quick question"), Qt::RightButton);
  settle(s.h);
  chooseMenuEntry(s.h, "Delete Session");
  ASSERT_NE(s.h.find("deleteSessionDialog"), nullptr);
  EXPECT_EQ(s.h.find("deleteSessionText")->property("text"),
            "Delete “Quick question”? This permanently removes the session and its history.");
  s.h.click(s.h.find("deleteSessionConfirm"));
  settle(s.h);
  ASSERT_EQ(s.services.sessionService->deletes.size(), 1U);
  EXPECT_EQ(s.services.sessionService->deletes.last().args, QStringList{"c1"});
  EXPECT_EQ(s.h.find("deleteSessionConfirm")->property("text"), "Deleting…");
  EXPECT_FALSE(s.h.find("deleteSessionConfirm")->isEnabled());

  // A refusal keeps the dialog with the list's error text.
  s.services.sessionService->deletes.last().fail(7, "Not allowed");
  settle(s.h);
  ASSERT_NE(s.h.find("deleteSessionDialog"), nullptr);
  EXPECT_TRUE(s.h.find("deleteSessionError")->isVisible());
  EXPECT_FALSE(s.h.find("deleteSessionError")->property("text").toString().isEmpty());
  EXPECT_EQ(s.location(), "/session/c1");

  s.h.click(s.h.find("deleteSessionConfirm"));
  settle(s.h);
  s.services.sessionService->deletes.last().reply({});
  settle(s.h);
  EXPECT_EQ(s.h.find("deleteSessionDialog"), nullptr);
  EXPECT_EQ(s.location(), "/session/new");
}

TEST_F(SidebarView, RemovingAProjectLeavesOnlyWhenItHeldTheOpenSession) {
  for (const bool holdsOpen : {false, true}) {
    SCOPED_TRACE(holdsOpen);
    Screens fresh;
    fresh.services.serve({listedSession("a1", "/src/app", "Fix login", minutes(5))},
                         {project("/src/app", "app"), project("/src/web", "web")});
    fresh.connect();
    fresh.context->router()->go("/session/a1");
    settle(fresh.h);
    waitFor(fresh.h, [&] { return headerTitled(fresh.h, "web") != nullptr; });
    const QString target = holdsOpen ? "app" : "web";
    fresh.h.click(headerTitled(fresh.h, target), Qt::RightButton);
    settle(fresh.h);
    chooseMenuEntry(fresh.h, "Remove project");
    ASSERT_NE(fresh.h.find("removeProjectDialog"), nullptr);
    EXPECT_EQ(fresh.h.find("removeProjectText")->property("text"),
              holdsOpen ? "Remove “app” from Varo? The folder on disk is not touched. Its 1 "
                          "session are hidden until you add the folder again."
                        : "Remove “web” from Varo? The folder on disk is not touched.");
    fresh.h.click(fresh.h.find("removeProjectConfirm"));
    settle(fresh.h);
    ASSERT_EQ(fresh.services.workspaceService.removes.size(), 1U);
    EXPECT_EQ(fresh.services.workspaceService.removes.last().args,
              QStringList{holdsOpen ? "/src/app" : "/src/web"});
    EXPECT_EQ(fresh.h.find("removeProjectConfirm")->property("text"), "Removing…");
    fresh.services.workspaceService.removes.last().reply({});
    settle(fresh.h);
    EXPECT_EQ(fresh.h.find("removeProjectDialog"), nullptr);
    EXPECT_EQ(fresh.location(), holdsOpen ? "/session/new" : "/session/a1");
  }
}

// The lists reuse their rows' items: a row scrolled into view shows its own session or project,
// never what the item last showed (a header's title on a session, the marker of another), and a
// shown row follows its session's changes.
TEST_F(SidebarView, RowsScrolledIntoViewShowTheirOwnRows) {
  std::vector<varo::session::v1::Session> sessions;
  QStringList open;
  for (int p = 0; p < 4; ++p) {
    const std::string path = "/src/p" + std::to_string(p);
    open << QString::fromStdString("\"" + path + "\"");
    for (int i = 0; i < 12; ++i) {
      auto session = listedSession("p" + std::to_string(p) + "s" + std::to_string(i), path,
                                   "Session " + std::to_string(p) + "." + std::to_string(i),
                                   minutes(1 + p * 12 + i));
      if (i % 3 == 0) {
        // An ended terminal has a marker, unlike its neighbours.
        session.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
        session.mutable_terminal_exit();
      }
      sessions.push_back(session);
    }
  }
  s.prefs->setString(SidebarExpansion::kWorkspacesKey, "[" + open.join(',') + "]");
  s.services.serve(sessions, {project("/src/p0", "zero"), project("/src/p1", "one"),
                              project("/src/p2", "two"), project("/src/p3", "three")});
  s.connect();
  s.context->router()->go("/session/p2s5");
  settle(s.h);
  auto* list = s.h.find("projectList");
  ASSERT_NE(list, nullptr);
  auto* rows = list->property("model").value<QAbstractItemModel*>();
  ASSERT_NE(rows, nullptr);
  waitFor(s.h, [&] { return rows->rowCount() == 52; });
  ASSERT_EQ(rows->rowCount(), 52);
  ASSERT_LT(list->height(), 52 * 30) << "the list must scroll for its rows to be reused";

  // Every row item in view against the model's row at its place (rows are 30 high).
  const auto shownRowsMatch = [&] {
    const qreal top = list->property("contentY").toReal();
    int checked = 0;
    for (const char* kind : {"projectHeader", "sessionTile"}) {
      for (auto* item : s.h.findAll(kind)) {
        if (!item->isVisible() || item->y() + item->height() <= top ||
            item->y() >= top + list->height() || !list->isAncestorOf(item)) {
          continue;
        }
        const QModelIndex at = rows->index(static_cast<int>(item->y() / 30), 0);
        const auto role = [&](const char* name) {
          return at.data(rows->roleNames().key(name)).toString();
        };
        const std::string trace = QStringLiteral("%1 at %2").arg(kind).arg(at.row()).toStdString();
        EXPECT_EQ(role("kind"), kind == std::string("projectHeader") ? "header" : "session")
            << trace;
        EXPECT_EQ(item->property("title").toString(), role("title")) << trace;
        EXPECT_EQ(item->property("selected").toString(), role("selected")) << trace;
        if (kind == std::string("sessionTile")) {
          EXPECT_EQ(item->property("trailingText").toString(), role("age")) << trace;
          EXPECT_EQ(item->property("marker").toString(), role("marker")) << trace;
          EXPECT_EQ(item->property("markerLabel").toString(), role("markerLabel")) << trace;
          EXPECT_EQ(find_item(item, "sessionMarker")->isVisible(), role("marker") != "-1") << trace;
        } else {
          EXPECT_EQ(item->property("expanded").toString(), role("expanded")) << trace;
        }
        ++checked;
      }
    }
    return checked;
  };
  for (qreal y = 0; y <= 52 * 30 - list->height(); y += 37) {
    list->setProperty("contentY", y);
    s.h.layOut();
    SCOPED_TRACE(y);
    EXPECT_GT(shownRowsMatch(), 0);
  }
  list->setProperty("contentY", 0);
  s.h.layOut();
  EXPECT_GT(shownRowsMatch(), 0);
  ASSERT_NE(tileTitled(s.h, "Session 0.1"), nullptr);
  EXPECT_FALSE(tileTitled(s.h, "Session 0.1")->property("selected").toBool());

  // A shown row follows its session: a new title, and the end of a process brings its marker.
  auto renamed = listedSession("p0s1", "/src/p0", "Renamed", minutes(2));
  renamed.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
  renamed.mutable_terminal_exit();
  varo::session::v1::SessionListEvent update;
  *update.mutable_session_updated() = renamed;
  s.services.sessionService->listSubscriptions.back().stream.push(std::move(update));
  settle(s.h);
  waitFor(s.h, [&] { return tileTitled(s.h, "Renamed") != nullptr; });
  ASSERT_NE(tileTitled(s.h, "Renamed"), nullptr);
  EXPECT_TRUE(find_item(tileTitled(s.h, "Renamed"), "sessionMarker")->isVisible());
  EXPECT_GT(shownRowsMatch(), 0);
}

QQuickItem* tileOf(const QuickHarness& h, const QString& id) {
  for (auto* tile : h.findAll("sessionTile")) {
    if (tile->property("sessionId") == id && tile->isVisible()) {
      return tile;
    }
  }
  return nullptr;
}

// The labels of the menu a right click on the tile opens; the menu is closed again.
QStringList menuOf(QuickHarness& h, QQuickItem* tile) {
  h.click(tile, Qt::RightButton);
  settle(h);
  QStringList labels;
  for (auto* entry : h.findAll("contextMenuEntry")) {
    if (entry->isVisible()) {
      labels << entry->property("modelData").toMap().value("label").toString();
    }
  }
  h.key(Qt::Key_Escape);
  settle(h);
  return labels;
}

// A tile shows what is newest of its session, whether the list or the session's state (loaded by
// the open page) heard it first: the list alone hears of a terminal's end, its run again and the
// titles its program sets; the state hears of a chat's new title at once, from the chat's events.
TEST(SidebarRows, ATileShowsWhatItsSessionLearntLast) {
  using varo::session::v1::Session;
  const auto terminal = [](Session s, bool ended) {
    s.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
    if (ended) {
      s.mutable_terminal_exit()->set_exit_code(1);
    }
    return s;
  };
  struct Case {
    const char* name;
    Session before;                    // listed, and loaded by the session's state
    std::optional<Session> listed;     // then told by the list's stream
    std::optional<std::string> titled; // then told by the session's own events
    QString title;
    QString marker;
    bool killable;
  };
  const Session chat = listedSession("s1", "", "", minutes(5));
  const Case cases[] = {
      {"a chat's title heard by the list, then by the state", chat,
       listedSession("s1", "", "Fix login", minutes(0)), "Fix login", "Fix login", "", false},
      {"a chat's title heard by its state alone", chat, std::nullopt, "Fix login", "Fix login", "",
       false},
      {"a shell killed", terminal(chat, false),
       terminal(listedSession("s1", "", "", minutes(0)), true), std::nullopt, "Untitled session",
       "Process ended", false},
      {"a shell run again", terminal(chat, true),
       terminal(listedSession("s1", "", "", minutes(0)), false), std::nullopt, "Untitled session",
       "", true},
      {"a title the shell's program set", terminal(chat, false),
       terminal(listedSession("s1", "", "vim notes.txt", minutes(0)), false), std::nullopt,
       "vim notes.txt", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s;
    s.services.serve({c.before}, {});
    s.connect();
    s.context->router()->go("/session/s1");
    settle(s.h);
    waitFor(s.h, [&] { return tileOf(s.h, "s1") != nullptr; });
    ASSERT_NE(tileOf(s.h, "s1"), nullptr);
    auto* state = s.services.loadSession(c.before);
    if (c.listed) {
      varo::session::v1::SessionListEvent update;
      *update.mutable_session_updated() = *c.listed;
      s.services.sessionService->listSubscriptions.back().stream.push(std::move(update));
      settle(s.h);
    }
    if (c.titled) {
      varo::session::v1::SessionEvent info;
      info.set_seq(7);
      info.mutable_session_info_update()->set_title(*c.titled);
      auto& subscribes = s.services.sessionService->subscribes;
      ASSERT_FALSE(subscribes.empty());
      subscribes.back().stream.push(std::move(info));
      waitFor(s.h, [&] { return state->session()->title() == *c.titled; });
      settle(s.h);
    }
    auto* tile = tileOf(s.h, "s1");
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->property("title").toString().toStdString(), c.title.toStdString());
    EXPECT_EQ(tile->property("markerLabel").toString().toStdString(), c.marker.toStdString());
    EXPECT_EQ(find_item(tile, "trailingMarker")->isVisible(), !c.marker.isEmpty());
    if (c.before.kind() == varo::session::v1::SESSION_KIND_TERMINAL) {
      EXPECT_EQ(menuOf(s.h, tile).contains("Kill Process"), c.killable);
    }
  }
}

TEST_F(SidebarView, AFailedLoadWithoutProjectsOffersRetry) {
  s.connect();
  s.context->router()->go("/sessions");
  settle(s.h);
  EXPECT_TRUE(s.h.find("sidebarLoading")->isVisible());
  s.services.workspaceService.lists.last().reply({});
  s.services.sessionService->lists.last().fail(14, "Server unreachable");
  settle(s.h);
  ASSERT_TRUE(s.h.find("sidebarRetry")->isVisible());
  const auto loads = s.services.sessionService->lists.size();
  s.h.click(find_item(s.h.find("sidebarRetry"), "retryButton"));
  settle(s.h);
  EXPECT_EQ(s.services.sessionService->lists.size(), loads + 1);
  EXPECT_EQ(s.services.workspaceService.lists.size(), 2U);
}

TEST_F(SidebarView, FooterNamesTheServerAndLeadsToSettingsAndConnection) {
  open();
  EXPECT_EQ(s.h.find("sidebarServer")->property("tooltip"), "10.0.0.2:50051 · Connected");
  s.h.click(s.h.find("sidebarSettings"));
  settle(s.h);
  EXPECT_EQ(s.location(), "/settings/general");
  s.context->router()->go("/sessions");
  settle(s.h);
  s.h.click(s.h.find("sidebarServer"));
  settle(s.h);
  EXPECT_EQ(s.location(), "/settings/connection");
}

} // namespace
} // namespace client::screens::test
