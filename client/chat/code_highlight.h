// Syntax highlighting of code blocks with the packaged highlight.js grammars, run in one
// JavaScript engine per process on a thread of its own, so the GUI thread never waits for it.
// The library's names and aliases decide which language a fence names; an unknown language, or
// none, gives the code as plain lines.
//
//   CodeHighlighter::instance().request_lines(code, "Rust", dark, receiver,
//                                             [](const std::vector<CodeLine>& lines) { ... });
//   TextEdit { id: piece; textFormat: TextEdit.PlainText
//              VaroCodeHighlight { document: piece.textDocument; code: ...; language: ... } }
#pragma once

#include <atomic>

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickTextDocument>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace client::chat {

struct CodeTokenStyle {
  std::optional<QColor> color;
  std::optional<QColor> background;
  bool italic = false;
  bool bold = false;
  bool operator==(const CodeTokenStyle&) const = default;
};

// A run of one line's text in one style (the default style: the code block's own).
struct CodeRun {
  QString text;
  CodeTokenStyle style;
  bool operator==(const CodeRun&) const = default;
};
using CodeLine = std::vector<CodeRun>;

// The code's lines, each one plain run (an empty line none).
[[nodiscard]] std::vector<CodeLine> plain_code_lines(const QString& code);
// The library's class-annotated output as lines of styled runs, its entities decoded; a span
// that goes on over a line break styles the next line too.
[[nodiscard]] std::vector<CodeLine> styled_code_lines(const QString& hljs_html, bool dark);

// Scope name -> style, for dark or light code blocks; no "root" entry: code text and background
// come from the code block's own style.
[[nodiscard]] const QHash<QString, CodeTokenStyle>& code_token_styles(bool dark);

class CodeHighlighter : public QObject {
  Q_OBJECT
public:
  // The process-wide highlighter; its engine loads on first use, on its own thread.
  static CodeHighlighter& instance();
  ~CodeHighlighter() override;

  // Lines highlighted per call into the library (0: the whole code in one call).
  static constexpr int kChunkLines = 40;

  using LinesDone = std::function<void(const std::vector<CodeLine>& lines)>;
  // Highlights on the highlighter's thread into lines of runs (plain lines where the language is
  // unknown) and calls `done` on the thread that first used the highlighter (the GUI thread,
  // where `receiver` lives), unless `receiver` is gone by then.
  void request_lines(const QString& code, const QString& language, bool dark, QObject* receiver,
                     LinesDone done, int chunk_lines = kChunkLines);

private:
  CodeHighlighter();
  // Drops what is queued and waits out the request under way.
  void stop();
  class Worker;
  // Runs `work` on the highlighter's thread and hands its result to `done` here, unless
  // `receiver` is gone by then.
  template <typename Result, typename Work, typename Finish>
  void post(QObject* receiver, Work work, Finish done);
  QThread thread_;
  Worker* worker_ = nullptr; // lives on thread_
  // Set as the application ends: what is still queued is not worked on, nor handed back.
  std::atomic<bool> stopping_{false};
};

// QML face: keeps a TextEdit's document showing the code, line by line with each line one block:
// a new code, or its colours when they come, rewrites only the lines that differ, so a piece of a
// block that grows by a line lays out that line alone. A changed line shows plain until its
// colours are there; an unchanged one keeps its colours.
class CodeHighlight : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(VaroCodeHighlight)
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE set_document NOTIFY inputs_changed)
  Q_PROPERTY(QString code READ code WRITE set_code NOTIFY inputs_changed)
  // Lines just before the code (where the code is a stretch of a longer block), highlighted with
  // it for what they leave open (a comment, a string) but never shown.
  Q_PROPERTY(QString linesBefore READ lines_before WRITE set_lines_before NOTIFY inputs_changed)
  Q_PROPERTY(QString language READ language WRITE set_language NOTIFY inputs_changed)
  Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY inputs_changed)
  // Each line's height as a multiple of the font's.
  Q_PROPERTY(double lineHeight READ line_height WRITE set_line_height NOTIFY inputs_changed)
  // True while the colours are on their way (changed lines are plain until then).
  Q_PROPERTY(bool pending READ pending NOTIFY pending_changed)
public:
  explicit CodeHighlight(QObject* parent = nullptr);
  QQuickTextDocument* document() const { return document_; }
  void set_document(QQuickTextDocument* document);
  // The document written to (the QML document's own, or one a test gives).
  void set_text_document(QTextDocument* document);
  QString code() const { return code_; }
  QString lines_before() const { return lines_before_; }
  QString language() const { return language_; }
  bool dark() const { return dark_; }
  double line_height() const { return line_height_; }
  bool pending() const { return pending_; }
  void set_code(const QString& code);
  void set_lines_before(const QString& lines);
  void set_language(const QString& language);
  void set_dark(bool dark);
  void set_line_height(double height);
  // Lines written into the document so far, for tests of what a change rewrites.
  int lines_written() const { return lines_written_; }
  // Made in QML, the inputs set as the object is made are taken together once it is complete:
  // one plain writing and one request, not one per input.
  void classBegin() override { completing_ = true; }
  void componentComplete() override;

signals:
  void inputs_changed();
  void pending_changed();

private:
  void refresh();
  void restyle();
  // Brings the document to `lines`, writing only those that differ from what it shows.
  void show(const std::vector<CodeLine>& lines);
  void write_line(QTextCursor& cursor, const CodeLine& line);
  void recolour_line(const QTextBlock& block, const CodeLine& line);

  QPointer<QQuickTextDocument> document_;
  QPointer<QTextDocument> text_document_;
  QString code_, lines_before_, language_;
  bool dark_ = false;
  double line_height_ = 1;
  std::vector<CodeLine> shown_;
  bool pending_ = false;
  quint64 generation_ = 0;
  int lines_written_ = 0;
  bool completing_ = false;
};

} // namespace client::chat
