// Syntax highlighting of code blocks with the packaged highlight.js grammars, run in one
// JavaScript engine per process on a thread of its own, so the GUI thread never waits for it.
// The library's names and aliases decide which language a fence names; an unknown language, or
// none, gives the code as plain escaped text.
//
//   CodeHighlighter::instance().request(code, "Rust", dark, receiver,
//                                       [](const QString& html) { show(html); });
//   VaroCodeHighlight { code: ...; language: ...; dark: ... }  // QML: `html` follows
#pragma once

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace client::chat {

struct CodeTokenStyle {
  std::optional<QColor> color;
  std::optional<QColor> background;
  bool italic = false;
  bool bold = false;
};

// Scope name -> style, for dark or light code blocks; no "root" entry: code text and background
// come from the code block's own style.
[[nodiscard]] const QHash<QString, CodeTokenStyle>& code_token_styles(bool dark);

// The code as escaped rich text with every newline kept (to sit inside a <pre>).
[[nodiscard]] QString plain_code_html(const QString& code);

// Turns the library's class-annotated output into rich text with inline styles. Only the
// library's own <span class="hljs-…"> and </span> tags are read; its text is already escaped.
[[nodiscard]] QString styled_code_html(const QString& hljs_html, bool dark);

class CodeHighlighter : public QObject {
  Q_OBJECT
public:
  using Done = std::function<void(const QString& html)>;

  // The process-wide highlighter; its engine loads on first use, on its own thread.
  static CodeHighlighter& instance();
  ~CodeHighlighter() override;

  // Highlights on the highlighter's thread and calls `done` on the thread that first used the
  // highlighter (the GUI thread, where `receiver` lives), unless `receiver` is gone by then.
  void request(const QString& code, const QString& language, bool dark, QObject* receiver,
               Done done);
  // Lines highlighted per call into the library (0: the whole code in one call).
  static constexpr int kChunkLines = 40;

  // Blocks until the result is there (tests, benchmarks).
  [[nodiscard]] QString highlight_blocking(const QString& code, const QString& language, bool dark,
                                           int chunk_lines = kChunkLines);

private:
  CodeHighlighter();
  class Worker;
  QThread thread_;
  Worker* worker_ = nullptr; // lives on thread_
};

// QML face: set code, language and dark; `html` is plain at once and highlighted when ready.
class CodeHighlight : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroCodeHighlight)
  Q_PROPERTY(QString code READ code WRITE set_code NOTIFY inputs_changed)
  Q_PROPERTY(QString language READ language WRITE set_language NOTIFY inputs_changed)
  Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY inputs_changed)
  Q_PROPERTY(QString html READ html NOTIFY html_changed)
  // True while the highlighted form is on its way (`html` is plain until then).
  Q_PROPERTY(bool pending READ pending NOTIFY html_changed)
public:
  explicit CodeHighlight(QObject* parent = nullptr);
  QString code() const { return code_; }
  QString language() const { return language_; }
  bool dark() const { return dark_; }
  QString html() const { return html_; }
  bool pending() const { return pending_; }
  void set_code(const QString& code);
  void set_language(const QString& language);
  void set_dark(bool dark);

signals:
  void inputs_changed();
  void html_changed();

private:
  void refresh();
  QString code_, language_;
  bool dark_ = false;
  QString html_;
  bool pending_ = false;
  quint64 generation_ = 0;
};

} // namespace client::chat
