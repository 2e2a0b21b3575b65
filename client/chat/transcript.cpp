#include "client/chat/transcript.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QQuickWindow>

#include "client/chat/tool_call_block_data.h"

namespace client::chat {
namespace {

namespace spb = varo::session::v1;

bool is_activity(const MessagePartData& part) {
  return std::holds_alternative<ToolCallPart>(part) || std::holds_alternative<ThoughtPart>(part);
}

int checklist_state(PlanEntryState state) {
  switch (state) {
  case PlanEntryState::Pending:
    return 0;
  case PlanEntryState::InProgress:
    return 1;
  case PlanEntryState::Completed:
    return 2;
  }
  return 0;
}

constexpr double kSettleTolerance = 0.5;

} // namespace

double message_list_bottom_padding(double bottom_inset) {
  return std::max(kMessageListPadding, bottom_inset + 16);
}

TranscriptPlaceholder transcript_placeholder(bool session_loading, bool session_loaded, int rows) {
  if (rows > 0)
    return TranscriptPlaceholder::none;
  if (session_loading)
    return TranscriptPlaceholder::loading;
  return session_loaded ? TranscriptPlaceholder::empty : TranscriptPlaceholder::none;
}

std::vector<bool> activity_gaps(const std::vector<MessagePartData>& parts) {
  std::vector<bool> gaps(parts.size(), false);
  for (std::size_t i = 1; i < parts.size(); ++i)
    gaps[i] = is_activity(parts[i - 1]) != is_activity(parts[i]);
  return gaps;
}

QString plan_progress(const std::vector<PlanEntryData>& entries) {
  const auto done = std::count_if(entries.begin(), entries.end(), [](const PlanEntryData& e) {
    return e.state == PlanEntryState::Completed;
  });
  return QStringLiteral("%1 / %2 done").arg(done).arg(entries.size());
}

namespace {

QVariantMap part_map(const MessagePartData& part, const std::optional<QString>& working_dir) {
  QVariantMap map;
  std::visit(
      [&](const auto& part) {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          map["type"] = "text";
          map["text"] = part.text;
        } else if constexpr (std::is_same_v<T, ThoughtPart>) {
          map["type"] = "thought";
          map["text"] = part.text;
        } else if constexpr (std::is_same_v<T, ToolCallPart>) {
          map["type"] = "toolCall";
          map["block"] =
              tool_call_block_map(build_tool_call_block(part.tool_call, working_dir, false));
        } else if constexpr (std::is_same_v<T, PlanPart>) {
          QVariantList entries;
          for (const auto& e : part.entries)
            entries.push_back(QVariantMap{{"text", e.text}, {"state", checklist_state(e.state)}});
          map["type"] = "plan";
          map["progress"] = plan_progress(part.entries);
          map["entries"] = entries;
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          map["type"] = "image";
          map["source"] = tool_image_source(part.bytes);
        }
      },
      part);
  return map;
}

// The list of the parts' QML forms (`maps`, one for each of `parts`) with where the gaps fall.
QVariantList parts_list(std::vector<QVariantMap> maps, const std::vector<MessagePartData>& parts) {
  const auto gaps = activity_gaps(parts);
  QVariantList list;
  list.reserve(static_cast<qsizetype>(maps.size()));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    maps[i]["gapBefore"] = static_cast<bool>(gaps[i]);
    maps[i]["proseAfterProse"] = i > 0 && !is_activity(parts[i - 1]) && !is_activity(parts[i]);
    list.push_back(std::move(maps[i]));
  }
  return list;
}

} // namespace

QVariantList message_parts_list(const std::vector<MessagePartData>& parts,
                                const std::optional<QString>& working_dir) {
  std::vector<QVariantMap> maps;
  maps.reserve(parts.size());
  for (const auto& part : parts)
    maps.push_back(part_map(part, working_dir));
  return parts_list(std::move(maps), parts);
}

