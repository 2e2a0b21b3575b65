// Everything the client knows about one agent session while a connection is open: the record,
// the transcript, the reply of the running turn as it streams in, the permission requests that
// wait for an answer, the file-change summary and the flags the chat views and session lists
// read. It keeps itself in step with the server (OpenSession, SubscribeSession, SendPrompt and
// AttachPrompt) and recovers after a broken stream or a reconnect. The chat's list shows the
// transcript through the kit's transcript model, which follows `messagesChanged`.
//
//   SessionState state(service, sessionId, &connectionStore);  // follows reconnectGeneration
//   state.enterView();
//   co_await state.ensureLoaded();
//   co_await state.sendMessage(u"hello"_s);                      // streamingParts, messages...
//
// Everything runs on the Qt thread. Its streams and timers end with it; an answer that arrives
// after it is gone finds it gone and is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/core/composer_attachment.h"
#include "client/core/services.h"
#include "client/core/streaming_accumulator.h"

namespace client::core {

class ConnectionStore;

class SessionState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString sessionId READ sessionId CONSTANT)
  Q_PROPERTY(QVariantMap session READ sessionVariant NOTIFY sessionChanged)
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(int fileChangeCount READ fileChangeCount NOTIFY fileChangesChanged)
  Q_PROPERTY(bool isLoadingFileChanges READ isLoadingFileChanges NOTIFY isLoadingFileChangesChanged)
  Q_PROPERTY(QString fileChangesError READ fileChangesErrorText NOTIFY fileChangesErrorChanged)
  Q_PROPERTY(bool isAgentReady READ isAgentReady NOTIFY isAgentReadyChanged)
  Q_PROPERTY(QString error READ errorText WRITE setErrorText NOTIFY errorChanged)
  Q_PROPERTY(bool isMissing READ isMissing NOTIFY isMissingChanged)
  Q_PROPERTY(bool loadRefused READ loadRefused NOTIFY loadRefusedChanged)
  Q_PROPERTY(bool isInView READ isInView NOTIFY isInViewChanged)
  Q_PROPERTY(bool unread READ unread NOTIFY unreadChanged)
  Q_PROPERTY(QStringList configUpdating READ configUpdatingList NOTIFY configUpdatingChanged)
  Q_PROPERTY(int streamingPartCount READ streamingPartCount NOTIFY streamingPartsChanged)
  Q_PROPERTY(QVariantMap failedSend READ failedSendVariant NOTIFY failedSendChanged)
  Q_PROPERTY(ActivityStatus activityStatus READ activityStatus NOTIFY activityStatusChanged)

