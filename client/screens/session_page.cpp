/*
 * Matches the page's session id with a record of the session list and from it settles which pane
 * shows, whether a terminal binding exists and what the title and branch read. Both setters and
 * the list's change signal end in refresh(), which does the lookup and emits what moved. The
 * record, title and branch getters read what the last refresh left in listed_, not the list.
 */
#include "client/screens/session_page.h"

#include "client/core/list_rows.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/screens/session_inspector.h"
#include "client/screens/session_sidebar.h"
#include "client/screens/terminal_pane.h"

#include <QQmlEngine>

namespace client::screens {

bool showsTerminalPane(const std::optional<varo::session::v1::Session>& listed, bool before) {
  return listed ? isTerminalSession(*listed) : before;
}

// `port` has been moved from by the time the lambda is built, so it copies port_, which is
// declared before terminalStreams_ and already set.
SessionPageController::SessionPageController(std::shared_ptr<TerminalPort> port, QObject* parent)
    : QObject(parent), port_(std::move(port)),
      terminalStreams_([port = port_](const QString& sessionId, const QString& terminalId) {
        return port->streamTerminal(sessionId, terminalId);
      }) {}

void SessionPageController::setSessionId(const QString& id) {
  if (id == sessionId_) {
    return;
  }
  // Another session: its kind is decided anew, and the old terminal's stream goes now.
  sessionId_ = id;
  isTerminal_ = false;
  binding_.reset();
  emit sessionIdChanged();
  refresh();
  // Emitted even when refresh() saw no move: it compares with the values cleared above, so going
  // from a terminal to a chat looks unchanged to it.
  emit paneChanged();
}

QObject* SessionPageController::chatStore(QObject* states) {
  auto* store = qobject_cast<core::SessionStateStore*>(states);
  // A parentless object returned to QML is the engine's to collect unless told otherwise.
  if (store != nullptr) {
    QQmlEngine::setObjectOwnership(store, QQmlEngine::CppOwnership);
  }
  return store;
}

QObject* SessionPageController::sessionList() const {
  return list_.data();
}

void SessionPageController::setSessionList(QObject* list) {
  // An object of another type casts to null, which clears the list just as passing null does.
  auto* typed = qobject_cast<core::SessionListState*>(list);
  if (typed == list_) {
    return;
  }
  QObject::disconnect(listConnection_);
  list_ = typed;
  if (list_) {
    listConnection_ = connect(list_, &core::SessionListState::sessionsChanged, this,
                              &SessionPageController::refresh);
  }
  emit sessionListChanged();
  refresh();
}

void SessionPageController::refresh() {
  std::optional<varo::session::v1::Session> found;
  if (list_ && !sessionId_.isEmpty()) {
    const std::string id = sessionId_.toStdString();
    for (const auto& s : list_->sessions()) {
      if (s.id() == id) {
        found = s;
        break;
      }
    }
  }
  // Bytes are compared only when both records exist; the first test settles the case where one is
  // missing.
  const bool changedRecord = found.has_value() != listed_.has_value() ||
                             (found && found->SerializeAsString() != listed_->SerializeAsString());
  // Run again on another device: the server lists the session without its exit again.
  const bool rerun = listed_ && listed_->has_terminal_exit() && found &&
                     found->id() == listed_->id() && !found->has_terminal_exit();
  // The comparisons above need the old record, so it is replaced only after them. It can still be
  // the previous session's, hence the id check in `rerun`.
  listed_ = std::move(found);
  const bool terminal = showsTerminalPane(listed_, isTerminal_);
  bool paneMoved = terminal != isTerminal_;
  isTerminal_ = terminal;
  // Once made, the binding stays until setSessionId() clears it, so later list changes do not
  // build a second one.
  if (isTerminal_ && !binding_ && !sessionId_.isEmpty()) {
    binding_ = std::make_unique<TerminalSessionBinding>(sessionId_, port_);
    paneMoved = true;
  }
  if (rerun && binding_ && !paneMoved) {
    binding_->followRerun();
  }
  // Signals wait until the members are updated, since a handler may read them at once.
  if (changedRecord) {
    emit sessionChanged();
  }
  if (paneMoved) {
    emit paneChanged();
  }
}

QVariantMap SessionPageController::sessionVariant() const {
  return listed_ ? core::sessionRow(*listed_) : QVariantMap{};
}

QString SessionPageController::terminalTitleText() const {
  return terminalTitle(listed_ ? QString::fromStdString(listed_->title()) : QString());
}

QString SessionPageController::terminalBranch() const {
  if (!listed_) {
    return {};
  }
  return branchOf(QString::fromStdString(listed_->workspace_path()),
                  QString::fromStdString(listed_->cwd()))
      .value_or(QString());
}

void SessionPageController::closeTerminal() {
  if (binding_) {
    binding_->discardEndedSession();
  }
}

QObject* SessionPageController::newViewport(QObject* parent) const {
  return new TerminalViewportState(parent);
}

QObject* SessionPageController::newInspector(QObject* parent) const {
  return new SessionInspectorModel(parent);
}

} // namespace client::screens
#include "moc_session_page.cpp"
