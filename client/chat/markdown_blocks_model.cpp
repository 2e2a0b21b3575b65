#include "client/chat/markdown_blocks_model.h"

#include <QPointer>
#include <QThreadPool>
#include <QUrl>

namespace client::chat {
namespace {

QString escaped(const QString& text) {
  return text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br/>"));
}

void append_html(const MdInlines& inlines, const QColor& link, const QColor& code, QString& out);

void append_html(const MdInline& node, const QColor& link, const QColor& code, QString& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, MdText>) {
          out += escaped(n.text);
        } else if constexpr (std::is_same_v<T, MdInlineCode>) {
          out += QStringLiteral("<code style=\"background-color:%1;font-family:'JetBrains "
                                "Mono';font-size:12.5px\">&nbsp;%2&nbsp;</code>")
                     .arg(code.name(QColor::HexArgb), escaped(n.code));
        } else if constexpr (std::is_same_v<T, MdStrong>) {
          out += QStringLiteral("<span style=\"font-weight:600\">");
          append_html(n.children, link, code, out);
          out += QStringLiteral("</span>");
        } else if constexpr (std::is_same_v<T, MdEmphasis>) {
          out += QStringLiteral("<i>");
          append_html(n.children, link, code, out);
          out += QStringLiteral("</i>");
        } else if constexpr (std::is_same_v<T, MdStrikethrough>) {
          out += QStringLiteral("<s>");
          append_html(n.children, link, code, out);
          out += QStringLiteral("</s>");
        } else if constexpr (std::is_same_v<T, MdLink>) {
          const QString style = QStringLiteral("color:%1;text-decoration:none").arg(link.name());
          if (is_openable_link(n.url))
            out += QStringLiteral("<a href=\"%1\" style=\"%2\">").arg(n.url.toHtmlEscaped(), style);
          else
            out += QStringLiteral("<a style=\"%1\">").arg(style);
          append_html(n.children, link, code, out);
          out += QStringLiteral("</a>");
        }
      },
      node.node);
}

void append_html(const MdInlines& inlines, const QColor& link, const QColor& code, QString& out) {
  for (const auto& node : inlines)
    append_html(node, link, code, out);
}

const char* kind_name(const MdBlock& block) {
  static constexpr const char* kNames[] = {"paragraph", "heading", "code",   "quote",
                                           "list",      "table",   "divider"};
  return kNames[block.node.index()];
}

} // namespace

bool is_openable_link(const QString& url) {
  const QString trimmed = url.trimmed();
  if (trimmed.isEmpty())
    return false;
  const QUrl parsed(trimmed, QUrl::StrictMode);
  if (!parsed.isValid())
    return false;
  const QString scheme = parsed.scheme().toLower();
  if (scheme == u"http" || scheme == u"https")
    return !parsed.host().isEmpty();
  if (scheme == u"file")
    return parsed.host().isEmpty() || parsed.host() == u"localhost";
  // A bare path (src/a.cpp:12) opens in the chosen application; no other scheme opens anything.
  return scheme.isEmpty() && parsed.authority().isEmpty() && !parsed.path().isEmpty();
}

QString inline_html(const MdInlines& inlines, const QColor& link_colour,
                    const QColor& code_background) {
  QString out;
  append_html(inlines, link_colour, code_background, out);
  return out;
}

MarkdownBlocksModel::MarkdownBlocksModel(QObject* parent) : QAbstractListModel(parent) {
  restyle();
}

int MarkdownBlocksModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(maps_.size());
}

QVariant MarkdownBlocksModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount())
    return {};
  const auto& map = maps_[static_cast<size_t>(index.row())];
  if (role == KindRole)
    return map.value(QStringLiteral("kind"));
  if (role == BlockRole)
    return map;
  return {};
}

QHash<int, QByteArray> MarkdownBlocksModel::roleNames() const {
  return {{KindRole, "kind"}, {BlockRole, "block"}};
}