public:
  enum class ActivityStatus { Idle, Running, WaitingPermission, Failed };
  Q_ENUM(ActivityStatus)

  static inline const QString kStillLoadingText = QStringLiteral("Session is still loading.");
  static inline const QString kNotLoadedText = QStringLiteral("Session is not loaded.");
  static inline const QString kHistoryTooLargeText =
      QStringLiteral("This session's history is too large to load.");
  static inline const QString kNoModesText = QStringLiteral("Session modes are not available.");
  // A turn whose reply stopped before the agent finished it, with nothing stored in its place.
  static inline const QString kTurnCutText =
      QStringLiteral("The turn ended abnormally: the reply stopped before the agent finished it "
                     "(the server or the agent went away). What arrived is kept above.");
  static inline const QString kModeConfigId = QStringLiteral("mode");

  struct Options {
    // First wait before re-attaching a broken prompt stream; it doubles with every attempt.
    std::chrono::milliseconds reattachBaseDelay{400};
    int maxReattachAttempts = 5;
    // How long a cancelled turn may take to end before the client ends it itself.
    std::chrono::milliseconds cancelFallbackDelay{6000};
    // The return to the session's event stream after it ended.
    std::chrono::milliseconds resubscribeDelay{2000};
    // Every timer of the state comes from here; tests drive time by hand.
    std::function<std::unique_ptr<ThrottleTimer>()> makeTimer = makeQtThrottleTimer;
  };

  // The state recovers whenever the store's reconnect generation changes; no store: never.
  SessionState(std::shared_ptr<SessionService> service, QString sessionId,
               ConnectionStore* connection, Options options, QObject* parent = nullptr);
  SessionState(std::shared_ptr<SessionService> service, QString sessionId,
               ConnectionStore* connection, QObject* parent = nullptr)
      : SessionState(std::move(service), std::move(sessionId), connection, Options{}, parent) {}
  ~SessionState() override;

  [[nodiscard]] const QString& sessionId() const { return sessionId_; }
  [[nodiscard]] const std::optional<spb::Session>& session() const { return session_; }
  [[nodiscard]] const std::vector<spb::Message>& messages() const { return messages_; }
  [[nodiscard]] bool isRunning() const { return isRunning_; }
  [[nodiscard]] bool isLoading() const { return isLoading_; }
  [[nodiscard]] const std::vector<spb::SessionFileChange>& fileChanges() const {
    return fileChanges_;
  }
  [[nodiscard]] bool isLoadingFileChanges() const { return isLoadingFileChanges_; }
  [[nodiscard]] const std::optional<QString>& fileChangesError() const { return fileChangesError_; }
  [[nodiscard]] bool isAgentReady() const { return isAgentReady_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] bool isMissing() const { return isMissing_; }
  [[nodiscard]] bool isInView() const { return isInView_; }
  [[nodiscard]] bool unread() const { return unread_; }
  [[nodiscard]] const std::set<QString>& configUpdating() const { return configUpdating_; }
  [[nodiscard]] const std::vector<spb::MessagePart>& streamingParts() const {
    return streamingParts_;
  }
  [[nodiscard]] const std::vector<spb::PermissionRequest>& pendingPermissions() const {
    return pendingPermissions_;
  }
  [[nodiscard]] const std::optional<FailedSend>& failedSend() const { return failedSend_; }
  [[nodiscard]] ActivityStatus activityStatus() const { return activityStatus_; }

  // Property forms for the views.
  [[nodiscard]] QVariantMap sessionVariant() const;
  [[nodiscard]] bool hasSession() const { return session_.has_value(); }
  [[nodiscard]] int fileChangeCount() const { return static_cast<int>(fileChanges_.size()); }
  [[nodiscard]] QString fileChangesErrorText() const {
    return fileChangesError_.value_or(QString());
  }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }
  [[nodiscard]] QStringList configUpdatingList() const;
  [[nodiscard]] int streamingPartCount() const { return static_cast<int>(streamingParts_.size()); }
  [[nodiscard]] QVariantMap failedSendVariant() const;

  // The creation forms put the record a create returned here, so a new session can be prompted
  // before it was ever loaded.
  void setSession(std::optional<spb::Session> session);
  // The session view dismisses the error banner; the chat writes picker problems into it.
  void setError(std::optional<QString> error);
  void setErrorText(const QString& text) {
    setError(text.isEmpty() ? std::nullopt : std::optional(text));
  }
  // The composer clears it once it has taken the prompt back.
  void setFailedSend(std::optional<FailedSend> failed);
  Q_INVOKABLE void clearFailedSend() { setFailedSend(std::nullopt); }
  // The session list learnt that the server no longer has the session.
  void setMissing(bool missing);

  QCoro::Task<void> loadSession();
  QCoro::Task<void> ensureLoaded();
  // The last load was refused for the size of its reply (shown as kHistoryTooLargeText); the
  // views offer `retryLoad`.
  [[nodiscard]] bool loadRefused() const { return loadRefused_; }
  Q_INVOKABLE void retryLoad();
  Q_INVOKABLE void enterView();
  // A load still running is cancelled (its view was left): it frees the channel for the session
  // shown next, and runs again when this one is shown again.
  Q_INVOKABLE void leaveView();
  Q_INVOKABLE void markRead();

  // True when a prompt stream was opened.
  QCoro::Task<bool> sendMessage(QString text, std::vector<ComposerAttachment> attachments = {});
  QCoro::Task<void> cancelPrompt();
  QCoro::Task<void> respondPermission(QString permissionId, QString optionId);
  QCoro::Task<void> cancelPermission(QString permissionId);
  QCoro::Task<void> setMode(QString modeId);
  QCoro::Task<void> setConfigOption(QString optionId, QString value);
  QCoro::Task<void> refreshFileChanges();

  // The views' forms: each returns at once and ends with its own signal,
  // `<operation>Finished(ok, error)`; a send ends with ok false when no prompt
  // stream was opened. Failures of the server show in `error` as they do for the coroutines.
  Q_INVOKABLE void requestEnsureLoaded();
  Q_INVOKABLE void requestSendMessage(const QString& text);
  Q_INVOKABLE void requestCancelPrompt();
  Q_INVOKABLE void requestRespondPermission(const QString& permissionId, const QString& optionId);
  Q_INVOKABLE void requestCancelPermission(const QString& permissionId);
  Q_INVOKABLE void requestSetMode(const QString& modeId);
  Q_INVOKABLE void requestSetConfigOption(const QString& optionId, const QString& value);
  Q_INVOKABLE void requestRefreshFileChanges();

signals:
  void sessionChanged();
  void messagesChanged();
  void isRunningChanged();
  void isLoadingChanged();
  void fileChangesChanged();
  void isLoadingFileChangesChanged();
  void fileChangesErrorChanged();
  void isAgentReadyChanged();
  void errorChanged();
  void isMissingChanged();
  void loadRefusedChanged();
  void isInViewChanged();
  void unreadChanged();
  void configUpdatingChanged();
  void streamingPartsChanged();
  void pendingPermissionsChanged();
  void failedSendChanged();
  void activityStatusChanged();
  void ensureLoadedFinished(bool ok, const QString& error);
  void sendMessageFinished(bool ok, const QString& error);
  void cancelPromptFinished(bool ok, const QString& error);
  void respondPermissionFinished(bool ok, const QString& error);
  void cancelPermissionFinished(bool ok, const QString& error);
  void setModeFinished(bool ok, const QString& error);
  void setConfigOptionFinished(bool ok, const QString& error);
  void refreshFileChangesFinished(bool ok, const QString& error);

