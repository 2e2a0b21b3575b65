#include "client/chat/markdown_blocks_model.h"

#include "client/chat/lazy_rows.h"

#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <utility>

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

MarkdownBlocksModel::Kind kind_of(const MdBlock& block) {
  return static_cast<MarkdownBlocksModel::Kind>(block.node.index());
}

const QList<int>& all_roles() {
  static const QList<int> roles{MarkdownBlocksModel::KindRole, MarkdownBlocksModel::BlockRole,
                                MarkdownBlocksModel::HtmlRole, MarkdownBlocksModel::LevelRole,
                                MarkdownBlocksModel::LinesRole};
  return roles;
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
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MarkdownBlocksModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount())
    return {};
  const auto i = static_cast<size_t>(index.row());
  const MdBlock& block = blocks_[i];
  const Row& row = rows_[i];
  switch (role) {
  case KindRole:
    return static_cast<int>(kind_of(block));
  case BlockRole:
    return row.map.isEmpty() ? QVariant() : QVariant(row.map);
  case HtmlRole:
    return row.html;
  case LevelRole: {
    const auto* heading = std::get_if<MdHeading>(&block.node);
    return heading ? heading->level : 0;
  }
  case LinesRole:
    return QVariant::fromValue(static_cast<QObject*>(row.lines));
  default:
    return {};
  }
}

QHash<int, QByteArray> MarkdownBlocksModel::roleNames() const {
  return {{KindRole, "kind"},
          {BlockRole, "block"},
          {HtmlRole, "html"},
          {LevelRole, "level"},
          {LinesRole, "lines"}};
}

CodePiecesModel* MarkdownBlocksModel::code_lines(int row) const {
  return row >= 0 && row < rowCount() ? rows_[static_cast<size_t>(row)].lines : nullptr;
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
  if (rows_.empty())
    return;
  // The theme reaches the rich text (link and inline code colours); a code block's lines do not
  // depend on it.
  for (size_t i = 0; i < blocks_.size(); ++i)
    build_row(i, &blocks_[i]);
  builds_ += static_cast<int>(rows_.size());
  emit dataChanged(index(0), index(rowCount() - 1), {HtmlRole, BlockRole});
  emit builds_changed();
}

void MarkdownBlocksModel::drop_row(Row& row) {
  // Its view may still hold it until the change is over.
  if (row.lines)
    row.lines->deleteLater();
  row = Row{};
}

QList<int> MarkdownBlocksModel::build_row(size_t i, const MdBlock* before) {
  Row& row = rows_[i];
  const MdBlock& block = blocks_[i];
  const bool fresh = !before || before->node.index() != block.node.index();
  if (fresh)
    drop_row(row);
  QList<int> roles;
  const auto set_html = [&](const MdInlines& inlines) {
    QString html = inline_html(inlines, theme_.link, theme_.inline_code_background);
    if (html != row.html) {
      row.html = std::move(html);
      roles << HtmlRole;
    }
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, MdParagraph>) {
          set_html(n.inlines);
        } else if constexpr (std::is_same_v<T, MdHeading>) {
          set_html(n.inlines);
          if (!fresh && std::get<MdHeading>(before->node).level != n.level)
            roles << LevelRole;
        } else if constexpr (std::is_same_v<T, MdCodeBlock>) {
          if (!row.lines)
            row.lines = new CodePiecesModel(this);
          // A growing block tells its lines here: the view is not told of the row at all.
          row.lines->setCode(n.code);
          row.lines->setLanguage(n.language.value_or(QString()));
        } else if constexpr (std::is_same_v<T, MdQuote> || std::is_same_v<T, MdListBlock> ||
                             std::is_same_v<T, MdTable>) {
          row.map = block_map(block);
          roles << BlockRole;
        }
      },
      block.node);
  return fresh ? all_roles() : roles;
}

void MarkdownBlocksModel::apply(const MdBlocks& blocks) {
  const size_t shared = std::min(blocks.size(), blocks_.size());
  const int before = builds_;
  for (size_t i = 0; i < shared; ++i) {
    if (blocks[i] == blocks_[i])
      continue;
    const MdBlock old = std::exchange(blocks_[i], blocks[i]);
    const QList<int> roles = build_row(i, &old);
    ++builds_;
    const auto at = index(static_cast<int>(i));
    if (!roles.isEmpty())
      emit dataChanged(at, at, roles);
  }
  if (blocks.size() < blocks_.size()) {
    beginRemoveRows({}, static_cast<int>(blocks.size()), static_cast<int>(blocks_.size()) - 1);
    for (size_t i = blocks.size(); i < rows_.size(); ++i)
      drop_row(rows_[i]);
    blocks_.resize(blocks.size());
    rows_.resize(blocks.size());
    endRemoveRows();
  } else if (blocks.size() > blocks_.size()) {
    beginInsertRows({}, static_cast<int>(blocks_.size()), static_cast<int>(blocks.size()) - 1);
    for (size_t i = blocks_.size(); i < blocks.size(); ++i) {
      blocks_.push_back(blocks[i]);
      rows_.emplace_back();
      build_row(i, nullptr);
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
  QVariantMap map{{QStringLiteral("kind"), static_cast<int>(kind_of(block))}};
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