void MarkdownBlocksModel::set_text(const QString& text) {
  if (text == text_)
    return;
  text_ = text;
  emit text_changed();
  ++generation_;
  if (text.size() <= kBackgroundParseChars) {
    const QString stable = stabilize_markdown_tail(text);
    // While the parser is away with a long text, a short one is parsed whole.
    if (parser_)
      apply(parser_->parse(stable));
    else
      apply(parse_markdown_blocks(stable));
    return;
  }
  if (!parsing_)
    parseInBackground();
}

void MarkdownBlocksModel::parseInBackground() {
  parsing_ = true;
  ++backgroundParses_;
  const QString text = text_;
  const quint64 generation = generation_;
  QPointer<MarkdownBlocksModel> self(this);
  // The parser goes with the parse and comes back with its blocks (or dies with them when the
  // model is gone by then).
  auto parser = std::shared_ptr<MarkdownStreamParser>(
      parser_ ? std::move(parser_) : std::make_unique<MarkdownStreamParser>());
  QThreadPool::globalInstance()->start([self, text, generation, parser] {
    MdBlocks blocks = parser->parse(stabilize_markdown_tail(text));
    QMetaObject::invokeMethod(
        self.data(), [self, text, generation, parser, blocks = std::move(blocks)] {
          if (!self)
            return;
          self->parsing_ = false;
          self->parser_ = std::make_unique<MarkdownStreamParser>(std::move(*parser));
          if (self->generation_ == generation) {
            self->apply(blocks);
            return;
          }
          // The text grew while this parse ran (a reply streaming): show what was parsed, then
          // parse the latest. A text that was replaced instead shows nothing of the old one.
          if (self->text_.startsWith(text))
            self->apply(blocks);
          if (self->text_.size() > kBackgroundParseChars)
            self->parseInBackground();
        });
  });
}

const kit::ResolvedTokens& MarkdownBlocksModel::resolved_tokens() const {
  static const kit::ResolvedTokens light(kit::kLightPalette);
  return tokens_ ? *tokens_ : light;
}

kit::TextStyleValue MarkdownBlocksModel::text_style() const {
  return text_style_.value_or(resolved_tokens().bodyMedium());
}

void MarkdownBlocksModel::set_tokens(kit::ResolvedTokens* tokens) {
  if (tokens == tokens_)
    return;
  tokens_ = tokens;
  restyle();
}

void MarkdownBlocksModel::set_text_style(const kit::TextStyleValue& style) {
  if (text_style_ == style)
    return;
  text_style_ = style;
  restyle();
}

void MarkdownBlocksModel::set_muted(bool muted) {
  if (muted == muted_)
    return;
  muted_ = muted;
  restyle();
}

void MarkdownBlocksModel::set_selectable(bool selectable) {
  if (selectable == selectable_)
    return;
  selectable_ = selectable;
  // The rows' maps do not depend on it: only the views read it from the theme.
  theme_.selectable = selectable;
  emit appearance_changed();
}

void MarkdownBlocksModel::restyle() {
  MarkdownTheme theme = MarkdownTheme::resolve(resolved_tokens(), text_style());
  if (muted_)
    theme = theme.muted();
  theme.selectable = selectable_;
  if (theme == theme_)
    return;
  theme_ = std::move(theme);
  emit appearance_changed();
  rebuild_all();
}

void MarkdownBlocksModel::rebuild_all() {
  if (maps_.empty())
    return;
  for (size_t i = 0; i < blocks_.size(); ++i)
    maps_[i] = block_map(blocks_[i]);
  builds_ += static_cast<int>(maps_.size());
  emit dataChanged(index(0), index(rowCount() - 1));
  emit builds_changed();
}