QString message_copy_text(const std::vector<MessagePartData>& parts) {
  QStringList texts;
  for (const auto& part : parts)
    if (const auto* text = std::get_if<TextPart>(&part))
      texts << text->text;
  // One text is handed on as it is (shared, not copied): a long reply's usual shape.
  if (texts.size() == 1)
    return texts.front();
  return texts.join(QStringLiteral("\n\n"));
}

// ---------------------------------------------------------------------------------------------

LatestSettle::Step LatestSettle::attempt(double max_extent, double offset) {
  Step step;
  if (revealed_)
    return step;
  const bool stable = last_extent_ && std::abs(*last_extent_ - max_extent) <= kSettleTolerance;
  double now = offset;
  if (std::abs(offset - max_extent) > kSettleTolerance) {
    step.jump_to = max_extent;
    now = max_extent;
  }
  last_extent_ = max_extent;
  ++attempts_;
  if ((stable && std::abs(now - max_extent) <= kSettleTolerance) ||
      attempts_ >= kSettleMaxAttempts) {
    revealed_ = true;
    step.reveal = true;
  }
  return step;
}

void LatestSettle::reset() {
  *this = LatestSettle();
}

// ---------------------------------------------------------------------------------------------

int TranscriptModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid())
    return 0;
  return static_cast<int>(messages_.size() + (streaming_ ? 1 : 0));
}

std::vector<MessagePartData> TranscriptModel::rowParts(int row) const {
  if (row < 0 || row >= rowCount())
    return {};
  const auto index = static_cast<std::size_t>(row);
  return index < messages_.size() ? build_message_parts(messages_[index]) : views_of(*streaming_);
}

std::vector<MessagePartData> TranscriptModel::views_of(const StreamingRow& row) {
  std::vector<MessagePartData> views;
  for (const auto& part : row.parts)
    if (part.view())
      views.push_back(*part.view());
  return views;
}

std::optional<QString> TranscriptModel::workingDir() const {
  return workingDirectory_.isEmpty() ? std::nullopt : std::optional(workingDirectory_);
}

QVariant TranscriptModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const auto row = static_cast<std::size_t>(index.row());
  if (row >= messages_.size()) {
    switch (role) {
    case PartsRole:
      return QVariant::fromValue(MessageContents(streaming_->list));
    case RoleRole:
      return QStringLiteral("agent");
    case StreamingRole:
      return !held_;
    case CopyTextRole:
      if (!streaming_->copyText)
        streaming_->copyText = message_copy_text(views_of(*streaming_));
      return *streaming_->copyText;
    case MessageIdRole:
      return QString();
    default:
      return {};
    }
  }
  const spb::Message& message = messages_[row];
  switch (role) {
  case PartsRole:
    return QVariant::fromValue(
        MessageContents(message_parts_list(build_message_parts(message), workingDir())));
  case RoleRole:
    return message.role() == spb::MESSAGE_ROLE_USER ? QStringLiteral("user")
                                                    : QStringLiteral("agent");
  case StreamingRole:
    return false;
  case CopyTextRole:
    return message_copy_text(build_message_parts(message));
  case MessageIdRole:
    return QString::fromStdString(message.message_id());
  default:
    return {};
  }
}

QHash<int, QByteArray> TranscriptModel::roleNames() const {
  return {{PartsRole, "parts"},
          {RoleRole, "role"},
          {StreamingRole, "streaming"},
          {CopyTextRole, "copyText"},
          {MessageIdRole, "messageId"}};
}

void TranscriptModel::setMessages(const std::vector<spb::Message>& messages) {
  std::vector<std::string> encoded;
  encoded.reserve(messages.size());
  for (const auto& m : messages)
    encoded.push_back(m.SerializeAsString());
  std::size_t same = 0;
  while (same < encoded.size() && same < encoded_.size() && encoded[same] == encoded_[same])
    ++same;
  if (same == encoded.size() && same == encoded_.size())
    return;
  if (held_) {
    const int row = static_cast<int>(messages_.size());
    beginRemoveRows({}, row, row);
    streaming_.reset();
    held_ = false;
    endRemoveRows();
  }
  messagesMovedSinceStream_ = streaming_.has_value();
  if (same < encoded_.size()) {
    beginRemoveRows({}, static_cast<int>(same), static_cast<int>(encoded_.size()) - 1);
    encoded_.resize(same);
    messages_.resize(same);
    endRemoveRows();
  }
  if (same < encoded.size()) {
    beginInsertRows({}, static_cast<int>(same), static_cast<int>(encoded.size()) - 1);
    for (std::size_t i = same; i < encoded.size(); ++i) {
      encoded_.push_back(std::move(encoded[i]));
      messages_.push_back(messages[i]);
    }
    endInsertRows();
  }
  emit shapeChanged();
}

