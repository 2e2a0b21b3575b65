#include "client/chat/markdown_theme.h"

#include <gtest/gtest.h>

namespace client::chat {
namespace {

TEST(MarkdownTheme, ResolvesFromTokensAndTheSurroundingStyle) {
  const kit::ResolvedTokens light(kit::kLightPalette), dark(kit::kDarkPalette);
  struct Case {
    const kit::ResolvedTokens* tokens;
    QColor surrounding;
    QColor body;
  };
  // Body text in the plain text colour reads as prose; any other colour is kept.
  const Case cases[] = {
      {&light, light.text(), light.textProse()},
      {&dark, dark.text(), dark.textProse()},
      {&light, light.textSecondary(), light.textSecondary()},
  };
  for (const auto& c : cases) {
    kit::TextStyleValue surrounding = c.tokens->bodyMedium();
    surrounding.color = c.surrounding;
    const auto theme = MarkdownTheme::resolve(*c.tokens, surrounding);
    EXPECT_EQ(theme.body.color, c.body);
    EXPECT_EQ(theme.table_header.size, 12);
    EXPECT_EQ(theme.table_header.color, c.tokens->at(c.body, 76));
    EXPECT_EQ(theme.dark, c.tokens->dark());
    EXPECT_EQ(theme.link, c.tokens->accent());
    EXPECT_EQ(theme.code_block_background, c.tokens->codeBackground());
    EXPECT_EQ(theme.quote_bar, c.tokens->border());
    for (int level = 1; level <= 6; ++level) {
      const auto heading = theme.heading(level);
      EXPECT_EQ(heading.size, MarkdownTheme::kHeadingSizes[static_cast<size_t>(level - 1)]);
      EXPECT_EQ(heading.font.weight(), QFont::DemiBold);
      EXPECT_DOUBLE_EQ(heading.lineHeight, 1.2);
    }
    EXPECT_EQ(theme.inline_code.font.family(), QString::fromLatin1(kit::kMonospaceFontFamily));
    EXPECT_EQ(theme.inline_code.size, 12.5);
    EXPECT_EQ(theme.code_block.size, 12);
    EXPECT_DOUBLE_EQ(theme.code_block.lineHeight, 1.65);
  }
}

TEST(MarkdownTheme, MutedHeadingsAreBodyTextAtWeight600) {
  const kit::ResolvedTokens tokens(kit::kLightPalette);
  const auto theme = MarkdownTheme::resolve(tokens, tokens.bodyMedium());
  const auto muted = theme.muted();
  for (int level = 1; level <= 6; ++level) {
    const auto heading = muted.heading(level);
    EXPECT_EQ(heading.size, theme.body.size) << level;
    EXPECT_EQ(heading.font.pointSizeF(), theme.body.font.pointSizeF()) << level;
    EXPECT_EQ(heading.font.weight(), QFont::DemiBold) << level;
    EXPECT_EQ(heading.color, theme.body.color) << level;
  }
  // Nothing but the headings changes.
  auto restored = muted;
  restored.headings = theme.headings;
  EXPECT_EQ(restored, theme);
  EXPECT_EQ(muted.heading(0), muted.heading(1));
  EXPECT_EQ(muted.heading(9), muted.heading(6));
}

// A message's markdown is body text at 13 px and line height 1.65, read as prose; an opened
// thought is the same size at 1.5 in the secondary text colour, with headings no larger.
TEST(MarkdownTheme, MessageAndThoughtTextTakeTheirOwnSizesAndColours) {
  const kit::ResolvedTokens light(kit::kLightPalette), dark(kit::kDarkPalette);
  for (const kit::ResolvedTokens* palette : {&light, &dark}) {
    const kit::ResolvedTokens& tokens = *palette;
    const auto message = MarkdownTheme::resolve(tokens, messageTextStyle(tokens));
    EXPECT_EQ(message.body.size, 13);
    EXPECT_DOUBLE_EQ(message.body.font.pointSizeF() * 96 / 72, 13);
    EXPECT_DOUBLE_EQ(message.body.lineHeight, 1.65);
    EXPECT_EQ(message.body.color, tokens.textProse());
    EXPECT_EQ(message.body.font.family(), tokens.bodyMedium().font.family());

    const auto thought = MarkdownTheme::resolve(tokens, thoughtTextStyle(tokens)).muted();
    EXPECT_EQ(thought.body.size, 13);
    EXPECT_DOUBLE_EQ(thought.body.lineHeight, 1.5);
    EXPECT_EQ(thought.body.color, tokens.textSecondary());
    EXPECT_EQ(thought.heading(1).size, 13);
  }
}

// On the phone a message keeps the theme's body style: in the user's bubble in the colour meant
// for the accent container it sits on, in the agent's column read as prose; an opened thought is
// muted at 13 px in the secondary text colour.
TEST(MarkdownTheme, PhoneTextFollowsItsSurface) {
  const kit::ResolvedTokens light(kit::kLightPalette), dark(kit::kDarkPalette);
  for (const kit::ResolvedTokens* palette : {&light, &dark}) {
    const kit::ResolvedTokens& tokens = *palette;
    struct Case {
      MessageSide side;
      QColor body;
    };
    for (const Case& c : {Case{MessageSide::user, tokens.onAccentContainer()},
                          Case{MessageSide::agent, tokens.textProse()}}) {
      const auto theme = MarkdownTheme::resolve(tokens, phoneMessageTextStyle(tokens, c.side));
      EXPECT_EQ(theme.body.color, c.body);
      EXPECT_EQ(theme.body.size, tokens.bodyMedium().size);
      EXPECT_EQ(theme.body.font, tokens.bodyMedium().font);
    }
    const auto thought = MarkdownTheme::resolve(tokens, phoneThoughtTextStyle(tokens)).muted();
    EXPECT_EQ(thought.body.size, 13);
    EXPECT_EQ(thought.body.color, tokens.textSecondary());
    EXPECT_EQ(thought.heading(1).size, 13);
  }
}

} // namespace
} // namespace client::chat
