#include "client/chat/line_diff.h"

#include <QList>
#include <QStringView>

#include <algorithm>
#include <span>

namespace client::chat {
namespace {

// Carriage returns stay: lines compare by their exact text.
std::vector<QStringView> split_lines(const QString& text) {
  std::vector<QStringView> lines;
  if (text.isEmpty())
    return lines;
  for (QStringView line : QStringView(text).split(u'\n'))
    lines.push_back(line);
  if (lines.back().isEmpty())
    lines.pop_back();
  return lines;
}

DiffLine added(QStringView text, int number) {
  return {DiffLineKind::Added, text.toString(), std::nullopt, number};
}
DiffLine removed(QStringView text, int number) {
  return {DiffLineKind::Removed, text.toString(), number, std::nullopt};
}
DiffLine context(QStringView text, int old_number, int new_number) {
  return {DiffLineKind::Context, text.toString(), old_number, new_number};
}

void diff_core(std::span<const QStringView> a, std::span<const QStringView> b, int start,
               std::vector<DiffLine>& out) {
  const auto n = a.size(), m = b.size();
  const auto emit_rest = [&](size_t i, size_t j) {
    for (; i < n; ++i)
      out.push_back(removed(a[i], start + static_cast<int>(i)));
    for (; j < m; ++j)
      out.push_back(added(b[j], start + static_cast<int>(j)));
  };
  if (n == 0 || m == 0 || static_cast<long long>(n) * static_cast<long long>(m) > kMaxDiffCells) {
    emit_rest(0, 0);
    return;
  }
  const size_t w = m + 1;
  std::vector<int> table((n + 1) * w, 0);
  const auto at = [&](size_t i, size_t j) -> int& { return table[i * w + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back(context(a[i], start + static_cast<int>(i), start + static_cast<int>(j)));
      ++i, ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.push_back(added(b[j], start + static_cast<int>(j)));
      ++j;
    } else {
      out.push_back(removed(a[i], start + static_cast<int>(i)));
      ++i;
    }
  }
  emit_rest(i, j);
}

// At most two unchanged lines stay beside a change; a gap never stands for a single line.
std::vector<DiffLine> collapse_context(std::vector<DiffLine> lines) {
  const bool all_context =
      std::ranges::all_of(lines, [](const DiffLine& l) { return l.kind == DiffLineKind::Context; });
  if (all_context)
    return lines;
  std::vector<DiffLine> out;
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].kind != DiffLineKind::Context) {
      out.push_back(std::move(lines[i++]));
      continue;
    }
    size_t end = i;
    while (end < lines.size() && lines[end].kind == DiffLineKind::Context)
      ++end;
    const size_t run = end - i;
    const size_t before = i == 0 ? 0 : 2;
    const size_t after = end == lines.size() ? 0 : 2;
    if (before + after + 1 < run) {
      for (size_t k = i; k < i + before; ++k)
        out.push_back(std::move(lines[k]));
      out.push_back({DiffLineKind::Gap, {}, std::nullopt, std::nullopt});
      for (size_t k = end - after; k < end; ++k)
        out.push_back(std::move(lines[k]));
    } else {
      for (size_t k = i; k < end; ++k)
        out.push_back(std::move(lines[k]));
    }
    i = end;
  }
  return out;
}

} // namespace

std::vector<DiffLine> compute_line_diff(const QString& old_text, const QString& new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p])
    ++p;
  size_t oe = a.size(), ne = b.size();
  while (oe > p && ne > p && a[oe - 1] == b[ne - 1])
    --oe, --ne;

  std::vector<DiffLine> lines;
  for (size_t j = 0; j < p; ++j)
    lines.push_back(context(a[j], static_cast<int>(j) + 1, static_cast<int>(j) + 1));
  diff_core(std::span(a).subspan(p, oe - p), std::span(b).subspan(p, ne - p),
            static_cast<int>(p) + 1, lines);
  const auto shift = static_cast<long long>(ne) - static_cast<long long>(oe);
  for (size_t k = oe; k < a.size(); ++k)
    lines.push_back(context(a[k], static_cast<int>(k) + 1, static_cast<int>(k + shift) + 1));
  return collapse_context(std::move(lines));
}

} // namespace client::chat
