/*
 * Derives the markdown text styles by copying the surrounding style and overriding a few of its
 * fields, so that whatever is not overridden follows the surroundings. resolve builds the whole
 * set, and muted makes a second set from one already resolved. The free functions supply the
 * surrounding styles for messages and thoughts, and MessageTextStyles hands them to QML, where
 * null tokens give a default style. No state is kept here, so changed tokens need a new resolve.
 */
#include "client/chat/markdown_theme.h"

#include <algorithm>

namespace client::chat {
namespace {

// Sizes are logical pixels; QFont takes fractional sizes only in points (72 per 96 pixels).
kit::TextStyleValue sized(kit::TextStyleValue style, double px, int weight = 0) {
  // 13 px becomes 9.75 points and 12 px becomes 9; size keeps the pixel value beside the font, so
  // both are set together.
  style.font.setPointSizeF(px * 72.0 / 96.0);
  style.size = px;
  // Weight 0 leaves the weight that the passed style already has.
  if (weight > 0)
    style.font.setWeight(static_cast<QFont::Weight>(weight));
  return style;
}

kit::TextStyleValue monospace(kit::TextStyleValue style, double px) {
  style.font.setFamily(QString::fromLatin1(kit::kMonospaceFontFamily));
  return sized(std::move(style), px);
}

} // namespace

MarkdownTheme MarkdownTheme::resolve(const kit::ResolvedTokens& tokens,
                                     const kit::TextStyleValue& surrounding) {
  MarkdownTheme theme;
  theme.body = surrounding;
  // The body, and the table header copied from it, take the prose colour; headings and code are
  // copied from surrounding and keep its colour. A surrounding in another colour stays as it is.
  if (surrounding.color == tokens.text())
    theme.body.color = tokens.textProse();
  for (size_t i = 0; i < kHeadingSizes.size(); ++i) {
    theme.headings[i] = sized(surrounding, kHeadingSizes[i], 600);
    theme.headings[i].lineHeight = 1.2;
  }
  theme.inline_code = monospace(surrounding, 12.5);
  theme.code_block = monospace(surrounding, 12);
  theme.code_block.lineHeight = 1.65;
  theme.table_header = sized(theme.body, 12, 600);
  // Reads the body colour, so it has to come after the swap to textProse above.
  theme.table_header.color = tokens.at(theme.body.color, 76);
  theme.link = tokens.accent();
  theme.inline_code_background = tokens.codeBackground();
  theme.code_block_background = tokens.codeBackground();
  theme.divider = tokens.border();
  theme.quote_bar = tokens.border();
  theme.dark = tokens.dark();
  return theme;
}

MarkdownTheme MarkdownTheme::muted() const {
  MarkdownTheme theme = *this;
  kit::TextStyleValue heading = body;
  heading.font.setWeight(QFont::DemiBold);
  theme.headings.fill(heading);
  return theme;
}

kit::TextStyleValue MarkdownTheme::heading(int level) const {
  // Clamped while still an int: level 0 gives index 0 and level 9 index 5, whereas a negative
  // value cast first would become a huge index.
  return headings[static_cast<size_t>(std::clamp(level, 1, 6) - 1)];
}

kit::TextStyleValue messageTextStyle(const kit::ResolvedTokens& tokens) {
  kit::TextStyleValue style = sized(tokens.bodyMedium(), 13);
  style.lineHeight = 1.65;
  style.color = tokens.text();
  return style;
}

kit::TextStyleValue thoughtTextStyle(const kit::ResolvedTokens& tokens) {
  kit::TextStyleValue style = sized(tokens.bodyMedium(), 13);
  style.lineHeight = 1.5;
  style.color = tokens.textSecondary();
  return style;
}

kit::TextStyleValue phoneMessageTextStyle(const kit::ResolvedTokens& tokens, MessageSide side) {
  kit::TextStyleValue style = tokens.bodyMedium();
  style.color = side == MessageSide::user ? tokens.onAccentContainer() : tokens.text();
  return style;
}

kit::TextStyleValue phoneThoughtTextStyle(const kit::ResolvedTokens& tokens) {
  kit::TextStyleValue style = sized(tokens.bodyMedium(), 13);
  style.color = tokens.textSecondary();
  return style;
}

kit::TextStyleValue MessageTextStyles::message(kit::ResolvedTokens* tokens) const {
  return tokens ? messageTextStyle(*tokens) : kit::TextStyleValue{};
}

kit::TextStyleValue MessageTextStyles::thought(kit::ResolvedTokens* tokens) const {
  return tokens ? thoughtTextStyle(*tokens) : kit::TextStyleValue{};
}

kit::TextStyleValue MessageTextStyles::phoneMessage(kit::ResolvedTokens* tokens, bool user) const {
  return tokens ? phoneMessageTextStyle(*tokens, user ? MessageSide::user : MessageSide::agent)
                : kit::TextStyleValue{};
}

kit::TextStyleValue MessageTextStyles::phoneThought(kit::ResolvedTokens* tokens) const {
  return tokens ? phoneThoughtTextStyle(*tokens) : kit::TextStyleValue{};
}

} // namespace client::chat
#include "moc_markdown_theme.cpp"