void MarkdownBlocksModel::apply(const MdBlocks& blocks) {
  const size_t shared = std::min(blocks.size(), blocks_.size());
  const int before = builds_;
  for (size_t i = 0; i < shared; ++i) {
    if (blocks[i] == blocks_[i])
      continue;
    blocks_[i] = blocks[i];
    maps_[i] = block_map(blocks_[i]);
    ++builds_;
    const auto at = index(static_cast<int>(i));
    emit dataChanged(at, at);
  }
  if (blocks.size() < blocks_.size()) {
    beginRemoveRows({}, static_cast<int>(blocks.size()), static_cast<int>(blocks_.size()) - 1);
    blocks_.resize(blocks.size());
    maps_.resize(blocks.size());
    endRemoveRows();
  } else if (blocks.size() > blocks_.size()) {
    beginInsertRows({}, static_cast<int>(blocks_.size()), static_cast<int>(blocks.size()) - 1);
    for (size_t i = blocks_.size(); i < blocks.size(); ++i) {
      blocks_.push_back(blocks[i]);
      maps_.push_back(block_map(blocks_.back()));
      ++builds_;
    }
    endInsertRows();
  }
  if (builds_ != before)
    emit builds_changed();
}

QVariantList MarkdownBlocksModel::blocks_list(const MdBlocks& blocks) const {
  QVariantList list;
  for (const auto& b : blocks)
    list.push_back(block_map(b));
  return list;
}

QVariantMap MarkdownBlocksModel::block_map(const MdBlock& block) const {
  QVariantMap map{{QStringLiteral("kind"), QString::fromLatin1(kind_name(block))}};
  const auto html = [&](const MdInlines& inlines) {
    return inline_html(inlines, theme_.link, theme_.inline_code_background);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, MdParagraph>) {
          map.insert(QStringLiteral("html"), html(n.inlines));
        } else if constexpr (std::is_same_v<T, MdHeading>) {
          map.insert(QStringLiteral("level"), n.level);
          map.insert(QStringLiteral("html"), html(n.inlines));
        } else if constexpr (std::is_same_v<T, MdCodeBlock>) {
          map.insert(QStringLiteral("code"), n.code);
          map.insert(QStringLiteral("language"), n.language.value_or(QString()));
        } else if constexpr (std::is_same_v<T, MdQuote>) {
          map.insert(QStringLiteral("blocks"), blocks_list(n.blocks));
        } else if constexpr (std::is_same_v<T, MdListBlock>) {
          QVariantList items;
          for (qsizetype i = 0; i < static_cast<qsizetype>(n.items.size()); ++i) {
            const auto& item = n.items[static_cast<size_t>(i)];
            const QString marker =
                n.ordered ? QString::number(n.start + i) + u'.' : QStringLiteral("•");
            items.push_back(QVariantMap{
                {QStringLiteral("marker"), marker},
                {QStringLiteral("checked"), item.checked ? (*item.checked ? 1 : 0) : -1},
                {QStringLiteral("blocks"), blocks_list(item.blocks)}});
          }
          map.insert(QStringLiteral("items"), items);
        } else if constexpr (std::is_same_v<T, MdTable>) {
          size_t columns = n.header.size();
          if (columns == 0)
            for (const auto& row : n.rows)
              columns = std::max(columns, row.size());
          const auto row_list = [&](const MdRow& row) {
            QVariantList cells;
            for (size_t c = 0; c < columns; ++c)
              cells.push_back(c < row.size() ? html(row[c]) : QString());
            return cells;
          };
          QVariantList alignments, rows;
          for (size_t c = 0; c < columns; ++c)
            alignments.push_back(c < n.alignments.size() ? static_cast<int>(n.alignments[c]) : 0);
          for (const auto& row : n.rows)
            rows.push_back(row_list(row));
          map.insert(QStringLiteral("columns"), static_cast<int>(columns));
          map.insert(QStringLiteral("alignments"), alignments);
          map.insert(QStringLiteral("header"),
                     n.header.empty() ? QVariantList() : row_list(n.header));
          map.insert(QStringLiteral("rows"), rows);
        }
      },
      block.node);
  return map;
}

} // namespace client::chat
#include "moc_markdown_blocks_model.cpp"
