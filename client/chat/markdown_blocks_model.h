// The blocks of one markdown text as a list model for QML. Each new text is parsed from the first
// block its change could reach (a reply streaming in parses its last blocks only), and rows are
// compared by value with the previous parse: an unchanged block keeps its row and its delegate,
// so while a reply streams only the block that grew is built again. Long texts are
// parsed on a worker thread so the GUI thread never waits for them, one parse at a time: texts
// that arrive meanwhile wait, and only the latest is parsed next, so a long reply streamed in
// many chunks never queues a copy of itself per chunk.
//
// Rows hand their views typed roles: what the view of a paragraph or a heading binds (its `kind`,
// `html`, `level`) without the rest of the block, and a code block its lines as a model of its
// own (`lines`, a CodePiecesModel), which a growing block updates here: the code never passes
// through the views' JavaScript, where each copy of a long text would count toward a garbage
// collection on the GUI thread. Only quotes, lists and tables carry their whole form (`block`).
//
//   VaroMarkdownBlocks { text: reply; tokens: Theme.tokens; muted: thought }
//   // delegates read `theme` (a MarkdownTheme) for their fonts and colours
#pragma once

#include "client/chat/markdown_document.h"
#include "client/chat/markdown_theme.h"

#include <QAbstractListModel>
#include <QColor>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace client::chat {

class CodePiecesModel;

// Only web links and local file links may be opened from a message; anything else is shown as
// coloured text without an address.
[[nodiscard]] bool is_openable_link(const QString& url);
// Escaped rich text of inlines: text never becomes markup, only the model's own tags are made.
[[nodiscard]] QString inline_html(const MdInlines& inlines, const QColor& link_colour,
                                  const QColor& code_background);

class MarkdownBlocksModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroMarkdownBlocks)
  Q_PROPERTY(QString text READ text WRITE set_text NOTIFY text_changed)
  Q_PROPERTY(
      client::kit::ResolvedTokens* tokens READ tokens WRITE set_tokens NOTIFY appearance_changed)
  // The text style around the markdown; the tokens' body style until one is set.
  Q_PROPERTY(client::kit::TextStyleValue textStyle READ text_style WRITE set_text_style NOTIFY
                 appearance_changed)
  Q_PROPERTY(bool muted READ muted WRITE set_muted NOTIFY appearance_changed)
  Q_PROPERTY(bool selectable READ selectable WRITE set_selectable NOTIFY appearance_changed)
  Q_PROPERTY(client::chat::MarkdownTheme theme READ theme NOTIFY appearance_changed)
  Q_PROPERTY(int builds READ builds NOTIFY builds_changed)
public:
  // A block's kind, in the order of the parsed block's alternatives.
  enum Kind { Paragraph, Heading, Code, Quote, List, Table, Divider };
  Q_ENUM(Kind)
  // `kind`: a Kind; `html`: a paragraph's or a heading's rich text; `level`: a heading's; `lines`:
  // a code block's lines and language (a CodePiecesModel); `block`: the whole QML form of a quote,
  // a list or a table (none for the other kinds).
  enum Role { KindRole = Qt::UserRole + 1, BlockRole, HtmlRole, LevelRole, LinesRole };
  // Above this many characters a text is parsed off the GUI thread.
  static constexpr qsizetype kBackgroundParseChars = 64 * 1024;

  explicit MarkdownBlocksModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString text() const { return text_; }
  void set_text(const QString& text);
  kit::ResolvedTokens* tokens() const { return tokens_; }
  void set_tokens(kit::ResolvedTokens* tokens);
  kit::TextStyleValue text_style() const;
  void set_text_style(const kit::TextStyleValue& style);
  bool muted() const { return muted_; }
  void set_muted(bool muted);
  bool selectable() const { return selectable_; }
  void set_selectable(bool selectable);
  const MarkdownTheme& theme() const { return theme_; }
  // Rows built so far (inserted or changed), for tests and benchmarks of delegate reuse.
  int builds() const { return builds_; }
  // Parses started off the GUI thread so far.
  int backgroundParses() const { return backgroundParses_; }
  const MdBlocks& blocks() const { return blocks_; }

  // The QML form of one block: {kind (a Kind), ...fields}, nested blocks as lists of the same
  // form.
  [[nodiscard]] QVariantMap block_map(const MdBlock& block) const;
  // The lines of the code block in row `row`; null for a row of another kind.
  [[nodiscard]] CodePiecesModel* code_lines(int row) const;

signals:
  void text_changed();
  void appearance_changed();
  void builds_changed();

private:
  // What a row hands its view besides its kind.
  struct Row {
    QString html;                     // paragraph, heading
    QVariantMap map;                  // quote, list, table
    CodePiecesModel* lines = nullptr; // code; a child of the model
  };
  void apply(const MdBlocks& blocks);
  // Row `i` made for `blocks_[i]`, which was `before` (null for a new row): the roles that
  // changed (all of them for a new row or a new kind), none when the view has nothing new to
  // read.
  QList<int> build_row(size_t i, const MdBlock* before);
  void drop_row(Row& row);
  void parseInBackground();
  // A new look: the theme again, and every row rebuilt when it changed.
  void restyle();
  void rebuild_all();
  const kit::ResolvedTokens& resolved_tokens() const;
  QVariantList blocks_list(const MdBlocks& blocks) const;

  QString text_;
  // Held by the parse in flight off the GUI thread, if one is.
  std::unique_ptr<MarkdownStreamParser> parser_ = std::make_unique<MarkdownStreamParser>();
  MdBlocks blocks_;
  std::vector<Row> rows_;
  QPointer<kit::ResolvedTokens> tokens_;
  std::optional<kit::TextStyleValue> text_style_;
  bool muted_ = false;
  bool selectable_ = true;
  MarkdownTheme theme_;
  quint64 generation_ = 0;
  int builds_ = 0;
  bool parsing_ = false;
  int backgroundParses_ = 0;
};

} // namespace client::chat
