// What a tool-call block shows: its header (verb or title, a short path), the added and removed
// line counts of its edits, its status word and its outputs, computed from a `ToolCallData`.
//
//   ToolCallBlockData block = build_tool_call_block(call, working_dir, /*force_expanded=*/false);
#pragma once

#include "client/chat/line_diff.h"
#include "client/chat/message_view_data.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace client::chat {

// Numbered as VaroDiffKind and VaroDisclosureStatusTone in QML.
enum class DiffRowKind { Added, Removed, Context, Gap };
enum class StatusTone { Muted, Activity, Danger };

struct DiffRowData {
  DiffRowKind kind = DiffRowKind::Context;
  std::optional<int> number;
  QString text;
  bool operator==(const DiffRowData&) const = default;
};

struct DiffOutput {
  std::vector<DiffRowData> rows;
};
struct MonospaceOutput {
  QString text;
};
struct ImageOutput {
  QByteArray bytes;
};
struct TerminalOutput {
  QString terminal_id;
};
using ToolCallOutput = std::variant<DiffOutput, MonospaceOutput, ImageOutput, TerminalOutput>;

struct ToolCallHeader {
  QString label;
  std::optional<QString> detail;
  bool operator==(const ToolCallHeader&) const = default;
};

struct ToolCallBlockData {
  ToolCallHeader header;
  int added = 0;
  int removed = 0;
  QString status_label;
  StatusTone status_tone = StatusTone::Muted;
  bool starts_open = false;
  std::vector<ToolCallOutput> outputs;
};

// The first quoted run ('…' or "…", the quotes need not match) when it holds a "/".
[[nodiscard]] std::optional<QString> quoted_path(const QString& text);
// `path` relative to `base` when it lies below it; "." for `base` itself.
[[nodiscard]] QString shorten_path(const QString& path, const std::optional<QString>& base);
[[nodiscard]] ToolCallHeader tool_call_header(const ToolCallData& call,
                                              const std::optional<QString>& working_dir);
[[nodiscard]] QString status_label(ToolStatus status);
[[nodiscard]] StatusTone status_tone(ToolStatus status);
[[nodiscard]] std::vector<DiffRowData> diff_rows(const std::vector<DiffLine>& lines);
[[nodiscard]] ToolCallBlockData build_tool_call_block(const ToolCallData& call,
                                                      const std::optional<QString>& working_dir,
                                                      bool force_expanded);

} // namespace client::chat

#include <QVariantMap>

namespace client::chat {
// The QML form of a block: label, detail, added, removed, statusLabel, statusTone, startsOpen
// and outputs ({type: "diff"|"text"|"image"|"terminal", ...}); diff rows beyond the first 240
// are summarised as `hiddenRows`; an image's `source` is empty when its bytes do not decode.
inline constexpr int kMaxDiffRowsShown = 240;
inline constexpr int kMaxImageHeight = 280;
inline constexpr double kImageCornerRadius = 8;
// An image output's bytes decoded in memory, scaled down to at most 280 px high, with rounded
// corners, as a PNG data URL for an Image; empty when the bytes are no picture.
[[nodiscard]] QString tool_image_source(const QByteArray& bytes);
[[nodiscard]] QVariantMap tool_call_block_map(const ToolCallBlockData& block);
} // namespace client::chat
