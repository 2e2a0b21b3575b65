#include "server/terminal_session/terminal_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace server::terminal_session {
namespace {

db::TerminalPresetRow preset(std::string command, std::vector<std::string> args = {},
                             std::vector<std::pair<std::string, std::string>> env = {}) {
  return db::TerminalPresetRow{.id = "p",
                               .name = "P",
                               .command = std::move(command),
                               .args = std::move(args),
                               .env = std::move(env),
                               .created_at = ""};
}

TEST(ShQuote, QuotesEveryText) {
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("plain"), "'plain'");
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote("$HOME `x` \"y\""), "'$HOME `x` \"y\"'");
}

TEST(ComposeCommandLine, FollowsThePresetAndInput) {
  struct Case {
    std::string name;
    db::TerminalPresetRow preset;
    std::optional<std::string> input;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"nothing: plain login shell", preset(""), std::nullopt, std::nullopt},
      {"blank input counts as none", preset("  "), "  \t", std::nullopt},
      {"env only: exec the shell", preset("", {}, {{"FOO", "bar"}}), std::nullopt,
       "FOO='bar' exec \"$SHELL\""},
      {"typed input unquoted", preset(""), " ls -la ", "ls -la"},
      {"env then typed input", preset("", {}, {{"A", "1"}}), "make", "A='1' make"},
      {"command with input", preset(" claude "), "fix the tests", "'claude' 'fix the tests'"},
      {"arguments kept untrimmed", preset("run", {" a ", "it's"}), std::nullopt,
       "'run' ' a ' 'it'\\''s'"},
      {"env values quoted in order", preset("x", {}, {{"B", "it's"}, {"A", "$y"}}), std::nullopt,
       "B='it'\\''s' A='$y' 'x'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_command_line(c.preset, c.input), c.line) << c.name;
  }
}

TEST(LoginShell, FallsBackToTheUserDatabaseThenSh) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> user_db;
    std::string shell;
  };
  const std::vector<Case> cases = {
      {"SHELL set", "/bin/bash", "/bin/dash", "/bin/bash"},
      {"SHELL unset", std::nullopt, "/bin/dash", "/bin/dash"},
      {"SHELL blank", "  \t", "/bin/dash", "/bin/dash"},
      {"SHELL not UTF-8", "/bin/\xff", "/bin/dash", "/bin/dash"},
      {"neither", std::nullopt, std::nullopt, "/bin/sh"},
      {"empty user database shell", "", "", "/bin/sh"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    std::optional<std::string_view> user_db;
    if (c.env) {
      env = *c.env;
    }
    if (c.user_db) {
      user_db = *c.user_db;
    }
    EXPECT_EQ(choose_login_shell(env, user_db), c.shell) << c.name;
  }
}

TEST(TerminalSpec, RunsTheLoginShellWithTheLine) {
  auto plain = terminal_spec({.working_directory = "/tmp", .command_line = std::nullopt});
  EXPECT_EQ(plain.command, login_shell());
  EXPECT_EQ(plain.args, (std::vector<std::string>{"-i", "-l"}));
  EXPECT_EQ(plain.cwd, "/tmp");
  EXPECT_EQ(plain.output_byte_limit, kOutputByteLimit);
  EXPECT_EQ(plain.env, (std::vector<std::pair<std::string, std::string>>{
                           {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}));

  auto with_line = terminal_spec({.working_directory = "/", .command_line = "echo 'hi'"});
  EXPECT_EQ(with_line.args, (std::vector<std::string>{"-i", "-l", "-c", "echo 'hi'"}));
}

TEST(ClampSize, HoldsSidesAtTheLargestTerminal) {
  struct Case {
    std::uint32_t asked;
    std::uint16_t columns, rows;
  };
  const Case cases[] = {
      {0, 0, 0},          {120, 120, 120},    {512, 512, 512},
      {513, 513, 512},    {1024, 1024, 512},  {1025, 1024, 512},
      {65535, 1024, 512}, {65536, 1024, 512}, {0xFFFFFFFF, 1024, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(clamp_columns(c.asked), c.columns);
    EXPECT_EQ(clamp_rows(c.asked), c.rows);
  }
}

} // namespace
} // namespace server::terminal_session
