// The session page's choice between the terminal pane and the chat pane, and the terminal binding
// it owns while it shows a terminal session. One rule serves the desktop and the phone page: the
// kind the session list gives decides; a session the list does not hold keeps the last decision
// (a chat until the list says otherwise), whatever its id looks like.
//
//   SessionPageController page(port);
//   page.setSessionList(&list);  page.setSessionId("t1");   // a binding once the list says
//   terminal page.closeTerminal();                                    // drop the ended session,
//   then leave
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/chat/chat_scope.h"
#include "client/screens/terminal_binding.h"
#include "varo/session/v1/session.pb.h"

namespace client::core {
class SessionListState;
}

namespace client::screens {

// Whether the page shows the terminal pane: from the listed session's kind when it is listed,
// else as before.
[[nodiscard]] bool showsTerminalPane(const std::optional<varo::session::v1::Session>& listed,
                                     bool before);

class SessionPageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(QObject* sessionList READ sessionList WRITE setSessionList NOTIFY sessionListChanged)
  Q_PROPERTY(bool isTerminal READ isTerminal NOTIFY paneChanged)
  Q_PROPERTY(client::screens::TerminalSessionBinding* binding READ binding NOTIFY paneChanged)
  // The listed record (empty while the list does not hold it).
  Q_PROPERTY(QVariantMap session READ sessionVariant NOTIFY sessionChanged)
  Q_PROPERTY(QString terminalTitle READ terminalTitleText NOTIFY sessionChanged)
  Q_PROPERTY(QString terminalBranch READ terminalBranch NOTIFY sessionChanged)
  // The chat scope's terminal streams for tool calls, over the same port.
  Q_PROPERTY(client::chat::TerminalStreamSource* terminalStreams READ terminalStreams CONSTANT)

public:
  explicit SessionPageController(std::shared_ptr<TerminalPort> port, QObject* parent = nullptr);

  [[nodiscard]] QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  [[nodiscard]] QObject* sessionList() const;
  void setSessionList(QObject* list);
  [[nodiscard]] bool isTerminal() const { return isTerminal_; }
  [[nodiscard]] TerminalSessionBinding* binding() const { return binding_.get(); }
  [[nodiscard]] const std::optional<varo::session::v1::Session>& session() const { return listed_; }
  [[nodiscard]] QVariantMap sessionVariant() const;
  [[nodiscard]] QString terminalTitleText() const;
  [[nodiscard]] QString terminalBranch() const;
  [[nodiscard]] chat::TerminalStreamSource* terminalStreams() { return &terminalStreams_; }

  // The ended terminal's "Close": the session leaves the local list; the view then navigates.
  Q_INVOKABLE void closeTerminal();
  // The panes' state objects, owned by `parent` (a view).
  Q_INVOKABLE QObject* newViewport(QObject* parent) const;
  Q_INVOKABLE QObject* newInspector(QObject* parent) const;
  // The store when it is the client core's own (the chat scope takes no other); else null.
  Q_INVOKABLE static QObject* chatStore(QObject* states);

signals:
  void sessionIdChanged();
  void sessionListChanged();
  void paneChanged();
  void sessionChanged();

private:
  void refresh();

  std::shared_ptr<TerminalPort> port_;
  QString sessionId_;
  QPointer<core::SessionListState> list_;
  QMetaObject::Connection listConnection_;
  std::optional<varo::session::v1::Session> listed_;
  bool isTerminal_ = false;
  std::unique_ptr<TerminalSessionBinding> binding_;
  chat::TerminalStreamSource terminalStreams_;
};

} // namespace client::screens