void TranscriptModel::setStreaming(bool running, const std::vector<spb::MessagePart>& parts) {
  if (const int count = static_cast<int>(parts.size()); count != streamingPartCount_) {
    streamingPartCount_ = count;
    emit streamingPartCountChanged();
  }
  const bool show = running || !parts.empty();
  const int row = static_cast<int>(messages_.size());
  if (!show) {
    if (held_)
      return;
    if (streaming_ && !streaming_->parts.empty() && !messagesMovedSinceStream_) {
      held_ = true;
      emit dataChanged(index(row), index(row), {StreamingRole});
      emit shapeChanged();
      return;
    }
    if (streaming_) {
      beginRemoveRows({}, row, row);
      streaming_.reset();
      endRemoveRows();
      emit shapeChanged();
    }
    return;
  }
  if (!streaming_) {
    StreamingRow fresh;
    updateStreaming(fresh, parts);
    beginInsertRows({}, row, row);
    streaming_ = std::move(fresh);
    messagesMovedSinceStream_ = false;
    endInsertRows();
    emit shapeChanged();
    return;
  }
  // A turn that starts again (or is joined again) streams into the row it held.
  const bool was_held = std::exchange(held_, false);
  if (was_held)
    emit shapeChanged();
  if (!updateStreaming(*streaming_, parts)) {
    if (was_held)
      emit dataChanged(index(row), index(row), {StreamingRole});
    return;
  }
  messagesMovedSinceStream_ = false;
  const auto at = index(row);
  emit dataChanged(at, at, {PartsRole, CopyTextRole, StreamingRole});
}

bool TranscriptModel::updateStreaming(StreamingRow& row,
                                      const std::vector<spb::MessagePart>& parts) {
  bool changed = parts.size() != row.parts.size();
  if (row.parts.size() > parts.size()) {
    row.parts.erase(row.parts.begin() + static_cast<std::ptrdiff_t>(parts.size()), row.parts.end());
    row.maps.resize(parts.size());
  }
  const auto dir = workingDir();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == row.parts.size()) {
      row.parts.emplace_back(parts[i]);
      row.maps.emplace_back();
    } else if (!row.parts[i].update(parts[i])) {
      continue;
    }
    changed = true;
    const auto& view = row.parts[i].view();
    row.maps[i] = view ? part_map(*view, dir) : QVariantMap();
  }
  if (changed)
    relist(row);
  return changed;
}

void TranscriptModel::relist(StreamingRow& row) {
  std::vector<QVariantMap> maps;
  for (std::size_t i = 0; i < row.parts.size(); ++i)
    if (row.parts[i].view())
      maps.push_back(row.maps[i]);
  row.list = parts_list(std::move(maps), views_of(row));
  row.copyText.reset();
}

void TranscriptModel::setWorkingDirectory(const QString& dir) {
  if (dir == workingDirectory_)
    return;
  workingDirectory_ = dir;
  emit workingDirectoryChanged();
  if (streaming_) {
    // Tool calls show their paths relative to it.
    for (std::size_t i = 0; i < streaming_->parts.size(); ++i)
      if (const auto& view = streaming_->parts[i].view())
        streaming_->maps[i] = part_map(*view, workingDir());
    relist(*streaming_);
  }
  if (rowCount() > 0)
    emit dataChanged(index(0), index(rowCount() - 1), {PartsRole});
}

