// All sessions of the connected server, agent and terminal alike, newest update first, kept
// current by the session-list stream; and the screens' operations that create, delete and end
// sessions. One per connection, in the connection scope.
//
//   SessionListState list(sessionService, &sessionStates, &connectionStore);
//   co_await list.loadSessions();              // failures land in error()
//   auto made = co_await list.createSession(agentId, path, {}, {});  // failure: error() and made
//
// The stream is followed from construction; when it fails or ends it is followed again after
// the resubscribe delay and the list reloaded, which covers the events missed meanwhile. After
// a successful reconnect the list reloads. A reload never undoes what this list learnt after it
// was asked for: the stream's events and the operations' own results since then are laid again
// over its answer, and an answer older than one already shown is dropped. The stream and the timer
// end with this object; answers that arrive after it is gone are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <QObject>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/grpc_calls.h"
#include "client/core/proto_list_model.h"
#include "varo/session/v1/session.pb.h"

namespace client::core {

class ConnectionStore;
class SessionService;
class SessionStates;

class SessionListState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QAbstractListModel* sessions READ sessionsModel CONSTANT)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

public:
  using Session = varo::session::v1::Session;

  static constexpr std::chrono::milliseconds kResubscribeDelay{2000};
  struct Options {
    std::chrono::milliseconds resubscribeDelay = kResubscribeDelay;
  };

  // `states` and `connection` may be null (no per-session states; no reconnect reload). The
  // service and the states must outlive this object.
  SessionListState(SessionService& service, SessionStates* states, ConnectionStore* connection,
                   QObject* parent = nullptr);
  SessionListState(SessionService& service, SessionStates* states, ConnectionStore* connection,
                   Options options, QObject* parent = nullptr);
  ~SessionListState() override;

  [[nodiscard]] const std::vector<Session>& sessions() const { return model_.items(); }
  // The listed session of that id, or null.
  [[nodiscard]] const Session* find(const std::string& id) const;
  // Its row in sessions(), or -1.
  [[nodiscard]] int rowOf(const std::string& id) const;
  [[nodiscard]] QAbstractListModel* sessionsModel() { return &model_; }
  [[nodiscard]] bool isLoading() const { return isLoading_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }

  // Starts after the current event has been handled. A failed request shows in error() and the
  // list stays; other failures are returned.
  QCoro::Task<Done> loadSessions();
  QCoro::Task<Result<Session>> createSession(QString agentId, QString workspacePath,
                                             QString worktreePath,
                                             std::map<QString, QString> desiredConfigOptions);
  QCoro::Task<Result<Session>> createTerminalSession(QString presetId, QString workspacePath,
                                                     QString worktreePath,
                                                     std::optional<QString> input);
  // True when the server deleted the session; its state is removed before it leaves the list.
  QCoro::Task<bool> deleteSession(QString sessionId);
  // Reloads the list whether or not the kill succeeded.
  QCoro::Task<void> killTerminalSession(QString sessionId);
  void removeSessionLocal(const QString& sessionId);

  // The views' forms: each returns at once and ends with its own signal,
  // `<operation>Finished(ok, error)`, a create's with the id of the session made. Configuration
  // options are texts by option id; an empty input is none.
  Q_INVOKABLE void requestLoadSessions();
  Q_INVOKABLE void requestCreateSession(const QString& agentId, const QString& workspacePath,
                                        const QString& worktreePath,
                                        const QVariantMap& desiredConfigOptions = {});
  Q_INVOKABLE void requestCreateTerminalSession(const QString& presetId,
                                                const QString& workspacePath,
                                                const QString& worktreePath,
                                                const QString& input = {});
  Q_INVOKABLE void requestDeleteSession(const QString& sessionId);
  Q_INVOKABLE void requestKillTerminalSession(const QString& sessionId);

signals:
  // After every change; first, one of these two: one session was listed anew, changed or left
  // the list, or a load replaced the list.
  void sessionChanged(const QString& id);
  void sessionsReplaced();
  void sessionsChanged();
  void isLoadingChanged();
  void errorChanged();
  void loadSessionsFinished(bool ok, const QString& error);
  void createSessionFinished(bool ok, const QString& error, const QString& sessionId);
  void createTerminalSessionFinished(bool ok, const QString& error, const QString& sessionId);
  void deleteSessionFinished(bool ok, const QString& error);
  void killTerminalSessionFinished(bool ok, const QString& error);

private:
  void subscribeListEvents();
  void scheduleListResubscribe();
  void applyListEvent(const varo::session::v1::SessionListEvent& event);
  // A session listed anew or gone, as the stream and the operations tell it: applied, and kept
  // for the loads in flight.
  using Change = std::variant<Session, std::string>; // the session, or the id of one gone
  void learn(Change change);
  void apply(const Change& change);
  void upsertSession(const Session& session);
  void removeListed(const std::string& id);
  void applyLoad(std::uint64_t ticket, std::uint64_t since, std::vector<Session> sessions);
  void publish(std::vector<Session> sessions);
  // Newest update first (whole seconds); among equals, the one listed or changed first.
  struct Place {
    std::int64_t seconds;
    std::uint64_t order;
    [[nodiscard]] bool before(const Place& o) const {
      return seconds != o.seconds ? seconds > o.seconds : order < o.order;
    }
  };
  [[nodiscard]] int rowAt(const Place& place) const;
  void setLoading(bool on);
  void setError(std::optional<QString> error);
  void startLoad();

  SessionService& service_;
  SessionStates* states_;
  Options options_;
  ProtoListModel<Session> model_;
  std::unordered_map<std::string, Place> places_; // of every listed session, by id
  std::uint64_t nextOrder_ = 0;
  bool isLoading_ = false;
  std::optional<QString> error_;
  // Loads are numbered in the order they were asked for; `changes_` holds what was learnt while
  // any of them was in flight, numbered from `changesSeen_ - changes_.size()`.
  std::uint64_t loadsAsked_ = 0;
  std::uint64_t loadShown_ = 0;
  int loadsInFlight_ = 0;
  std::uint64_t changesSeen_ = 0;
  std::vector<Change> changes_;
  ResponseStream<varo::session::v1::SessionListEvent> listSubscription_;
  QTimer resubscribeTimer_;
};

} // namespace client::core
