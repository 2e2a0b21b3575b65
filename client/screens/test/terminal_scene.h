// The screens over real session holders fed by a scripted session service: a session list to
// publish terminal and agent sessions into, the per-session states (opened and their changes
// answered at once from `opened` and `changes`), and the terminal port of the fixture.
//
//   TerminalScene t;
//   t.publish({terminalSession("t1")});
//   t.s.context->router()->go("/session/t1");
#pragma once

#include <qcoro/qcorotask.h>

#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {

inline spb::Session terminalSession(const char* id, const char* title = "") {
  spb::Session s;
  s.set_id(id);
  s.set_kind(spb::SESSION_KIND_TERMINAL);
  s.set_title(title);
  s.set_workspace_path("/w/varo");
  // A worktree folder below the workspace, so branchOf() on these two paths gives "term-pane".
  s.set_cwd("/w/varo/.worktrees/term-pane");
  return s;
}

inline spb::Session agentSession(const char* id) {
  spb::Session s;
  s.set_id(id);
  s.set_kind(spb::SESSION_KIND_ACP);
  s.set_agent_id("demo");
  s.set_title("Tidy the build scripts");
  s.set_workspace_path("/w/varo");
  s.set_cwd("/w/varo/.worktrees/build-tidy");
  return s;
}

// An added file has no old text and a deleted one no new text: the argument for the missing side
// is ignored and its field left unset, not set to an empty string.
inline spb::SessionFileChange fileChange(const char* path, spb::SessionFileChangeKind kind,
                                         const char* oldText, const char* newText,
                                         bool discontinuous = false) {
  spb::SessionFileChange c;
  c.set_path(path);
  c.set_kind(kind);
  if (kind != spb::SESSION_FILE_CHANGE_KIND_ADDED) {
    c.set_old_text(oldText);
  }
  if (kind != spb::SESSION_FILE_CHANGE_KIND_DELETED) {
    c.set_new_text(newText);
  }
  c.set_discontinuous(discontinuous);
  return c;
}

struct TerminalScene {
  explicit TerminalScene(kit::Brightness b = kit::Brightness::light, Layout kind = Layout::desktop,
                         QSize size = {1280, 800})
      : s(b, kind, size) {
    // Whatever id is asked for opens as an agent session with that id. A scene that needs messages
    // or a failure replaces this reply before it navigates.
    service->opens.autoReply = [this](const QStringList& args) {
      core::OpenedSession o;
      o.session = agentSession(args.at(0).toUtf8().constData());
      o.agentAttached = true;
      return std::optional<core::Result<core::OpenedSession>>(o);
    };
    // `changes` is read at each call, so a test can fill it after the scene is built, as long as
    // that comes before the screens ask.
    service->changes.autoReply = [this](const QStringList&) {
      return std::optional<core::Result<std::vector<spb::SessionFileChange>>>(changes);
    };
    s.services.realSessionList = &list;
    s.services.realSessionStates = &states;
    s.connect();
  }
  // Leaves the session page and lets that settle while the service and both holders still exist;
  // the members are destroyed only after this body.
  ~TerminalScene() {
    s.context->router()->go("/session/new");
    s.h.settle();
    service->finishAll();
  }
  // Replaces the whole list, not adding to it. The reply keeps its own copy of `sessions` for
  // later loads, and waitFor() runs the event loop until this load is done, so a caller can
  // navigate straight away.
  void publish(std::vector<spb::Session> sessions) {
    service->lists.autoReply = [sessions](const QStringList&) {
      return std::optional<core::Result<std::vector<spb::Session>>>(sessions);
    };
    QCoro::waitFor(list.loadSessions());
    s.h.settle();
  }
  // The attach the terminal pane made, once its view has a size.
  Attached& attached() { return *s.terminals->attaches.back(); }
  // Needs an attach to have been made, since attached() takes the last of the list and an empty
  // one has none.
  void push(const spb::TerminalEvent& e) {
    attached().events.push(e);
    drain();
    s.h.settle();
  }

  // Declared before `list`, `states` and `s`, which are built from it or point at them;
  // destruction runs the other way, so the screens go first.
  std::shared_ptr<core::test::FakeSessionService> service =
      std::make_shared<core::test::FakeSessionService>();
  std::vector<spb::SessionFileChange> changes;
  core::SessionListState list{*service, nullptr, nullptr};
  core::SessionStateStore states{service, nullptr};
  Screens s;
};

// A delta carries bytes alone; a snapshot can also be given a grid by the caller, through
// set_cols() and set_rows() on the result.
inline spb::TerminalEvent outputEvent(std::string bytes, bool snapshot = true) {
  spb::TerminalEvent e;
  if (snapshot) {
    e.mutable_snapshot()->set_data(std::move(bytes));
  } else {
    e.set_delta(std::move(bytes));
  }
  return e;
}

} // namespace client::screens::test