void TranscriptModel::setSession(core::SessionState* session) {
  if (session == session_)
    return;
  for (const auto& c : sessionConnections_)
    disconnect(c);
  sessionConnections_.clear();
  session_ = session;
  messagesPulled_ = false;
  if (session_) {
    // A publish of the reply leaves the stored messages alone: they are compared only after
    // they changed.
    sessionConnections_.push_back(
        connect(session_, &core::SessionState::messagesChanged, this, [this] {
          messagesPulled_ = false;
          pullSession();
        }));
    for (auto signal :
         {&core::SessionState::sessionChanged, &core::SessionState::streamingPartsChanged,
          &core::SessionState::isRunningChanged})
      sessionConnections_.push_back(connect(session_, signal, this, &TranscriptModel::pullSession));
    // The placeholder follows the session's loading and record, and the rows, which its
    // messages and turns change (and so do the model's own setters).
    for (auto signal : {&core::SessionState::isLoadingChanged, &core::SessionState::sessionChanged})
      sessionConnections_.push_back(
          connect(session_, signal, this, &TranscriptModel::updatePlaceholder));
    sessionConnections_.push_back(
        connect(this, &TranscriptModel::shapeChanged, this, &TranscriptModel::updatePlaceholder));
  }
  pullSession();
  updatePlaceholder();
  emit sessionChanged();
}

void TranscriptModel::updatePlaceholder() {
  const auto placeholder = session_
                               ? transcript_placeholder(session_->isLoading(),
                                                        session_->session().has_value(), rowCount())
                               : TranscriptPlaceholder::none;
  if (std::exchange(placeholder_, placeholder) != placeholder)
    emit placeholderChanged();
}

void TranscriptModel::pullSession() {
  if (!session_) {
    setStreaming(false, {});
    setMessages({});
    return;
  }
  const auto& record = session_->session();
  setWorkingDirectory(record ? QString::fromStdString(record->cwd()) : QString());
  // The stored reply arrives before the streaming one leaves, never the other way round.
  if (!std::exchange(messagesPulled_, true))
    setMessages(session_->messages());
  setStreaming(session_->isRunning(), session_->streamingParts());
}

// ---------------------------------------------------------------------------------------------

int MessagePartsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(parts_.size());
}

namespace {

QString part_type(const QVariant& part) {
  return part.toMap().value(QStringLiteral("type")).toString();
}

// A part's QML form without its text, and the text.
QVariantMap without_text(const QVariant& part) {
  QVariantMap map = part.toMap();
  map.remove(QStringLiteral("text"));
  return map;
}
QString text_of(const QVariant& part) {
  return part.toMap().value(QStringLiteral("text")).toString();
}

} // namespace

QVariant MessagePartsModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const auto& part = parts_[index.row()];
  if (role == PartRole)
    return without_text(part);
  if (role == TypeRole)
    return part_type(part);
  if (role == TextRole)
    return text_of(part);
  return {};
}

QHash<int, QByteArray> MessagePartsModel::roleNames() const {
  return {{PartRole, "part"}, {TypeRole, "type"}, {TextRole, "text"}};
}

bool MessagePartsModel::hasImage() const {
  return std::any_of(parts_.begin(), parts_.end(),
                     [](const QVariant& part) { return part_type(part) == u"image"; });
}

void MessagePartsModel::setPartsValue(const QVariant& parts) {
  if (parts.metaType() == QMetaType::fromType<MessageContents>())
    setParts(parts.value<MessageContents>().list());
  else
    setParts(parts.toList());
}

void MessagePartsModel::showText(int row, QObject* view) {
  if (row < 0 || row >= rowCount())
    return;
  textViews_[static_cast<std::size_t>(row)] = view;
  tell(row);
}

void MessagePartsModel::tell(qsizetype row) {
  if (QObject* view = textViews_[static_cast<std::size_t>(row)])
    view->setProperty("text", text_of(parts_[row]));
}

