/*
 * Recognises URLs and file paths in terminal text and turns a recognised string into a URI or a
 * file with an optional line, column and resolved path. One regular expression finds the
 * candidates; the trimming functions then cut sentence punctuation and prose off a candidate's
 * end. A file candidate loses its line and column suffix first and is then resolved against the
 * working directory. Resolution works on the text alone and never asks the file system, so a
 * result need not exist.
 */
#include "client/termview/link_patterns.h"

#include <QStringList>

namespace client::termview {

namespace {

// The first group is lazy so that both numbers are split off: a.cpp:12:5 gives a.cpp, 12 and 5,
// where a greedy group would keep a.cpp:12 as the path. With one number the third group stays
// uncaptured.
const QRegularExpression& lineColumnPattern() {
  static const QRegularExpression pattern(QStringLiteral("^(.*?):([0-9]+)(?::([0-9]+))?$"));
  return pattern;
}

const QRegularExpression& windowsDrivePattern() {
  static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z]:[\\/])"));
  return pattern;
}

const QRegularExpression& windowsFileUriPathPattern() {
  static const QRegularExpression pattern(QStringLiteral("^/[A-Za-z]:/"));
  return pattern;
}

bool isUncPath(const QString& s) {
  return s.startsWith(QStringLiteral("\\\\"));
}

bool isWindowsPath(const QString& s) {
  return LinkPathResolver::isWindowsDrivePath(s) || isUncPath(s) || s.contains(QChar('\\'));
}

bool isAbsolutePath(const QString& s) {
  return s.startsWith(QChar('/')) || LinkPathResolver::isWindowsDrivePath(s) || isUncPath(s);
}

bool isShellExpandedPath(const QString& s) {
  return s.startsWith(QStringLiteral("~/")) || s.startsWith(QChar('$'));
}

bool isFileLikePathSegment(const QString& w) {
  return w.contains(QChar('/')) || w.contains(QChar('\\')) || w.contains(QChar('.'));
}

std::optional<QString> fileUriPath(const QString& s) {
  const auto uri = LinkPathResolver::parseUri(s);
  if (!uri || uri->scheme() != QStringLiteral("file")) {
    return std::nullopt;
  }
  QString path = uri->path(QUrl::FullyEncoded);
  if (windowsFileUriPathPattern().match(path).hasMatch()) {
    path = path.mid(1).replace(QChar('/'), QChar('\\'));
  }
  return path;
}

std::optional<QString> cwdPath(const std::optional<QString>& cwd) {
  if (!cwd || cwd->isEmpty()) {
    return std::nullopt;
  }
  if (auto path = fileUriPath(*cwd)) {
    return path;
  }
  if (cwd->startsWith(QChar('/'))) {
    return *cwd;
  }
  return std::nullopt;
}

// One trailing separator is chopped before joining, so the base / and the path a give /a.
QString joinPath(QString base, const QString& relative) {
  const QChar separator = isWindowsPath(base) || isWindowsPath(relative) ? QChar('\\') : QChar('/');
  if (base.endsWith(separator)) {
    base.chop(1);
  }
  return base + separator + relative;
}

// Resolves dots purely by text, without following symbolic links: /a/./b//../c leaves a and c. A
// ".." with nothing left to remove is dropped, so a path cannot climb above its root.
QStringList keptSegments(const QString& s, QChar separator) {
  QStringList kept;
  for (const QString& segment : s.split(separator)) {
    if (segment.isEmpty() || segment == QStringLiteral(".")) {
      continue;
    }
    if (segment == QStringLiteral("..")) {
      if (!kept.isEmpty()) {
        kept.removeLast();
      }
      continue;
    }
    kept << segment;
  }
  return kept;
}

QString normalizePosixPath(const QString& s) {
  const QString joined = keptSegments(s, QChar('/')).join(QChar('/'));
  // Splitting loses the root as an empty first segment, so it is put back here.
  return s.startsWith(QChar('/')) ? QChar('/') + joined : joined;
}

