/*
 * Plays the server's side for the fake holders: listings that answer at once, a session opened
 * with given messages, and a turn streamed event by event. The scripted session service records
 * the calls made to it; loadSession() and runTurn() deliver Qt events until the call they need
 * turns up, answer it, then deliver again until the session's state reflects the answer. These
 * waits are bounded and their result is not checked, so a state that never arrives shows up in the
 * test's own expectations.
 */
#include "client/screens/test/screens_fake.h"

#include <algorithm>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>

namespace client::screens::test {

void FakeServices::serve(std::vector<varo::session::v1::Session> sessions,
                         std::vector<varo::workspace::v1::Workspace> projects) {
  // The reply keeps its own copy of `sessions` and ignores the arguments of the call, so repeated
  // listings get the same answer.
  sessionService->lists.autoReply = [sessions](const QStringList&) {
    return std::optional<core::Result<std::vector<varo::session::v1::Session>>>(sessions);
  };
  workspaceService.serveWorkspaces(std::move(projects));
}

namespace {

// Delivers what is posted until `done` holds (or a generous number of rounds ran out).
bool deliverUntil(const std::function<bool()>& done) {
  // `done` is tested before each round, so a condition that already holds delivers nothing.
  for (int i = 0; i < 500 && !done(); ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// The newest call of `calls` for the session `id`.
template <class Calls> auto lastFor(Calls& calls, const QString& id) {
  auto found = std::find_if(calls.rbegin(), calls.rend(),
                            [&](const auto& c) { return c.args.value(0) == id; });
  return found == calls.rend() ? nullptr : &*found;
}

} // namespace

core::SessionState* FakeServices::loadSession(const varo::session::v1::Session& session,
                                              std::vector<varo::session::v1::Message> messages) {
  const QString id = QString::fromStdString(session.id());
  // Needs an open scope or `realSessionStates`; otherwise there is no store to ask.
  auto* state = sessionStatesObject()->getSession(id);
  if (!state->hasSession()) {
    state->requestEnsureLoaded();
  }
  auto& opens = sessionService->opens.calls;
  deliverUntil([&] {
    const auto* open = lastFor(opens, id);
    return open && !open->answered();
  });
  if (const auto* open = lastFor(opens, id); open && !open->answered()) {
    open->reply(core::OpenedSession{
        .session = session, .messages = std::move(messages), .agentAttached = true});
  }
  deliverUntil([&] { return state->hasSession() && !state->isLoading(); });
  return state;
}

void FakeServices::runTurn(const QString& sessionId,
                           const std::vector<varo::session::v1::PromptEvent>& events) {
  auto& service = *sessionService;
  // Counted before the turn starts, so that an attach left from an earlier turn is not taken for
  // the new one.
  const auto attachesBefore = service.attaches.size();
  if (auto* subscription = lastFor(service.subscribes, sessionId)) {
    varo::session::v1::SessionEvent started;
    started.mutable_turn_started();
    subscription->stream.push(started);
  }
  deliverUntil([&] {
    return lastFor(service.attaches, sessionId) && service.attaches.size() > attachesBefore;
  });
  auto* state = sessionStatesObject()->getSession(sessionId);
  for (const auto& event : events) {
    // Looked up again each time: delivering may add calls and move the list.
    if (auto* turn = lastFor(service.attaches, sessionId)) {
      turn->stream.push(event);
    }
    const bool ends = event.has_prompt_done();
    // An ordinary event is waited for until the state runs, a prompt_done until it no longer does:
    // `ends` is true there, and the loop stops once isRunning() is false.
    deliverUntil([&] { return state->isRunning() != ends; });
  }
}

} // namespace client::screens::test

#include "moc_screens_fake.cpp"
