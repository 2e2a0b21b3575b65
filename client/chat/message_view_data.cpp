#include "client/chat/message_view_data.h"

#include <QStringList>

namespace client::chat {
namespace {

namespace pb = varo::session::v1;

QByteArray image_bytes(const pb::ImageContent& image) {
  return QByteArray(image.data().data(), static_cast<qsizetype>(image.data().size()));
}

QString audio_text(const pb::AudioContent& audio) {
  return audio.mime_type().empty()
             ? QStringLiteral("[Audio]")
             : QStringLiteral("[Audio: %1]").arg(QString::fromStdString(audio.mime_type()));
}

QString resource_text(const pb::ResourceContent& resource) {
  if (resource.has_text() && !resource.text().empty())
    return QString::fromStdString(resource.text());
  return resource.uri().empty()
             ? QStringLiteral("[Resource]")
             : QStringLiteral("[Resource: %1]").arg(QString::fromStdString(resource.uri()));
}

QString resource_link_text(const pb::ResourceLinkContent& link) {
  QString label = QString::fromStdString(link.title());
  if (label.isEmpty())
    label = QString::fromStdString(link.name());
  const QString uri = QString::fromStdString(link.uri());
  if (label.isEmpty() && uri.isEmpty())
    return QStringLiteral("[Link]");
  if (label.isEmpty())
    return QStringLiteral("[Link: %1]").arg(uri);
  if (!uri.isEmpty() && uri != label)
    return QStringLiteral("[Link: %1 (%2)]").arg(label, uri);
  return QStringLiteral("[Link: %1]").arg(label);
}

std::optional<MessagePartData> content_block_part(const pb::ContentBlock& block) {
  switch (block.content_case()) {
  case pb::ContentBlock::kText: {
    QString text = strip_agent_transport_noise(QString::fromStdString(block.text().text()));
    if (text.isEmpty())
      return std::nullopt;
    return TextPart{std::move(text)};
  }
  case pb::ContentBlock::kImage:
    return ImagePart{image_bytes(block.image())};
  case pb::ContentBlock::kAudio:
    return TextPart{audio_text(block.audio())};
  case pb::ContentBlock::kResource:
    return TextPart{resource_text(block.resource())};
  case pb::ContentBlock::kResourceLink:
    return TextPart{resource_link_text(block.resource_link())};
  case pb::ContentBlock::CONTENT_NOT_SET:
    break;
  }
  return std::nullopt;
}

std::optional<MessagePartData> plan_part(const pb::Plan& plan) {
  if (plan.entries().empty())
    return std::nullopt;
  PlanPart part;
  for (const auto& entry : plan.entries()) {
    PlanEntryState state = PlanEntryState::Pending;
    if (entry.status() == pb::PLAN_ENTRY_STATUS_COMPLETED)
      state = PlanEntryState::Completed;
    if (entry.status() == pb::PLAN_ENTRY_STATUS_IN_PROGRESS)
      state = PlanEntryState::InProgress;
    part.entries.push_back({QString::fromStdString(entry.content()), state});
  }
  return part;
}

std::optional<ToolCallContentData> tool_content_block(const pb::ContentBlock& block) {
  switch (block.content_case()) {
  case pb::ContentBlock::kText:
    return ToolTextContent{QString::fromStdString(block.text().text())};
  case pb::ContentBlock::kImage:
    return ToolImageContent{image_bytes(block.image())};
  case pb::ContentBlock::kAudio:
    return ToolTextContent{audio_text(block.audio())};
  case pb::ContentBlock::kResource:
    return ToolTextContent{resource_text(block.resource())};
  case pb::ContentBlock::kResourceLink:
    return ToolTextContent{resource_link_text(block.resource_link())};
  case pb::ContentBlock::CONTENT_NOT_SET:
    break;
  }
  return std::nullopt;
}

ToolKind tool_kind(pb::ToolKind kind) {
  switch (kind) {
  case pb::TOOL_KIND_READ:
    return ToolKind::Read;
  case pb::TOOL_KIND_EDIT:
    return ToolKind::Edit;
  case pb::TOOL_KIND_DELETE:
    return ToolKind::Delete;
  case pb::TOOL_KIND_MOVE:
    return ToolKind::Move;
  case pb::TOOL_KIND_SEARCH:
    return ToolKind::Search;
  case pb::TOOL_KIND_EXECUTE:
    return ToolKind::Execute;
  case pb::TOOL_KIND_THINK:
    return ToolKind::Think;
  case pb::TOOL_KIND_FETCH:
    return ToolKind::Fetch;
  default:
    return ToolKind::Other;
  }
}

ToolStatus tool_status(pb::ToolCallStatus status) {
  switch (status) {
  case pb::TOOL_CALL_STATUS_PENDING:
    return ToolStatus::Pending;
  case pb::TOOL_CALL_STATUS_IN_PROGRESS:
    return ToolStatus::InProgress;
  case pb::TOOL_CALL_STATUS_COMPLETED:
    return ToolStatus::Completed;
  case pb::TOOL_CALL_STATUS_FAILED:
    return ToolStatus::Failed;
  default:
    return ToolStatus::Unknown;
  }
}

} // namespace

std::vector<MessagePartData> build_message_parts(const pb::Message& message) {
  std::vector<MessagePartData> parts;
  if (message.role() == pb::MESSAGE_ROLE_USER) {
    QString text = extract_message_text(message);
    if (!text.isEmpty())
      parts.emplace_back(TextPart{std::move(text)});
    for (const auto& part : message.parts())
      if (part.has_content() && part.content().has_image())
        parts.emplace_back(ImagePart{image_bytes(part.content().image())});
    return parts;
  }
  for (const auto& part : message.parts()) {
    std::optional<MessagePartData> view;
    switch (part.part_case()) {
    case pb::MessagePart::kContent:
      view = content_block_part(part.content());
      break;
    case pb::MessagePart::kThought:
      view = ThoughtPart{part.thought().has_text()
                             ? QString::fromStdString(part.thought().text().text())
                             : QString()};
      break;
    case pb::MessagePart::kToolCall:
      view = ToolCallPart{tool_call_data(part.tool_call())};
      break;
    case pb::MessagePart::kPlan:
      view = plan_part(part.plan());
      break;
    case pb::MessagePart::PART_NOT_SET:
      break;
    }
    if (view)
      parts.push_back(std::move(*view));
  }
  return parts;
}

QString extract_message_text(const pb::Message& message) {
  QString text;
  for (const auto& part : message.parts())
    if (part.has_content() && part.content().has_text())
      text += QString::fromStdString(part.content().text().text());
  return text;
}

QString strip_agent_transport_noise(const QString& text) {
  static const QString kWarning = QStringLiteral("Warning: Falling back from WebSockets");
  if (!text.contains(kWarning))
    return text;
  QStringList kept;
  for (const QString& line : text.split(u'\n')) {
    qsizetype i = 0;
    while (i < line.size() && line.at(i).isSpace())
      ++i;
    if (!QStringView(line).mid(i).startsWith(kWarning))
      kept.push_back(line);
  }
  QString joined = kept.join(u'\n');
  qsizetype i = 0;
  while (i < joined.size() && joined.at(i).isSpace())
    ++i;
  return joined.mid(i);
}

ToolCallData tool_call_data(const pb::ToolCall& call) {
  ToolCallData data;
  data.id = QString::fromStdString(call.tool_call_id());
  data.title = QString::fromStdString(call.title());
  data.kind = tool_kind(call.kind());
  data.status = tool_status(call.status());
  for (const auto& location : call.locations()) {
    ToolLocationData l{QString::fromStdString(location.path()), std::nullopt};
    if (location.has_line())
      l.line = static_cast<int>(location.line());
    data.locations.push_back(std::move(l));
  }
  for (const auto& content : call.content()) {
    switch (content.content_case()) {
    case pb::ToolCallContent::kContentBlock:
      if (auto c = tool_content_block(content.content_block()))
        data.contents.push_back(*c);
      break;
    case pb::ToolCallContent::kDiff:
      data.contents.emplace_back(
          ToolDiffContent{QString::fromStdString(content.diff().path()),
                          QString::fromStdString(content.diff().old_text()),
                          QString::fromStdString(content.diff().new_text())});
      break;
    case pb::ToolCallContent::kTerminal:
      data.contents.emplace_back(
          ToolTerminalContent{QString::fromStdString(content.terminal().terminal_id())});
      break;
    case pb::ToolCallContent::CONTENT_NOT_SET:
      break;
    }
  }
  return data;
}

ToolCallData permission_tool_call_data(const pb::ToolCallUpdate& update) {
  pb::ToolCall call;
  call.set_tool_call_id(update.tool_call_id());
  if (update.has_title())
    call.set_title(update.title());
  if (update.has_kind())
    call.set_kind(update.kind());
  if (update.has_status())
    call.set_status(update.status());
  *call.mutable_content() = update.content();
  *call.mutable_locations() = update.locations();
  return tool_call_data(call);
}

} // namespace client::chat
