// Finding URLs and file paths in a line of terminal text, and turning a found path (with its
// ":line:column" suffix) into a file resolved against the terminal's working directory.
//
//   auto match = TextLinkPatterns::link().match(lineText);      // QRegularExpression, UTF-16
//   auto file = LinkPathResolver::parseFile("./src/a.txt:12:5", "/home/me/proj");
//   file->resolvedPath;                                          // "/home/me/proj/src/a.txt"
//
// "~/" and "$VAR/" paths are recognised but never expanded.
#pragma once

#include <cstdint>
#include <optional>

#include <QRegularExpression>
#include <QString>
#include <QUrl>

namespace client::termview {

struct LinkedFile {
  QString path;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> column;
  std::optional<QString> cwd;
  std::optional<QString> resolvedPath;
  bool operator==(const LinkedFile&) const = default;
};

class TextLinkPatterns {
public:
  // Compiled once, shared.
  static const QRegularExpression& link();
  static QString source();
};

class LinkPathResolver {
public:
  static bool isWindowsDrivePath(const QString& s);
  static std::optional<QUrl> parseTextUri(const QString& s);
  static bool looksLikePath(const QString& s);
  static std::optional<LinkedFile> parseFile(const QString& candidate,
                                             const std::optional<QString>& cwd);
  static std::optional<QString> resolvePath(const QString& path, const std::optional<QString>& cwd);

  static QString trimTrailingPunctuation(const QString& s);
  static QString trimTrailingPathProse(const QString& s);
  static std::optional<QUrl> parseUri(const QString& s);
  static QString normalizePath(const QString& s);
};

} // namespace client::termview
