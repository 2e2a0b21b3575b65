#include "client/chat/tool_call_block_data.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace client::chat {
namespace {

std::optional<QString> verb(ToolKind kind) {
  switch (kind) {
  case ToolKind::Read:
    return QStringLiteral("Read");
  case ToolKind::Edit:
    return QStringLiteral("Edit");
  case ToolKind::Delete:
    return QStringLiteral("Delete");
  case ToolKind::Move:
    return QStringLiteral("Move");
  case ToolKind::Search:
    return QStringLiteral("Search");
  case ToolKind::Execute:
    return QStringLiteral("Run");
  case ToolKind::Think:
    return QStringLiteral("Think");
  case ToolKind::Fetch:
    return QStringLiteral("Fetch");
  case ToolKind::Other:
    break;
  }
  return std::nullopt;
}

} // namespace

std::optional<QString> quoted_path(const QString& text) {
  static const QRegularExpression kQuoted(QStringLiteral(R"(['"]([^'"]+)['"])"));
  const auto match = kQuoted.match(text);
  if (!match.hasMatch())
    return std::nullopt;
  QString inner = match.captured(1);
  if (!inner.contains(u'/'))
    return std::nullopt;
  return inner;
}

QString shorten_path(const QString& path, const std::optional<QString>& base) {
  if (!base || base->isEmpty())
    return path;
  if (path == *base)
    return QStringLiteral(".");
  const QString prefix = base->endsWith(u'/') ? *base : *base + u'/';
  return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

ToolCallHeader tool_call_header(const ToolCallData& call,
                                const std::optional<QString>& working_dir) {
  const auto v = verb(call.kind);
  const QString title = call.title.isEmpty() ? call.id : call.title;
  if (call.kind == ToolKind::Execute)
    return {QStringLiteral("Run"), title};

  std::optional<QString> detail;
  if (!call.locations.empty()) {
    const auto& first = call.locations.front();
    QString d = shorten_path(first.path, working_dir);
    if (first.line)
      d += u':' + QString::number(*first.line);
    if (call.locations.size() > 1)
      d += QStringLiteral(" +%1").arg(call.locations.size() - 1);
    detail = d;
  } else {
    std::optional<QString> path = quoted_path(title);
    if (!path) {
      for (const auto& content : call.contents)
        if (const auto* diff = std::get_if<ToolDiffContent>(&content)) {
          path = diff->path;
          break;
        }
    }
    if (path && !path->isEmpty())
      detail = shorten_path(*path, working_dir);
  }
  if (v && detail)
    return {*v, detail};
  return {title, detail};
}

QString status_label(ToolStatus status) {
  switch (status) {
  case ToolStatus::Pending:
    return QStringLiteral("pending");
  case ToolStatus::InProgress:
    return QStringLiteral("running");
  case ToolStatus::Failed:
    return QStringLiteral("failed");
  case ToolStatus::Completed:
  case ToolStatus::Unknown:
    break;
  }
  return {};
}

StatusTone status_tone(ToolStatus status) {
  if (status == ToolStatus::InProgress)
    return StatusTone::Activity;
  if (status == ToolStatus::Failed)
    return StatusTone::Danger;
  return StatusTone::Muted;
}

std::vector<DiffRowData> diff_rows(const std::vector<DiffLine>& lines) {
  std::vector<DiffRowData> rows;
  rows.reserve(lines.size());
  for (const DiffLine& line : lines) {
    switch (line.kind) {
    case DiffLineKind::Context:
      rows.push_back({DiffRowKind::Context, line.new_number, line.text});
      break;
    case DiffLineKind::Added:
      rows.push_back({DiffRowKind::Added, line.new_number, line.text});
      break;
    case DiffLineKind::Removed:
      rows.push_back({DiffRowKind::Removed, line.old_number, line.text});
      break;
    case DiffLineKind::Gap:
      rows.push_back({DiffRowKind::Gap, std::nullopt, line.text});
      break;
    }
  }
  return rows;
}

ToolCallBlockData build_tool_call_block(const ToolCallData& call,
                                        const std::optional<QString>& working_dir,
                                        bool force_expanded) {
  ToolCallBlockData block;
  block.header = tool_call_header(call, working_dir);
  block.status_label = status_label(call.status);
  block.status_tone = status_tone(call.status);
  bool has_terminal = false;
  for (const auto& content : call.contents) {
    if (const auto* diff = std::get_if<ToolDiffContent>(&content)) {
      const auto lines = compute_line_diff(diff->old_text, diff->new_text);
      for (const DiffLine& line : lines) {
        block.added += line.kind == DiffLineKind::Added;
        block.removed += line.kind == DiffLineKind::Removed;
      }
      block.outputs.emplace_back(DiffOutput{diff_rows(lines)});
    } else if (const auto* text = std::get_if<ToolTextContent>(&content)) {
      block.outputs.emplace_back(MonospaceOutput{text->text});
    } else if (const auto* image = std::get_if<ToolImageContent>(&content)) {
      block.outputs.emplace_back(ImageOutput{image->bytes});
    } else if (const auto* terminal = std::get_if<ToolTerminalContent>(&content)) {
      has_terminal = true;
      block.outputs.emplace_back(TerminalOutput{terminal->terminal_id});
    }
  }
  block.starts_open = force_expanded || (call.status == ToolStatus::InProgress && has_terminal);
  return block;
}

} // namespace client::chat

namespace client::chat {

QString tool_image_source(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (bytes.isEmpty() || !buffer.open(QIODevice::ReadOnly))
    return {};
  QImageReader reader(&buffer);
  // Decoded at the shown size where the format allows it, so a tall picture costs no more than
  // its 280 px.
  if (const QSize size = reader.size(); size.isValid() && size.height() > kMaxImageHeight)
    reader.setScaledSize(
        QSize(std::max(1, size.width() * kMaxImageHeight / size.height()), kMaxImageHeight));
  QImage image = reader.read();
  if (image.isNull())
    return {};
  if (image.height() > kMaxImageHeight)
    image = image.scaledToHeight(kMaxImageHeight, Qt::SmoothTransformation);
  QImage rounded(image.size(), QImage::Format_ARGB32_Premultiplied);
  rounded.fill(Qt::transparent);
  {
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath corners;
    corners.addRoundedRect(QRectF(rounded.rect()), kImageCornerRadius, kImageCornerRadius);
    painter.setClipPath(corners);
    painter.drawImage(0, 0, image);
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!rounded.save(&out, "PNG"))
    return {};
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QVariantMap tool_call_block_map(const ToolCallBlockData& block) {
  QVariantList outputs;
  for (const auto& output : block.outputs) {
    if (const auto* diff = std::get_if<DiffOutput>(&output)) {
      QVariantList rows;
      const auto shown = std::min<size_t>(diff->rows.size(), kMaxDiffRowsShown);
      for (size_t i = 0; i < shown; ++i) {
        const auto& row = diff->rows[i];
        rows.push_back(QVariantMap{{"kind", static_cast<int>(row.kind)},
                                   {"number", row.number ? QVariant(*row.number) : QVariant()},
                                   {"text", row.text}});
      }
      outputs.push_back(QVariantMap{{"type", "diff"},
                                    {"rows", rows},
                                    {"hiddenRows", static_cast<int>(diff->rows.size() - shown)}});
    } else if (const auto* text = std::get_if<MonospaceOutput>(&output)) {
      outputs.push_back(QVariantMap{{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ImageOutput>(&output)) {
      outputs.push_back(
          QVariantMap{{"type", "image"}, {"source", tool_image_source(image->bytes)}});
    } else if (const auto* terminal = std::get_if<TerminalOutput>(&output)) {
      outputs.push_back(QVariantMap{{"type", "terminal"}, {"terminalId", terminal->terminal_id}});
    }
  }
  return {{"label", block.header.label},
          {"detail", block.header.detail.value_or(QString())},
          {"added", block.added},
          {"removed", block.removed},
          {"statusLabel", block.status_label},
          {"statusTone", static_cast<int>(block.status_tone)},
          {"startsOpen", block.starts_open},
          {"outputs", outputs}};
}

} // namespace client::chat