private:
  // Publishing: every value is replaced as a whole and readers are told.
  void setMessages(std::vector<spb::Message> messages);
  void setRunning(bool on);
  void setLoading(bool on);
  void setLoadRefused(bool refused);
  void setFileChanges(std::vector<spb::SessionFileChange> changes);
  void setLoadingFileChanges(bool on);
  void setFileChangesError(std::optional<QString> error);
  void setAgentReady(bool on);
  void setInView(bool on);
  void setUnread(bool on);
  void setConfigUpdating(const QString& id, bool on);
  void setStreamingParts(std::vector<spb::MessagePart> parts);
  void setPendingPermissions(std::vector<spb::PermissionRequest> requests);
  void updateActivityStatus();

  // Loading and the session's event stream.
  void onAgentReady();
  QCoro::Task<void> awaitAgentReady();
  void subscribeSessionEvents();
  void applySessionEvent(const spb::SessionEvent& event);
  void onSessionStreamDone();
  void recoverAfterReconnect();
  void markUnreadIfAway();
  void startLoad();

  // Prompt turns.
  void startTurn();
  void clearStreamingTurn();
  void handlePromptEvent(const spb::PromptEvent& event);
  void applyUserMessageChunk(const spb::ContentChunk& chunk);
  void finalizeAgentMessage(std::optional<std::string> messageId);
  void publishStreamingParts();
  void onPromptStreamError(const GrpcRequestException& failure);
  void rollbackUnacceptedSend();
  void onSendPromptDone(bool failed);
  void scheduleReattach();
  void followPrompt(const std::function<ResponseStream<spb::PromptEvent>()>& open,
                    std::function<void(bool failed)> onEnd);
  void attachPrompt();
  void resyncAfterDetachedTurn();
  // Keeps what arrived of the running turn's reply for the loads that follow its end.
  void keepCutReply();
  // Puts the kept replies back where the stored history has none of its own; whether one is
  // shown for the first time.
  bool restoreCutReplies(std::vector<spb::Message>& messages);
  void attachToRunningTurnIfAny();
  void armCancelFallback();
  void addPendingPermission(const spb::PermissionRequest& request);
  [[nodiscard]] spb::PermissionRequest
  resolvePermissionToolCall(const spb::PermissionRequest& request) const;
  void removePendingPermission(const std::string& permissionId);
  QCoro::Task<void> answerPermission(QString permissionId, spb::PermissionOutcome outcome);
  void cancelPromptSubscription();
  void dropFinishedReattachTimers();

  std::shared_ptr<SessionService> service_;
  QString sessionId_;
  Options options_;

  std::optional<spb::Session> session_;
  std::vector<spb::Message> messages_;
  bool isLoading_ = false;
  bool isAgentReady_ = false;
  bool isMissing_ = false;
  bool isRunning_ = false;
  std::vector<spb::MessagePart> streamingParts_;
  std::optional<FailedSend> failedSend_;
  std::vector<spb::PermissionRequest> pendingPermissions_;
  std::vector<spb::SessionFileChange> fileChanges_;
  bool isLoadingFileChanges_ = false;
  std::optional<QString> fileChangesError_;
  std::optional<QString> error_;
  bool isInView_ = false;
  int views_ = 0; // views showing the session: two overlap while one replaces the other
  bool unread_ = false;
  std::set<QString> configUpdating_;
  ActivityStatus activityStatus_ = ActivityStatus::Idle;

  StreamingMessageAccumulator accumulator_;
  std::unique_ptr<PublishThrottle> throttle_;
  ResponseStream<spb::PromptEvent> promptSubscription_;
  ResponseStream<spb::SessionEvent> sessionSubscription_;
  std::unique_ptr<ThrottleTimer> cancelFallbackTimer_;
  std::unique_ptr<ThrottleTimer> resubscribeTimer_;
  std::vector<std::unique_ptr<ThrottleTimer>> reattachTimers_;
  bool loaded_ = false;
  bool awaitingAgent_ = false;
  // Only the newest load applies its answer: an older one would overwrite newer messages. A newer
  // load, or leaving the view, cancels the running one through its stop.
  std::uint64_t loadGeneration_ = 0;
  std::stop_source loadStop_;
  bool loadCut_ = false; // a load was cancelled when the view was left
  bool loadRefused_ = false;
  std::uint64_t fileChangesGeneration_ = 0;
  std::uint64_t lastPromptSeq_ = 0;
  // The prompt stream said it fell behind the turn: what it shows is not the whole reply, and its
  // end (the reply then stored) is read from the session's history.
  bool turnGap_ = false;
  int reattachAttempts_ = 0;
  std::uint64_t lastSessionSeq_ = 0;
  std::optional<std::string> userChunkMessageId_;
  std::uint64_t promptGeneration_ = 0;
  std::optional<FailedSend> pendingSend_;
  bool promptAccepted_ = false;
  // Replies of turns that ended before the agent finished them (a server gone mid-turn), kept
  // while the stored history has no reply after their prompt.
  struct CutReply {
    std::string promptId; // the stored id of the turn's prompt; empty when it never came
    spb::Message reply;
    bool announced = false;
  };
  std::vector<CutReply> cutReplies_;
};

} // namespace client::core
