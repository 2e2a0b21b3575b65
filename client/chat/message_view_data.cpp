/*
 * Converts protobuf messages into the parts a chat view shows. build_message_parts handles a whole
 * message: a user's text is joined into one part with the images after it, while other messages go
 * part by part through agent_part_view. StreamedPart holds one wire part and its view together;
 * update brings both to the next value, by appending new text where the result equals a full
 * conversion and by rebuilding otherwise. Tool calls and permission requests both end in
 * tool_call_data.
 */
#include "client/chat/message_view_data.h"

#include <QStringList>

#include <string_view>

#include <google/protobuf/util/message_differencer.h>

namespace client::chat {
namespace {

namespace pb = varo::session::v1;

// Some agents print this transport fallback into their reply; it is ASCII, so it is found the
// same in the wire's UTF-8 as in the decoded text.
constexpr std::string_view kTransportWarning = "Warning: Falling back from WebSockets";

QByteArray image_bytes(const pb::ImageContent& image) {
  // Copies the bytes, so the view does not depend on the lifetime of the protobuf message.
  return QByteArray(image.data().data(), static_cast<qsizetype>(image.data().size()));
}

QString audio_text(const pb::AudioContent& audio) {
  return audio.mime_type().empty()
             ? QStringLiteral("[Audio]")
             : QStringLiteral("[Audio: %1]").arg(QString::fromStdString(audio.mime_type()));
}

QString resource_text(const pb::ResourceContent& resource) {
  // An embedded text that is present but empty falls through to the URI label.
  if (resource.has_text() && !resource.text().empty())
    return QString::fromStdString(resource.text());
  return resource.uri().empty()
             ? QStringLiteral("[Resource]")
             : QStringLiteral("[Resource: %1]").arg(QString::fromStdString(resource.uri()));
}

QString resource_link_text(const pb::ResourceLinkContent& link) {
  // The title wins over the name, and the URI is added when it differs from that label: title
  // "Docs" with URI "a/b" gives "[Link: Docs (a/b)]". The two-argument arg fills both places in
  // one pass, so a "%2" inside the label stays as written.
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
    // A block that is empty, or held nothing but the transport warning, gives no part at all.
    // StreamedPart::extend follows the same rule.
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
    // Pending also stands for a status that is neither completed nor in progress.
    PlanEntryState state = PlanEntryState::Pending;
    if (entry.status() == pb::PLAN_ENTRY_STATUS_COMPLETED)
      state = PlanEntryState::Completed;
    if (entry.status() == pb::PLAN_ENTRY_STATUS_IN_PROGRESS)
      state = PlanEntryState::InProgress;
    part.entries.push_back({QString::fromStdString(entry.content()), state});
  }
  return part;
}

// Differs from content_block_part in its text case: tool output is kept as it came, without
// removal of the transport warning, and an empty text still yields a content.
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
  // Unspecified and unlisted kinds end here, so a kind without its own case still shows as a tool
  // call.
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

// The text a part grows by while it streams: a content or a thought text block's.
const std::string* streamed_text(const pb::MessagePart& part) {
  // The pointer leads into part itself, so it must not be used after that part is reassigned. Null
  // means the part has no text that could grow, as with an image or a tool call.
  if (part.has_content() && part.content().has_text())
    return &part.content().text().text();
  if (part.has_thought() && part.thought().has_text())
    return &part.thought().text().text();
  return nullptr;
}

// Call this only when streamed_text gave a pointer for the part: the mutable accessors create what
// is not set, so a tool call would be replaced by an empty thought.
std::string* mutable_streamed_text(pb::MessagePart& part) {
  return part.has_content() ? part.mutable_content()->mutable_text()->mutable_text()
                            : part.mutable_thought()->mutable_text()->mutable_text();
}

// Whether `text` ends with a whole UTF-8 sequence, so that what follows it decodes the same on its
// own as after it.
bool ends_whole(std::string_view text) {
  // Steps back over continuation bytes to the lead byte, at most four bytes in all, and compares
  // the length it announces with the bytes found. C3 A9 announces 2 and has 2, so it is whole; E2
  // 82 announces 3 and has 2, so it is not.
  for (std::size_t back = 0; back < text.size() && back < 4; ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - 1 - back]);
    if ((c & 0xC0) == 0x80)
      continue;
    // An ASCII byte is whole when it is the last one; continuation bytes after it belong to no
    // sequence.
    if (c < 0x80)
      return back == 0;
    // Bytes that cannot begin a sequence get length 0, which never equals back + 1.
    const std::size_t length = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    return length == back + 1;
  }
  return text.empty();
}

} // namespace

std::vector<MessagePartData> build_message_parts(const pb::Message& message) {
  std::vector<MessagePartData> parts;
  if (message.role() == pb::MESSAGE_ROLE_USER) {
    // Text comes before the images whatever their order in the message, and a user's other blocks,
    // such as audio or resources, give no part here.
    QString text = extract_message_text(message);
    if (!text.isEmpty())
      parts.emplace_back(TextPart{std::move(text)});
    for (const auto& part : message.parts())
      if (part.has_content() && part.content().has_image())
        parts.emplace_back(ImagePart{image_bytes(part.content().image())});
    return parts;
  }
  // Parts without a view are skipped, so an index into the result need not match the index in
  // message.parts().
  for (const auto& part : message.parts())
    if (auto view = agent_part_view(part))
      parts.push_back(std::move(*view));
  return parts;
}