QString normalizeWindowsPath(QString s) {
  // Runs first so that the prefix tests and the splits below deal with one separator.
  s.replace(QChar('/'), QChar('\\'));
  QString prefix;
  QString rest = s;
  if (LinkPathResolver::isWindowsDrivePath(s)) {
    prefix = s.left(2);
    rest = s.mid(2);
  } else if (isUncPath(s)) {
    const QStringList parts = s.mid(2).split(QChar('\\'));
    if (parts.size() >= 2) {
      // Server and share stay out of the segments, so ".." cannot remove them:
      // \\srv\share\a\..\..\b becomes \\srv\share\b.
      prefix = QStringLiteral("\\\\") + parts[0] + QChar('\\') + parts[1];
      rest = parts.mid(2).join(QChar('\\'));
    }
  }
  const QString joined = keptSegments(rest, QChar('\\')).join(QChar('\\'));
  return prefix.isEmpty() ? joined : prefix + QChar('\\') + joined;
}

} // namespace

QString TextLinkPatterns::source() {
  static const char* const pieces[] = {
      "(?:",
      "(?:",
      "https?://|mailto:|ftp://|file:|ssh:|git://|ssh://|tel:|magnet:|ipfs://|ipns://|gemini://|"
      "gopher://|news:",
      ")(?:",
      R"(\[[0-9a-fA-F:]+\](?::[0-9]+)?)",
      "|",
      R"([\w\-.~:/?#@!$&*+,;=%\[\]\(\)])",
      "+)+",
      "|",
      R"((?:\.\./|\.\/|(?<!\w)~/|(?:[\w][\w\-.]*/)*(?<!\w)\$[A-Za-z_]\w*/|\.[\w][\w\-.]*/|(?<![\w~/])/(?!/)))",
      "(?:",
      R"((?=[\w\-.~:/$?#@!&*+;=%]*\.))",
      R"([\w\-.~:/$?#@!&*+;=%])",
      R"(+(?:(?<!:) (?!\w+://)(?!\.{0,2}/)(?!~/)[\w\-.~:/$?#@!&*+;=%]*[/.])*(?<!:))",
      "|",
      R"((?![\w\-.~:/$?#@!&*+;=%]*\.))",
      R"([\w\-.~:/$?#@!&*+;=%])",
      R"(+(?:(?<!:) (?!\w+://)(?!\.{0,2}/)(?!~/)[\w\-.~:/$?#@!&*+;=%]+)*(?<!:))",
      ")",
      "|",
      R"((?<![\w$~])[\w][\w\-.]*/[\w\-.~:/$?#@!&*+;=%]*\.[\w\-.~:/$?#@!&*+;=%]+)",
      "|",
      R"((?:[A-Za-z]:[\\/]|\\\\[^\\/ ]+[\\/][^\\/ ]+[\\/]|\.{1,2}\\))",
      R"([\w\-.~:\\/$?#@!&*+;=%\\]+)",
      "|",
      R"((?<![\w$~])[\w][\w\-.]*\\[\w\-.~:\\/$?#@!&*+;=%\\]*\.[\w\-.~:\\/$?#@!&*+;=%\\]+)",
      "|",
      R"((?<![\w./$~-])\.{1,2}(?![\w./]))",
      ")",
  };
  QString joined;
  for (const char* piece : pieces) {
    joined += QString::fromLatin1(piece);
  }
  return joined;
}

const QRegularExpression& TextLinkPatterns::link() {
  // PCRE2 without Unicode properties: \w is ASCII letters, digits and underscore, as specified.
  static const QRegularExpression pattern = [] {
    QRegularExpression compiled(source());
    compiled.optimize();
    return compiled;
  }();
  return pattern;
}

bool LinkPathResolver::isWindowsDrivePath(const QString& s) {
  return windowsDrivePattern().match(s).hasMatch();
}

