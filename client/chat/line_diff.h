// The line diff of an edit: lines of the old and new text aligned by their longest common
// subsequence, with long runs of unchanged lines folded into gap lines. Edits too large to align
// cheaply become a block replacement.
//
//   for (const DiffLine& line : compute_line_diff(old_text, new_text)) ...
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace client::chat {

enum class DiffLineKind { Context, Added, Removed, Gap };

struct DiffLine {
  DiffLineKind kind = DiffLineKind::Context;
  QString text;
  std::optional<int> old_number; // 1-based
  std::optional<int> new_number;
  bool operator==(const DiffLine&) const = default;
};

// Above this many alignment cells the middle of an edit is shown as all removals, then all
// additions: one diff never costs more than about a quarter of a million table cells.
inline constexpr long long kMaxDiffCells = 250'000;

[[nodiscard]] std::vector<DiffLine> compute_line_diff(const QString& old_text,
                                                      const QString& new_text);

} // namespace client::chat
