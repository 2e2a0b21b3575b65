#include "client/chat/code_highlight.h"

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QMetaObject>
#include <QSemaphore>
#include <QTextBlock>

#include <mutex>

namespace client::chat {
namespace {

CodeTokenStyle colour(QRgb rgb, bool italic = false) {
  return {QColor::fromRgb(rgb), {}, italic};
}

QHash<QString, CodeTokenStyle> make_styles(
    std::initializer_list<std::pair<std::initializer_list<const char*>, CodeTokenStyle>> rows) {
  QHash<QString, CodeTokenStyle> map;
  for (const auto& [names, style] : rows)
    for (const char* name : names)
      map.insert(QString::fromLatin1(name), style);
  return map;
}

} // namespace

const QHash<QString, CodeTokenStyle>& code_token_styles(bool dark) {
  // Never destroyed: the highlighter's thread reads them while the process exits and its statics
  // go, these first (they were made after the highlighter).
  static const auto& light = *new QHash<QString, CodeTokenStyle>(make_styles({
      {{"comment", "quote", "variable"}, colour(0xFF008000)},
      {{"keyword", "selector-tag", "built_in", "name", "tag"}, colour(0xFF0000FF)},
      {{"string", "title", "section", "attribute", "literal", "template-tag", "template-variable",
        "type", "addition"},
       colour(0xFFA31515)},
      {{"deletion", "selector-attr", "selector-pseudo", "meta"}, colour(0xFF2B91AF)},
      {{"doctag"}, colour(0xFF808080)},
      {{"attr"}, colour(0xFFFF0000)},
      {{"symbol", "bullet", "link"}, colour(0xFF00B0E8)},
      {{"emphasis"}, CodeTokenStyle{{}, {}, true, false}},
      {{"strong"}, CodeTokenStyle{{}, {}, false, true}},
  }));
  static const auto& dark_map = *new QHash<QString, CodeTokenStyle>(make_styles({
      {{"keyword", "literal", "symbol", "name", "link"}, colour(0xFF569CD6)},
      {{"built_in", "type"}, colour(0xFF4EC9B0)},
      {{"number", "class"}, colour(0xFFB8D7A3)},
      {{"string", "meta-string"}, colour(0xFFD69D85)},
      {{"regexp", "template-tag"}, colour(0xFF9A5334)},
      {{"subst", "function", "title", "params", "formula"}, colour(0xFFDCDCDC)},
      {{"comment", "quote"}, colour(0xFF57A64A, true)},
      {{"doctag"}, colour(0xFF608B4E)},
      {{"meta", "meta-keyword", "tag"}, colour(0xFF9B9B9B)},
      {{"variable", "template-variable"}, colour(0xFFBD63C5)},
      {{"attr", "attribute"}, colour(0xFF9CDCFE)},
      {{"section"}, colour(0xFFFFD700)},
      {{"emphasis"}, CodeTokenStyle{{}, {}, true, false}},
      {{"strong"}, CodeTokenStyle{{}, {}, false, true}},
      {{"bullet", "selector-tag", "selector-id", "selector-class", "selector-attr",
        "selector-pseudo"},
       colour(0xFFD7BA7D)},
      {{"addition"}, CodeTokenStyle{{}, QColor::fromRgb(0xFF144212)}},
      {{"deletion"}, CodeTokenStyle{{}, QColor::fromRgb(0xFF660000)}},
  }));
  return dark ? dark_map : light;
}

namespace {

// Walks the library's output: `text` gets escaped text, `open` the scope of each span (empty when
// it names none) and `close` each span's end. Only the library's own <span class="hljs-…"> and
// </span> tags are read; any other "<" is text.
template <typename Text, typename Open, typename Close>
void walk_hljs(const QString& hljs_html, Text text, Open open, Close close) {
  static const QString kOpen = QStringLiteral("<span class=\"");
  static const QString kClose = QStringLiteral("</span>");
  qsizetype i = 0;
  while (i < hljs_html.size()) {
    const qsizetype tag = hljs_html.indexOf(u'<', i);
    if (tag < 0) {
      text(QStringView(hljs_html).mid(i));
      break;
    }
    if (tag > i)
      text(QStringView(hljs_html).mid(i, tag - i));
    if (QStringView(hljs_html).mid(tag).startsWith(kClose)) {
      close();
      i = tag + kClose.size();
      continue;
    }
    const qsizetype end = hljs_html.indexOf(QStringLiteral("\">"), tag);
    if (!QStringView(hljs_html).mid(tag).startsWith(kOpen) || end < 0) {
      text(u"&lt;"); // not the library's markup: never interpret it
      i = tag + 1;
      continue;
    }
    // "hljs-title function_" or "hljs-meta-keyword": the first class names the scope; the
    // dotted names of later library versions are read by their first part as well.
    QString scope = hljs_html.mid(tag + kOpen.size(), end - tag - kOpen.size()).section(u' ', 0, 0);
    if (scope.startsWith(QStringLiteral("hljs-")))
      scope = scope.mid(5);
    scope = scope.section(u'.', 0, 0);
    if (scope == QStringLiteral("builtin-name"))
      scope = QStringLiteral("built_in");
    open(scope);
    i = end + 2;
  }
}

QString unescaped(QStringView html) {
  if (!html.contains(u'&'))
    return html.toString();
  return html.toString()
      .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
      .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
      .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
      .replace(QStringLiteral("&#x27;"), QStringLiteral("'"))
      .replace(QStringLiteral("&#39;"), QStringLiteral("'"))
      .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

QTextCharFormat format_of(const CodeRun& run) {
  QTextCharFormat format;
  if (run.style.color)
    format.setForeground(*run.style.color);
  if (run.style.background)
    format.setBackground(*run.style.background);
  if (run.style.italic)
    format.setFontItalic(true);
  if (run.style.bold)
    format.setFontWeight(QFont::Bold);
  return format;
}

QString text_of(const CodeLine& line) {
  QString text;
  for (const auto& run : line)
    text += run.text;
  return text;
}

} // namespace

std::vector<CodeLine> plain_code_lines(const QString& code) {
  std::vector<CodeLine> lines;
  for (QStringView line : QStringView(code).split(u'\n')) {
    lines.emplace_back();
    if (!line.isEmpty())
      lines.back().push_back({line.toString(), {}});
  }
  return lines;
}

std::vector<CodeLine> styled_code_lines(const QString& hljs_html, bool dark) {
  const auto& styles = code_token_styles(dark);
  // The style of each open span, an inner span's entries over its outer one's.
  std::vector<CodeTokenStyle> open{{}};
  std::vector<CodeLine> lines(1);
  const auto add = [&](QStringView escaped) {
    const QString text = unescaped(escaped);
    CodeLine& line = lines.back();
    if (!line.empty() && line.back().style == open.back())
      line.back().text += text;
    else
      line.push_back({text, open.back()});
  };
  walk_hljs(
      hljs_html,
      [&](QStringView text) {
        for (qsizetype start = 0;;) {
          const qsizetype nl = text.indexOf(u'\n', start);
          const QStringView piece = text.mid(start, nl < 0 ? -1 : nl - start);
          if (!piece.isEmpty())
            add(piece);
          if (nl < 0)
            break;
          lines.emplace_back();
          start = nl + 1;
        }
      },
      [&](const QString& scope) {
        CodeTokenStyle style = open.back();
        if (const auto it = styles.constFind(scope); it != styles.cend()) {
          style.color = it->color ? it->color : style.color;
          style.background = it->background ? it->background : style.background;
          style.italic = style.italic || it->italic;
          style.bold = style.bold || it->bold;
        }
        open.push_back(style);
      },
      [&] {
        if (open.size() > 1)
          open.pop_back();
      });
  return lines;
}

namespace {

QtMessageHandler g_before_highlight_filter = nullptr;

// The engine's compiler reads the packaged library as it would our own scripts and warns, under
// `qt.qml.compiler`, of every variable of its code used above its declaration (dozens of lines
// at the first highlight): nothing a person running the app could act on. Those lines alone are
// dropped; every other message goes on to the handler that was there before.
void drop_library_compiler_notes(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message) {
  if (context.category != nullptr && qstrcmp(context.category, "qt.qml.compiler") == 0 &&
      message.contains(QLatin1String(VARO_HIGHLIGHT_JS)))
    return;
  if (g_before_highlight_filter != nullptr)
    g_before_highlight_filter(type, context, message);
}

// Once a process, before the library is first compiled, and kept: a handler installed after it
// (a test's) gets the messages first.
void install_library_compiler_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_before_highlight_filter = qInstallMessageHandler(drop_library_compiler_notes);
  });
}

} // namespace