void MessagePartsModel::setParts(const QVariantList& parts) {
  qsizetype same = 0;
  while (same < parts.size() && same < parts_.size() &&
         part_type(parts[same]) == part_type(parts_[same]))
    ++same;
  if (same < parts_.size()) {
    beginRemoveRows({}, static_cast<int>(same), static_cast<int>(parts_.size()) - 1);
    parts_.resize(same);
    textViews_.resize(static_cast<std::size_t>(same));
    endRemoveRows();
  }
  for (qsizetype i = 0; i < same; ++i) {
    if (parts_[i] == parts[i])
      continue;
    // A text that grew goes to its view alone; the row's other roles change only when they do.
    QList<int> roles;
    if (without_text(parts_[i]) != without_text(parts[i]))
      roles << PartRole;
    const bool text_changed = text_of(parts_[i]) != text_of(parts[i]);
    if (text_changed)
      roles << TextRole;
    parts_[i] = parts[i];
    if (text_changed)
      tell(i);
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), roles);
  }
  if (same < parts.size()) {
    beginInsertRows({}, static_cast<int>(same), static_cast<int>(parts.size()) - 1);
    for (qsizetype i = same; i < parts.size(); ++i)
      parts_.push_back(parts[i]);
    textViews_.resize(static_cast<std::size_t>(parts_.size()));
    endInsertRows();
  }
  emit partsChanged();
}

// ---------------------------------------------------------------------------------------------

InitialLatestScroll::~InitialLatestScroll() {
  disconnect(heightConnection_);
  disconnect(frameConnection_);
  disconnect(windowConnection_);
}

void InitialLatestScroll::setFlickable(QQuickItem* flickable) {
  if (flickable == flickable_)
    return;
  disconnect(windowConnection_);
  flickable_ = flickable;
  if (flickable_)
    windowConnection_ = connect(flickable_, &QQuickItem::windowChanged, this,
                                [this](QQuickWindow* w) { watchWindow(w); });
  restart();
  emit flickableChanged();
}

void InitialLatestScroll::restart() {
  disconnect(heightConnection_);
  const bool was = settle_.revealed();
  settle_.reset();
  framesToWait_ = 2;
  active_ = flickable_ != nullptr;
  if (was)
    emit revealedChanged();
  watchWindow(flickable_ ? flickable_->window() : nullptr);
}

void InitialLatestScroll::watchWindow(QQuickWindow* window) {
  if (window == window_ && frameConnection_)
    return;
  disconnect(frameConnection_);
  window_ = window;
  if (!window_ || !active_)
    return;
  // frameSwapped may come from the render thread: the attempt runs on this object's thread.
  frameConnection_ = connect(window_, &QQuickWindow::frameSwapped, this,
                             &InitialLatestScroll::onFrame, Qt::QueuedConnection);
  window_->update();
}

void InitialLatestScroll::onFrame() {
  // Other views' frames do not count while the list waits for a height.
  if (!active_ || !flickable_ || heightConnection_)
    return;
  if (framesToWait_ > 0) {
    --framesToWait_;
    if (window_)
      window_->update();
    return;
  }
  settleOnce();
}

void InitialLatestScroll::settleOnce() {
  auto* f = flickable_.data();
  const double height = f->height();
  if (height <= 0) {
    // Not laid out yet (or given no room): the settling starts over once the list has a height.
    // Frames are not asked for meanwhile: a list that never gets one would ask for them forever.
    framesToWait_ = 2;
    disconnect(heightConnection_);
    heightConnection_ = connect(f, &QQuickItem::heightChanged, this, [this] {
      if (!flickable_ || flickable_->height() <= 0)
        return;
      disconnect(heightConnection_);
      if (active_ && window_)
        window_->update();
    });
    return;
  }
  if (!geometry_)
    return;
  const auto& g = *geometry_;
  const double top = g.originY() - g.topMargin();
  const double end = g.originY() + g.contentHeight() + g.bottomMargin() - height;
  const auto step = settle_.attempt(std::max(top, end), g.contentY());
  if (step.jump_to)
    geometry_->moveTo(*step.jump_to);
  if (step.reveal) {
    active_ = false;
    disconnect(frameConnection_);
    emit revealedChanged();
    return;
  }
  if (window_)
    window_->update();
}

} // namespace client::chat
#include "moc_transcript.cpp"
