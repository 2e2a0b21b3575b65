// A tool call's terminal inside the chat: a read-only terminal fed from the session's terminal
// stream, with as many rows as its output uses and a footer once the program ended badly.
//
//   TerminalBlockState block;          // QML sets scope and terminalId, then calls start()
//   block.start();                     // opens the stream once; no scope or opener: unavailable
//   block.rowCount(); block.footer();  // follow the output; rows recount after the next frame
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "client/chat/chat_scope.h"
#include "client/kit/scheduler.h"
#include "client/kit/tokens.h"
#include "client/termview/config.h"
#include "client/termview/controller.h"

class QQuickItem;

namespace client::chat {

// A terminal view's theme in the app's colours (`terminal_theme` of the tokens).
[[nodiscard]] termview::TerminalTheme terminalViewTheme(const kit::TerminalThemeSpec& spec);

// The footer under an ended terminal: none for a clean exit or a running program.
[[nodiscard]] QString terminalBlockFooter(const std::optional<spb::TerminalExit>& exit);
// The rows to show: the lines of the plain text (one more when the output ended with a line
// feed), or the cursor's row from the VT text when it is lower.
[[nodiscard]] int terminalBlockRows(const QString& plain, bool endsWithNewline,
                                    const QString& vtWithCursor);

class TerminalBlockState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      client::chat::VaroChatSessionScope* scope READ scope WRITE setScope NOTIFY inputChanged)
  Q_PROPERTY(QString terminalId READ terminalId WRITE setTerminalId NOTIFY inputChanged)
  Q_PROPERTY(bool unavailable READ unavailable NOTIFY unavailableChanged)
  Q_PROPERTY(
      client::termview::TerminalControllerImpl* controller READ controller NOTIFY controllerChanged)
  Q_PROPERTY(int rowCount READ rowCount NOTIFY rowCountChanged)
  Q_PROPERTY(QString footer READ footer NOTIFY footerChanged)

public:
  explicit TerminalBlockState(QObject* parent = nullptr);
  ~TerminalBlockState() override;

  [[nodiscard]] VaroChatSessionScope* scope() const { return scope_; }
  void setScope(VaroChatSessionScope* scope);
  [[nodiscard]] const QString& terminalId() const { return terminalId_; }
  void setTerminalId(const QString& id);
  [[nodiscard]] bool unavailable() const { return unavailable_; }
  [[nodiscard]] termview::TerminalControllerImpl* controller() const { return controller_.get(); }
  [[nodiscard]] int rowCount() const { return rowCount_; }
  [[nodiscard]] QString footer() const { return terminalBlockFooter(exit_); }

  // The height of one terminal row at this pixel ratio.
  Q_INVOKABLE static double cellHeight(double devicePixelRatio);
  // Gives the block's terminal view the embedded terminal theme of the app's palette.
  Q_INVOKABLE static void applyTheme(QQuickItem* terminalView, bool dark);
  // Opens the stream the first time only; later calls change nothing (there is no reconnect).
  Q_INVOKABLE void start();

signals:
  void inputChanged();
  void unavailableChanged();
  void controllerChanged();
  void rowCountChanged();
  void footerChanged();

private:
  void onEvent(const spb::TerminalEvent& event);
  void write(const std::string& bytes);
  void resetTerminal();
  void scheduleRowSync();
  void syncRows();
  void markUnavailable();

  QPointer<VaroChatSessionScope> scope_;
  QString terminalId_;
  bool started_ = false;
  bool unavailable_ = false;
  bool snapshotSeen_ = false;
  bool endsWithNewline_ = false;
  int rowCount_ = 1;
  std::optional<spb::TerminalExit> exit_;
  std::optional<core::ResponseStream<spb::TerminalEvent>> stream_;
  std::unique_ptr<termview::TerminalControllerImpl> controller_;
  std::unique_ptr<vtbind::Formatter> plain_;
  std::unique_ptr<vtbind::Formatter> cursor_;
  kit::Scheduler::Handle rowSync_ = 0;
};

} // namespace client::chat