class CodeHighlighter::Worker : public QObject {
public:
  std::vector<CodeLine> lines(const QString& code, const QString& language, bool dark,
                              int chunk_lines) {
    const QString html = library_html(code, language, chunk_lines);
    return html.isEmpty() ? plain_code_lines(code) : styled_code_lines(html, dark);
  }

private:
  // Loaded once, on the worker thread, on first use; a missing library leaves every block plain.
  // The library's output for the code, or empty where it has none (no language, an unknown one,
  // a failure).
  QString library_html(const QString& code, const QString& language, int chunk_lines) {
    const QString lang = language.trimmed().toLower();
    if (lang.isEmpty() || !load())
      return {};
    QJSValue result = highlight_.call({QJSValue(lang), QJSValue(code), QJSValue(chunk_lines)});
    if (result.isError() || !result.isString())
      return {};
    return result.toString();
  }

  bool load() {
    if (loaded_)
      return highlight_.isCallable();
    loaded_ = true;
    QFile file(QStringLiteral(VARO_HIGHLIGHT_JS));
    if (!file.open(QIODevice::ReadOnly))
      return false;
    install_library_compiler_filter();
    engine_ = std::make_unique<QJSEngine>();
    engine_->installExtensions(QJSEngine::GarbageCollectionExtension);
    // The bundle exports into `exports` when it finds one and may report through `console`.
    engine_->evaluate(QStringLiteral(
        "var exports = {};"
        "var console = {log: function () {}, warn: function () {}, error: function () {},"
        "               info: function () {}};"));
    // Named, so that what the engine's compiler says of the library names where it is.
    const QJSValue loaded = engine_->evaluate(QString::fromUtf8(file.readAll()), file.fileName());
    if (loaded.isError())
      return false;
    // The library copies the rest of the text at every end of a mode, so one long call costs
    // the square of its length (in copies and in the collections they cause). Pieces of a few
    // lines, each continuing the modes the previous one left open, keep the cost linear. A
    // collection after each piece lets the next reuse the memory the last one left behind;
    // without it the engine keeps taking fresh pages, whose first touch costs more here than
    // marking the library's objects does.
    highlight_ = engine_->evaluate(
        QStringLiteral("(function (lang, code, chunkLines) {"
                       "  var hl = exports.getLanguage ? exports : hljs;"
                       "  if (!hl.getLanguage(lang)) return '';"
                       "  if (!(chunkLines > 0)) return hl.highlight(lang, code, true).value;"
                       "  var lines = code.split('\\n'), out = '', top;"
                       "  for (var i = 0; i < lines.length; i += chunkLines) {"
                       "    var piece = lines.slice(i, i + chunkLines).join('\\n');"
                       "    if (i + chunkLines < lines.length) piece += '\\n';"
                       "    var r = hl.highlight(lang, piece, true, top);"
                       "    out += r.value;"
                       "    top = r.top;"
                       "    gc();"
                       "  }"
                       "  return out;"
                       "})"));
    return highlight_.isCallable();
  }

