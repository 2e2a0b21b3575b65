#include "client/chat/code_highlight.h"

#include <QFile>
#include <QJSEngine>
#include <QMetaObject>
#include <QSemaphore>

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
  static const auto light = make_styles({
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
  });
  static const auto dark_map = make_styles({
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
  });
  return dark ? dark_map : light;
}

QString plain_code_html(const QString& code) {
  return code.toHtmlEscaped();
}

QString styled_code_html(const QString& hljs_html, bool dark) {
  const auto& styles = code_token_styles(dark);
  static const QString kOpen = QStringLiteral("<span class=\"");
  static const QString kClose = QStringLiteral("</span>");
  QString out;
  out.reserve(hljs_html.size() + hljs_html.size() / 2);
  qsizetype i = 0;
  while (i < hljs_html.size()) {
    const qsizetype tag = hljs_html.indexOf(u'<', i);
    if (tag < 0) {
      out += QStringView(hljs_html).mid(i);
      break;
    }
    out += QStringView(hljs_html).mid(i, tag - i);
    if (QStringView(hljs_html).mid(tag).startsWith(kClose)) {
      out += kClose;
      i = tag + kClose.size();
      continue;
    }
    const qsizetype end = hljs_html.indexOf(QStringLiteral("\">"), tag);
    if (!QStringView(hljs_html).mid(tag).startsWith(kOpen) || end < 0) {
      out += QStringLiteral("&lt;"); // not the library's markup: never interpret it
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
    QString css;
    if (const auto it = styles.constFind(scope); it != styles.cend()) {
      if (it->color)
        css += QStringLiteral("color:%1;").arg(it->color->name());
      if (it->background)
        css += QStringLiteral("background-color:%1;").arg(it->background->name());
      if (it->italic)
        css += QStringLiteral("font-style:italic;");
      if (it->bold)
        css += QStringLiteral("font-weight:700;");
    }
    out +=
        css.isEmpty() ? QStringLiteral("<span>") : QStringLiteral("<span style=\"%1\">").arg(css);
    i = end + 2;
  }
  return out;
}

class CodeHighlighter::Worker : public QObject {
public:
  QString highlight(const QString& code, const QString& language, bool dark, int chunk_lines) {
    const QString fallback = plain_code_html(code);
    const QString lang = language.trimmed().toLower();
    if (lang.isEmpty() || !load())
      return fallback;
    QJSValue result = highlight_.call({QJSValue(lang), QJSValue(code), QJSValue(chunk_lines)});
    if (result.isError() || !result.isString())
      return fallback;
    const QString html = result.toString();
    if (html.isEmpty())
      return fallback;
    return styled_code_html(html, dark);
  }

private:
  // Loaded once, on the worker thread, on first use; a missing library leaves every block plain.
  bool load() {
    if (loaded_)
      return highlight_.isCallable();
    loaded_ = true;
    QFile file(QStringLiteral(VARO_HIGHLIGHT_JS));
    if (!file.open(QIODevice::ReadOnly))
      return false;
    engine_ = std::make_unique<QJSEngine>();
    engine_->installExtensions(QJSEngine::GarbageCollectionExtension);
    // The bundle exports into `exports` when it finds one and may report through `console`.
    engine_->evaluate(QStringLiteral(
        "var exports = {};"
        "var console = {log: function () {}, warn: function () {}, error: function () {},"
        "               info: function () {}};"));
    const QJSValue loaded = engine_->evaluate(QString::fromUtf8(file.readAll()));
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
}

CodeHighlighter::~CodeHighlighter() {
  // The engine goes on the thread that made it, before that thread ends.
  QMetaObject::invokeMethod(
      worker_, [worker = worker_] { delete worker; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

void CodeHighlighter::request(const QString& code, const QString& language, bool dark,
                              QObject* receiver, Done done) {
  QPointer<QObject> target(receiver);
  QMetaObject::invokeMethod(
      worker_, [this, worker = worker_, code, language, dark, target, done = std::move(done)] {
        QString html = worker->highlight(code, language, dark, kChunkLines);
        // The receiver is looked at only on the thread it dies on: from here it could be
        // destroyed between the look and the posting of the result.
        QMetaObject::invokeMethod(this, [target, done, html = std::move(html)] {
          if (target)
            done(html);
        });
      });
}

QString CodeHighlighter::highlight_blocking(const QString& code, const QString& language, bool dark,
                                            int chunk_lines) {
  QString html;
  QMetaObject::invokeMethod(
      worker_, [&] { html = worker_->highlight(code, language, dark, chunk_lines); },
      Qt::BlockingQueuedConnection);
  return html;
}

CodeHighlight::CodeHighlight(QObject* parent) : QObject(parent) {}

void CodeHighlight::set_code(const QString& code) {
  if (code == code_)
    return;
  code_ = code;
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

void CodeHighlight::refresh() {
  emit inputs_changed();
  const quint64 generation = ++generation_;
  // Plain at once, so a block never shows stale code while its colours are on their way.
  html_ = plain_code_html(code_);
  pending_ = !language_.trimmed().isEmpty();
  emit html_changed();
  if (!pending_)
    return;
  CodeHighlighter::instance().request(code_, language_, dark_, this,
                                      [this, generation](const QString& html) {
                                        if (generation != generation_)
                                          return;
                                        html_ = html;
                                        pending_ = false;
                                        emit html_changed();
                                      });
}

} // namespace client::chat
#include "moc_code_highlight.cpp"
