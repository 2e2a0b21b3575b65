/*
 * Holds session data as protobuf messages and offers it to views as Qt values: a row model for the
 * transcript, and variants for the record, the streaming reply, the permission requests and the
 * file changes. A setter stores the new value first and emits its signal afterwards, so a slot
 * reads the new state. Flags, the failed send and the error text signal only on a real change,
 * while protobuf values signal on each call. Variants are built anew on every read, whereas the
 * transcript's rows are converted once, when they are inserted.
 */
#include "client/core/session_parts.h"

#include "client/core/message_variant.h"

namespace client::core {

// ---------------------------------------------------------------------------------------------
// MessageListModel

int MessageListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is itself a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  // An invalid index, one past the last row or one with a parent yields an empty QVariant, so the
  // lookup below stays inside rows_.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const QVariantMap& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case MessageRole:
    return row;
  case MessageIdRole:
    return row.value(QStringLiteral("messageId"));
  case RoleRole:
    return row.value(QStringLiteral("role"));
  case PartsRole:
    return row.value(QStringLiteral("parts"));
  default:
    return {};
  }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
  return {{MessageRole, "message"},
          {MessageIdRole, "messageId"},
          {RoleRole, "role"},
          {PartsRole, "parts"}};
}

// Compares serialized bytes from the front and stops at the first difference; what follows is
// removed and inserted anew. With old rows A B C and new rows A B D E, same is 2, row 2 is removed
// and rows 2 to 3 are inserted. An equal list emits nothing.
void MessageListModel::setMessages(const std::vector<spb::Message>& messages) {
  std::vector<std::string> encoded;
  encoded.reserve(messages.size());
  for (const auto& m : messages) {
    encoded.push_back(m.SerializeAsString());
  }
  std::size_t same = 0;
  while (same < encoded.size() && same < encoded_.size() && encoded[same] == encoded_[same]) {
    ++same;
  }
  if (same < encoded_.size()) {
    // Qt takes the last row inclusively, hence the minus one. encoded_ and rows_ must shrink and
    // grow together, because one index serves both.
    beginRemoveRows({}, static_cast<int>(same), static_cast<int>(encoded_.size()) - 1);
    encoded_.resize(same);
    rows_.resize(same);
    endRemoveRows();
  }
  if (same < encoded.size()) {
    beginInsertRows({}, static_cast<int>(same), static_cast<int>(encoded.size()) - 1);
    for (std::size_t i = same; i < encoded.size(); ++i) {
      encoded_.push_back(std::move(encoded[i]));
      rows_.push_back(messageToVariant(messages[i]));
    }
    endInsertRows();
  }
}

// ---------------------------------------------------------------------------------------------
// The parts: every value is replaced as a whole and readers are told.

QVariantMap SessionTranscript::sessionVariant() const {
  return session_ ? messageToVariant(*session_) : QVariantMap{};
}

void SessionTranscript::setSession(std::optional<spb::Session> session) {
  session_ = std::move(session);
  emit sessionChanged();
}

void SessionTranscript::setMessages(std::vector<spb::Message> messages) {
  messages_ = std::move(messages);
  // The model is updated before the signal, so a slot on messagesChanged finds rows that match
  // messages_.
  model_.setMessages(messages_);
  emit messagesChanged();
}

void SessionTranscript::setLoading(bool on) {
  if (isLoading_ != on) {
    isLoading_ = on;
    emit isLoadingChanged();
  }
}

void SessionTranscript::setAgentReady(bool on) {
  if (isAgentReady_ != on) {
    isAgentReady_ = on;
    emit isAgentReadyChanged();
  }
}

void SessionTranscript::setMissing(bool missing) {
  if (isMissing_ != missing) {
    isMissing_ = missing;
    emit isMissingChanged();
  }
}

QVariantList SessionTurn::streamingPartsVariant() const {
  return messagesToVariant(streamingParts_);
}

QVariantMap SessionTurn::failedSendVariant() const {
  if (!failedSend_) {
    return {};
  }
  QVariantList attachments;
  for (const auto& a : failedSend_->attachments) {
    attachments.append(QVariantMap{{QStringLiteral("fileName"), a.fileName},
                                   {QStringLiteral("mimeType"), a.mimeType},
                                   {QStringLiteral("bytes"), a.bytes}});
  }
  return {{QStringLiteral("text"), failedSend_->text},
          {QStringLiteral("attachments"), attachments}};
}

void SessionTurn::setRunning(bool on) {
  if (isRunning_ != on) {
    isRunning_ = on;
    emit isRunningChanged();
  }
}

void SessionTurn::setStreamingParts(std::vector<spb::MessagePart> parts) {
  streamingParts_ = std::move(parts);
  emit streamingPartsChanged();
}

void SessionTurn::setFailedSend(std::optional<FailedSend> failed) {
  // The comparison covers text and attachments including their bytes, so handing back an equal
  // prompt emits nothing.
  if (failedSend_ != failed) {
    failedSend_ = std::move(failed);
    emit failedSendChanged();
  }
}

QVariantList SessionPermissions::pendingPermissionsVariant() const {
  return messagesToVariant(pending_);
}

void SessionPermissions::setPendingPermissions(std::vector<spb::PermissionRequest> requests) {
  pending_ = std::move(requests);
  emit pendingPermissionsChanged();
}

QVariantList SessionFileChanges::fileChangesVariant() const {
  return messagesToVariant(changes_);
}

void SessionFileChanges::setFileChanges(std::vector<spb::SessionFileChange> changes) {
  changes_ = std::move(changes);
  emit fileChangesChanged();
}

void SessionFileChanges::setLoading(bool on) {
  if (isLoading_ != on) {
    isLoading_ = on;
    emit isLoadingChanged();
  }
}

void SessionFileChanges::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    emit errorChanged();
  }
}

} // namespace client::core
#include "moc_session_parts.cpp"