  bool loaded_ = false;
  std::unique_ptr<QJSEngine> engine_;
  QJSValue highlight_;
};

CodeHighlighter& CodeHighlighter::instance() {
  static CodeHighlighter highlighter;
  return highlighter;
}

CodeHighlighter::CodeHighlighter() : worker_(new Worker) {
  thread_.setObjectName(QStringLiteral("code highlighter"));
  worker_->moveToThread(&thread_);
  thread_.start(QThread::LowPriority);
  // The application goes before the process's statics. Its events stop reaching the worker then,
  // but a request under way as it goes could make the library's engine after it is gone, which
  // aborts the process. This routine runs while the application is being destroyed, before it
  // is gone.
  qAddPostRoutine([] { instance().stop(); });
}

void CodeHighlighter::stop() {
  stopping_ = true;
  // The worker takes one request at a time: this runs once the one under way has ended.
  QMetaObject::invokeMethod(
      worker_, [] {}, Qt::BlockingQueuedConnection);
}

CodeHighlighter::~CodeHighlighter() {
  stopping_ = true;
  // The engine goes on the thread that made it, before that thread ends.
  QMetaObject::invokeMethod(
      worker_, [worker = worker_] { delete worker; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

template <typename Result, typename Work, typename Finish>
void CodeHighlighter::post(QObject* receiver, Work work, Finish done) {
  QPointer<QObject> target(receiver);
  QMetaObject::invokeMethod(
      worker_, [this, worker = worker_, target, work = std::move(work), done = std::move(done)] {
        if (stopping_)
          return;
        Result result = work(*worker);
        // The receiver is looked at only on the thread it dies on: from here it could be destroyed
        // between the look and the posting of the result.
        QMetaObject::invokeMethod(this, [target, done, result = std::move(result)] {
          if (target)
            done(result);
        });
      });
}

void CodeHighlighter::request_lines(const QString& code, const QString& language, bool dark,
                                    QObject* receiver, LinesDone done, int chunk_lines) {
  post<std::vector<CodeLine>>(
      receiver,
      [code, language, dark, chunk_lines](Worker& worker) {
        return worker.lines(code, language, dark, chunk_lines);
      },
      std::move(done));
}

CodeHighlight::CodeHighlight(QObject* parent) : QObject(parent) {}

void CodeHighlight::set_document(QQuickTextDocument* document) {
  if (document == document_)
    return;
  document_ = document;
  set_text_document(document ? document->textDocument() : nullptr);
}

void CodeHighlight::set_text_document(QTextDocument* document) {
  text_document_ = document;
  shown_.clear();
  if (text_document_) {
    // A piece is rewritten a line at a time for as long as it grows: no undo history.
    text_document_->setUndoRedoEnabled(false);
    text_document_->clear();
  }
  refresh();
}

void CodeHighlight::set_code(const QString& code) {
  if (code == code_)
    return;
  code_ = code;
  refresh();
}
void CodeHighlight::set_lines_before(const QString& lines) {
  if (lines == lines_before_)
    return;
  lines_before_ = lines;
  // Only the colours depend on them, and there are none without a language.
  if (!language_.trimmed().isEmpty())
    refresh();
}
void CodeHighlight::set_language(const QString& language) {
  if (language == language_)
    return;
  language_ = language;
  refresh();
}
void CodeHighlight::set_dark(bool dark) {
  if (dark == dark_)
    return;
  dark_ = dark;
  refresh();
}
void CodeHighlight::set_line_height(double height) {
  if (height == line_height_)
    return;
  line_height_ = height;
  restyle();
  emit inputs_changed();
}

void CodeHighlight::componentComplete() {
  completing_ = false;
  refresh();
}

void CodeHighlight::refresh() {
  emit inputs_changed();
  if (completing_)
    return;
  const quint64 generation = ++generation_;
  // Plain at once, so a block never shows stale code while its colours are on their way; a line
  // whose text did not change keeps the colours it has.
  std::vector<CodeLine> lines = plain_code_lines(code_);
  for (std::size_t i = 0; i < std::min(lines.size(), shown_.size()); ++i)
    if (shown_[i] != lines[i] && text_of(shown_[i]) == text_of(lines[i]))
      lines[i] = shown_[i];
  show(lines);
  const bool pending = !language_.trimmed().isEmpty();
  if (std::exchange(pending_, pending) != pending)
    emit pending_changed();
  if (!pending_)
    return;
  const bool lead = !lines_before_.isEmpty();
  const auto skip = lead ? static_cast<std::ptrdiff_t>(lines_before_.count(u'\n') + 1) : 0;
  CodeHighlighter::instance().request_lines(
      lead ? lines_before_ + u'\n' + code_ : code_, language_, dark_, this,
      [this, generation, skip](const std::vector<CodeLine>& lines) {
        if (generation != generation_)
          return;
        show(skip > 0 ? std::vector<CodeLine>(
                            lines.begin() + std::min<std::ptrdiff_t>(skip, std::ssize(lines) - 1),
                            lines.end())
                      : lines);
        pending_ = false;
        emit pending_changed();
      });
}

void CodeHighlight::restyle() {
  if (!text_document_)
    return;
  QTextCursor cursor(text_document_);
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  format.setLineHeight(line_height_ * 100, QTextBlockFormat::ProportionalHeight);
  cursor.mergeBlockFormat(format);
}

void CodeHighlight::write_line(QTextCursor& cursor, const CodeLine& line) {
  for (const auto& run : line)
    cursor.insertText(run.text, format_of(run));
  ++lines_written_;
}

// The text stays where it is, so a selection in it (a word picked while its colours were on
// their way) stays too.
void CodeHighlight::recolour_line(const QTextBlock& block, const CodeLine& line) {
  QTextCursor cursor(block);
  int position = block.position();
  for (const auto& run : line) {
    cursor.setPosition(position);
    position += static_cast<int>(run.text.size());
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    cursor.setCharFormat(format_of(run));
  }
  ++lines_written_;
}

// `lines` holds one line at least (the empty code is one empty line).
void CodeHighlight::show(const std::vector<CodeLine>& lines) {
  if (!text_document_) {
    shown_ = lines;
    return;
  }
  QTextDocument& doc = *text_document_;
  QTextBlockFormat block_format;
  block_format.setLineHeight(line_height_ * 100, QTextBlockFormat::ProportionalHeight);
  // One edit for the document's views: a line taken out and written again in steps would make
  // the item measure (and lay out whole) each step's width.
  QTextCursor edit(&doc);
  edit.beginEditBlock();
  const std::size_t kept = std::min(lines.size(), shown_.size());
  for (std::size_t i = 0; i < kept; ++i) {
    if (lines[i] == shown_[i])
      continue;
    if (text_of(lines[i]) == text_of(shown_[i])) {
      recolour_line(doc.findBlockByNumber(static_cast<int>(i)), lines[i]);
      continue;
    }
    QTextCursor cursor(doc.findBlockByNumber(static_cast<int>(i)));
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    write_line(cursor, lines[i]);
  }
  if (lines.size() < shown_.size()) {
    // The lines after the last kept one go, with the break before the first of them.
    QTextCursor cursor(&doc);
    cursor.movePosition(QTextCursor::End);
    const QTextBlock last = doc.findBlockByNumber(static_cast<int>(lines.size()) - 1);
    cursor.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  for (std::size_t i = shown_.size(); i < lines.size(); ++i) {
    QTextCursor cursor(&doc);
    cursor.movePosition(QTextCursor::End);
    if (i == 0)
      cursor.setBlockFormat(block_format);
    else
      cursor.insertBlock(block_format, QTextCharFormat());
    write_line(cursor, lines[i]);
  }
  edit.endEditBlock();
  shown_ = lines;
}

} // namespace client::chat
#include "moc_code_highlight.cpp"