std::optional<QUrl> LinkPathResolver::parseUri(const QString& s) {
  const QUrl url(s, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

std::optional<QUrl> LinkPathResolver::parseTextUri(const QString& s) {
  const auto match = lineColumnPattern().match(s);
  const QString target = match.hasMatch() ? match.captured(1) : s;
  // A drive letter would otherwise pass for a one-letter scheme.
  if (isWindowsDrivePath(target)) {
    return std::nullopt;
  }
  return parseUri(s);
}

// A bare name such as main.cpp is refused, since a separator or one of the listed forms is
// required.
bool LinkPathResolver::looksLikePath(const QString& s) {
  if (s == QStringLiteral(".") || s == QStringLiteral("..") || isWindowsDrivePath(s) ||
      isUncPath(s)) {
    return true;
  }
  for (const char* prefix : {"/", "./", "../", ".\\", "..\\", "~/", "$"}) {
    if (s.startsWith(QString::fromLatin1(prefix))) {
      return true;
    }
  }
  return s.contains(QChar('/')) || s.contains(QChar('\\'));
}

QString LinkPathResolver::trimTrailingPunctuation(const QString& s) {
  if (s == QStringLiteral(".") || s == QStringLiteral("..")) {
    return s;
  }
  QString out = s;
  // Dots and commas go before the bracket test, so "a/b.txt)." loses both. At most one bracket is
  // cut, and a balanced one as in a_(b) stays.
  while (out.endsWith(QChar('.')) || out.endsWith(QChar(','))) {
    out.chop(1);
  }
  if (out.endsWith(QChar(')')) && out.count(QChar('(')) < out.count(QChar(')'))) {
    out.chop(1);
  }
  return out;
}

QString LinkPathResolver::trimTrailingPathProse(const QString& s) {
  if (!s.contains(QChar(' '))) {
    return s;
  }
  const QStringList words = s.split(QChar(' '));
  QStringList taken{words.front()};
  // The first word does not set this, because a path with spaces may already hold a slash there.
  // In "/opt/My App/run.sh and more", App/run.sh sets it and "and" ends the path.
  bool fileLikeTaken = false;
  for (qsizetype i = 1; i < words.size(); ++i) {
    const QString& word = words[i];
    if (word.isEmpty() || (fileLikeTaken && !isFileLikePathSegment(word))) {
      break;
    }
    fileLikeTaken = fileLikeTaken || isFileLikePathSegment(word);
    taken << word;
  }
  return taken.join(QChar(' '));
}

std::optional<LinkedFile> LinkPathResolver::parseFile(const QString& candidate,
                                                      const std::optional<QString>& cwd) {
  LinkedFile file{candidate, std::nullopt, std::nullopt, cwd, std::nullopt};
  const auto match = lineColumnPattern().match(candidate);
  // The "://" test keeps a port from being read as a line number.
  if (match.hasMatch() && !candidate.contains(QStringLiteral("://"))) {
    file.path = match.captured(1);
    bool ok = false;
    // A number too large for the type leaves the line unset, though the path has already lost its
    // suffix.
    if (const auto line = match.captured(2).toLongLong(&ok); ok) {
      file.line = line;
    }
    if (match.hasCaptured(3)) {
      if (const auto column = match.captured(3).toLongLong(&ok); ok) {
        file.column = column;
      }
    }
  }
  // File URIs and drive paths also parse as URIs but name files, so they are let through.
  if (parseUri(candidate) && !candidate.startsWith(QStringLiteral("file:")) &&
      !isWindowsDrivePath(file.path)) {
    return std::nullopt;
  }
  if (!looksLikePath(file.path)) {
    return std::nullopt;
  }
  file.resolvedPath = resolvePath(file.path, cwd);
  return file;
}

std::optional<QString> LinkPathResolver::resolvePath(const QString& path,
                                                     const std::optional<QString>& cwd) {
  // Must precede the other tests: a file URI does not start with a slash and would be joined to
  // the working directory.
  if (auto uriPath = fileUriPath(path)) {
    return normalizePath(*uriPath);
  }
  if (isAbsolutePath(path)) {
    return normalizePath(path);
  }
  // Expanding these needs the shell's own values. Without this exit ~/x would be joined to the
  // working directory as if ~ were a folder.
  if (isShellExpandedPath(path)) {
    return std::nullopt;
  }
  if (auto directory = cwdPath(cwd)) {
    return normalizePath(joinPath(*directory, path));
  }
  return std::nullopt;
}

QString LinkPathResolver::normalizePath(const QString& s) {
  return isWindowsPath(s) ? normalizeWindowsPath(s) : normalizePosixPath(s);
}

} // namespace client::termview
