// The parts of one session's client state, one concern each, so that a view binds to the part
// it shows: the record and its transcript, the running turn, the permission requests that wait,
// and the file-change summary. `SessionState` owns the four, writes them and offers their values
// under its own names as well; each part only holds values and tells when they change.
//
//   chat.transcript.messages      // the transcript's model
//   chat.turn.streamingParts      // the reply as it streams in
//   chat.permissions.pendingPermissions
//   chat.changes.fileChanges
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "varo/session/v1/session.pb.h"

namespace client::core {

namespace spb = varo::session::v1;

// An image attached to a prompt in the composer.
struct ComposerAttachment {
  QString fileName;
  QString mimeType;
  QByteArray bytes;
  friend bool operator==(const ComposerAttachment&, const ComposerAttachment&) = default;
};

// A prompt the server never accepted, handed back to the composer.
struct FailedSend {
  QString text;
  std::vector<ComposerAttachment> attachments;
  friend bool operator==(const FailedSend&, const FailedSend&) = default;
};

// The transcript for the views: one row per message, converted by reflection.
class MessageListModel : public QAbstractListModel {
  Q_OBJECT

public:
  enum Role { MessageRole = Qt::UserRole + 1, MessageIdRole, RoleRole, PartsRole };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  // Keeps the rows both lists share at the front and signals only what changed after them, so
  // a view keeps its scroll position when a message is appended.
  void setMessages(const std::vector<spb::Message>& messages);

private:
  std::vector<std::string> encoded_;
  std::vector<QVariantMap> rows_;
};

// The session's record, its stored messages and whether the agent is there to answer.
class SessionTranscript : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap session READ sessionVariant NOTIFY sessionChanged)
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionChanged)
  Q_PROPERTY(QAbstractItemModel* messages READ messageModel CONSTANT)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(bool isAgentReady READ isAgentReady NOTIFY isAgentReadyChanged)
  Q_PROPERTY(bool isMissing READ isMissing NOTIFY isMissingChanged)

public:
  using QObject::QObject;

  [[nodiscard]] const std::optional<spb::Session>& session() const { return session_; }
  [[nodiscard]] bool hasSession() const { return session_.has_value(); }
  [[nodiscard]] QVariantMap sessionVariant() const;
  [[nodiscard]] const std::vector<spb::Message>& messages() const { return messages_; }
  [[nodiscard]] MessageListModel* messageModel() { return &model_; }
  [[nodiscard]] bool isLoading() const { return isLoading_; }
  [[nodiscard]] bool isAgentReady() const { return isAgentReady_; }
  [[nodiscard]] bool isMissing() const { return isMissing_; }

  void setSession(std::optional<spb::Session> session);
  void setMessages(std::vector<spb::Message> messages);
  void setLoading(bool on);
  void setAgentReady(bool on);
  void setMissing(bool missing);

signals:
  void sessionChanged();
  void messagesChanged();
  void isLoadingChanged();
  void isAgentReadyChanged();
  void isMissingChanged();

private:
  std::optional<spb::Session> session_;
  std::vector<spb::Message> messages_;
  MessageListModel model_;
  bool isLoading_ = false;
  bool isAgentReady_ = false;
  bool isMissing_ = false;
};

// The prompt turn that runs: its flag, the agent's reply as it streams in, and a prompt the
// server never accepted.
class SessionTurn : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(QVariantList streamingParts READ streamingPartsVariant NOTIFY streamingPartsChanged)
  Q_PROPERTY(QVariantMap failedSend READ failedSendVariant NOTIFY failedSendChanged)

public:
  using QObject::QObject;

  [[nodiscard]] bool isRunning() const { return isRunning_; }
  [[nodiscard]] const std::vector<spb::MessagePart>& streamingParts() const {
    return streamingParts_;
  }
  [[nodiscard]] QVariantList streamingPartsVariant() const;
  [[nodiscard]] const std::optional<FailedSend>& failedSend() const { return failedSend_; }
  [[nodiscard]] QVariantMap failedSendVariant() const;

  void setRunning(bool on);
  void setStreamingParts(std::vector<spb::MessagePart> parts);
  void setFailedSend(std::optional<FailedSend> failed);

signals:
  void isRunningChanged();
  void streamingPartsChanged();
  void failedSendChanged();

private:
  bool isRunning_ = false;
  std::vector<spb::MessagePart> streamingParts_;
  std::optional<FailedSend> failedSend_;
};

// The agent's permission requests that wait for the user, in arrival order.
class SessionPermissions : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList pendingPermissions READ pendingPermissionsVariant NOTIFY
                 pendingPermissionsChanged)

public:
  using QObject::QObject;

  [[nodiscard]] const std::vector<spb::PermissionRequest>& pendingPermissions() const {
    return pending_;
  }
  [[nodiscard]] QVariantList pendingPermissionsVariant() const;
  void setPendingPermissions(std::vector<spb::PermissionRequest> requests);

signals:
  void pendingPermissionsChanged();

private:
  std::vector<spb::PermissionRequest> pending_;
};

// The files the session changed, as the server last summed them up.
class SessionFileChanges : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList fileChanges READ fileChangesVariant NOTIFY fileChangesChanged)
  Q_PROPERTY(bool isLoadingFileChanges READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QString fileChangesError READ errorText NOTIFY errorChanged)

public:
  using QObject::QObject;

  [[nodiscard]] const std::vector<spb::SessionFileChange>& fileChanges() const { return changes_; }
  [[nodiscard]] QVariantList fileChangesVariant() const;
  [[nodiscard]] bool isLoading() const { return isLoading_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }

  void setFileChanges(std::vector<spb::SessionFileChange> changes);
  void setLoading(bool on);
  void setError(std::optional<QString> error);

signals:
  void fileChangesChanged();
  void isLoadingChanged();
  void errorChanged();

private:
  std::vector<spb::SessionFileChange> changes_;
  bool isLoading_ = false;
  std::optional<QString> error_;
};

} // namespace client::core