std::optional<MessagePartData> agent_part_view(const pb::MessagePart& part) {
  switch (part.part_case()) {
  case pb::MessagePart::kContent:
    return content_block_part(part.content());
  case pb::MessagePart::kThought:
    // A thought yields a part even without text, unlike a content text block. StreamedPart::extend
    // relies on this when it reads the view of a thought without checking it.
    return ThoughtPart{part.thought().has_text()
                           ? QString::fromStdString(part.thought().text().text())
                           : QString()};
  case pb::MessagePart::kToolCall:
    return ToolCallPart{tool_call_data(part.tool_call())};
  case pb::MessagePart::kPlan:
    return plan_part(part.plan());
  case pb::MessagePart::PART_NOT_SET:
    break;
  }
  return std::nullopt;
}

QString extract_message_text(const pb::Message& message) {
  QString text;
  // Text blocks are joined with nothing between them and keep the transport warning.
  for (const auto& part : message.parts())
    if (part.has_content() && part.content().has_text())
      text += QString::fromStdString(part.content().text().text());
  return text;
}

QString strip_agent_transport_noise(const QString& text) {
  const QLatin1StringView kWarning(kTransportWarning.data(), kTransportWarning.size());
  // Text without the warning returns untouched, including its leading whitespace; the trimming at
  // the end applies only once the warning was found.
  if (!text.contains(kWarning))
    return text;
  QStringList kept;
  for (const QString& line : text.split(u'\n')) {
    qsizetype i = 0;
    while (i < line.size() && line.at(i).isSpace())
      ++i;
    // A line is dropped when it starts with the warning after its indentation; a line that
    // mentions it further in stays.
    if (!QStringView(line).mid(i).startsWith(kWarning))
      kept.push_back(line);
  }
  QString joined = kept.join(u'\n');
  qsizetype i = 0;
  // Removing the first line can leave blank ones on top: the warning line followed by "\n\nHello"
  // joins to "\nHello" and ends as "Hello".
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

// Fills a temporary ToolCall so that both kinds of message share one conversion. Fields the update
// leaves unset keep their protobuf defaults, while the repeated content and locations have no
// presence to ask for and are copied as they are.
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

// ---------------------------------------------------------------------------------------------

StreamedPart::StreamedPart(const pb::MessagePart& part) : part_(part) {
  rebuild();
}

// Recomputes view_ and noisy_ from part_, so it has to run after part_ is replaced. Thoughts never
// count as noisy, because their text is shown without removing the warning.
void StreamedPart::rebuild() {
  view_ = agent_part_view(part_);
  const std::string* text = part_.has_content() ? streamed_text(part_) : nullptr;
  noisy_ = text && text->find(kTransportWarning) != std::string::npos;
}

// Returns false when next brings nothing new, and true once part_ and view_ have taken it over.
// For two text parts of the same kind only the text is compared; other pairs are compared as whole
// messages.
bool StreamedPart::update(const pb::MessagePart& next) {
  const std::string* held = streamed_text(part_);
  const std::string* now = streamed_text(next);
  if (held && now && part_.part_case() == next.part_case()) {
    if (*held == *now)
      return false;
    // Appending needs the held text as an unchanged prefix that ends on a whole character. If it
    // ended in a lone C3, the view would already hold a replacement character, and a following A9
    // would have to be decoded together with it. extend stands last because it changes view_.
    if (now->size() > held->size() && ends_whole(*held) &&
        now->compare(0, held->size(), *held) == 0 && extend(*now, held->size())) {
      // Keeps part_ level with the view; the next update measures its prefix against this text.
      mutable_streamed_text(part_)->append(*now, held->size());
      return true;
    }
  } else if (google::protobuf::util::MessageDifferencer::Equals(part_, next)) {
    return false;
  }
  // Reached for text that was shortened, rewritten or refused by extend, and for other changed
  // parts. The assignment invalidates held, which points into part_.
  part_ = next;
  rebuild();
  return true;
}

// Appends the bytes of now after from to the view, or returns false with the view untouched so
// that update rebuilds it. noisy_ needs no update on success, since content text that contains the
// warning is refused.
bool StreamedPart::extend(const std::string& now, std::size_t from) {
  const std::string_view added = std::string_view(now).substr(from);
  // Decoded on their own, bytes that begin with a byte order mark would lose it.
  if (added.starts_with("\xEF\xBB\xBF"))
    return false;
  if (part_.has_thought()) {
    std::get<ThoughtPart>(*view_).text.append(QString::fromUtf8(added));
    return true;
  }
  // Shown text that the warning's removal would change is rebuilt whole: the warning may begin
  // in the bytes before the join.
  const std::size_t overlap = kTransportWarning.size() - 1;
  // The warning has 37 bytes, so overlap is 36: with from at 100 the search starts at 64, as a
  // match starting earlier would lie wholly in the held text and have set noisy_. The comparison
  // keeps the unsigned subtraction from wrapping when from is small.
  if (noisy_ ||
      now.find(kTransportWarning, from > overlap ? from - overlap : 0) != std::string::npos)
    return false;
  // An empty view_ here means that the held text was empty, so the new text starts from nothing.
  QString text = view_ ? std::get<TextPart>(*view_).text : QString();
  text.append(QString::fromUtf8(added));
  view_.reset();
  if (!text.isEmpty())
    view_ = TextPart{std::move(text)};
  return true;
}

} // namespace client::chat
