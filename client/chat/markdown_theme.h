// The styles of rendered markdown, derived from the design tokens and the text style around the
// markdown, so one text looks right in a chat bubble, a muted thought block or a phone page.
//
//   MarkdownTheme theme = MarkdownTheme::resolve(tokens, tokens.bodyMedium());
//   if (muted) theme = theme.muted();   // headings no larger than the body text
//   QML: theme.heading(2).font, theme.link, theme.codeBlock.font
//
// The text around a message's markdown: `messageTextStyle` for its text, `thoughtTextStyle` for
// an opened thought (QML: VaroMessageTextStyles.message(Theme.tokens)).
#pragma once

#include "client/kit/theme.h"

#include <array>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace client::chat {

struct MarkdownTheme {
  Q_GADGET
  QML_VALUE_TYPE(markdownTheme)
  Q_PROPERTY(client::kit::TextStyleValue body MEMBER body CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue inlineCode MEMBER inline_code CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue codeBlock MEMBER code_block CONSTANT)
  Q_PROPERTY(client::kit::TextStyleValue tableHeader MEMBER table_header CONSTANT)
  Q_PROPERTY(QColor link MEMBER link CONSTANT)
  Q_PROPERTY(QColor inlineCodeBackground MEMBER inline_code_background CONSTANT)
  Q_PROPERTY(QColor codeBlockBackground MEMBER code_block_background CONSTANT)
  Q_PROPERTY(QColor divider MEMBER divider CONSTANT)
  Q_PROPERTY(QColor quoteBar MEMBER quote_bar CONSTANT)
  Q_PROPERTY(bool dark MEMBER dark CONSTANT)
  Q_PROPERTY(bool selectable MEMBER selectable CONSTANT)

public:
  static constexpr std::array<double, 6> kHeadingSizes = {22, 18, 16, 14, 13, 12};

  // `surrounding` in the `text` colour gives body text in `textProse`.
  [[nodiscard]] static MarkdownTheme resolve(const kit::ResolvedTokens& tokens,
                                             const kit::TextStyleValue& surrounding);
  // Every heading becomes the body style at weight 600; nothing else changes.
  [[nodiscard]] MarkdownTheme muted() const;
  // Level 1 to 6; out of range levels read the nearest one.
  Q_INVOKABLE [[nodiscard]] client::kit::TextStyleValue heading(int level) const;

  kit::TextStyleValue body;
  std::array<kit::TextStyleValue, 6> headings;
  kit::TextStyleValue inline_code;
  kit::TextStyleValue code_block;
  // The body style at 12 px and weight 600, in the body colour at 76 %.
  kit::TextStyleValue table_header;
  QColor link;
  QColor inline_code_background;
  QColor code_block_background;
  QColor divider;
  QColor quote_bar;
  // Picks the dark or light map of code token colours.
  bool dark = false;
  // Whether a press and drag selects the text: not where a drag only scrolls (the phone).
  bool selectable = true;

  bool operator==(const MarkdownTheme&) const = default;
};

// The body style at 13 px with line height 1.65 in `text`.
[[nodiscard]] kit::TextStyleValue messageTextStyle(const kit::ResolvedTokens& tokens);
// The body style at 13 px with line height 1.5 in `textSecondary`.
[[nodiscard]] kit::TextStyleValue thoughtTextStyle(const kit::ResolvedTokens& tokens);
// The phone's message text: the theme's body style, on the accent container in the user's bubble
// and in `text` in the agent's column.
enum class MessageSide { user, agent };
[[nodiscard]] kit::TextStyleValue phoneMessageTextStyle(const kit::ResolvedTokens& tokens,
                                                        MessageSide side);
// The phone's opened thought: the body style at 13 px in `textSecondary`.
[[nodiscard]] kit::TextStyleValue phoneThoughtTextStyle(const kit::ResolvedTokens& tokens);

class MessageTextStyles : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroMessageTextStyles)
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE [[nodiscard]] client::kit::TextStyleValue
  message(client::kit::ResolvedTokens* tokens) const;
  Q_INVOKABLE [[nodiscard]] client::kit::TextStyleValue
  thought(client::kit::ResolvedTokens* tokens) const;
  Q_INVOKABLE [[nodiscard]] client::kit::TextStyleValue
  phoneMessage(client::kit::ResolvedTokens* tokens, bool user) const;
  Q_INVOKABLE [[nodiscard]] client::kit::TextStyleValue
  phoneThought(client::kit::ResolvedTokens* tokens) const;
};

} // namespace client::chat
