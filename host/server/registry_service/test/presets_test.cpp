// Terminal presets through the registry service, against a real store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>

#include "fixture.h"
#include "log/log.h"

namespace server::registry_service::test {
namespace {

using Kind = server::ServerError::Kind;

namespace pb = varo::registry::v1;

// The helpers save and list through the service, while `column` and `exec` open a second
// connection to the same database file. That way a test can see the stored text itself, or break
// the store under the running service.
class TerminalPresets : public RegistryFixture {
protected:
  std::expected<pb::SaveTerminalPresetResponse, server::ServerError>
  save(std::string id, std::string name, std::vector<std::string> args = {},
       std::map<std::string, std::string> env = {}, std::string command = "htop") {
    pb::SaveTerminalPresetRequest r;
    auto* p = r.mutable_preset();
    p->set_id(id);
    p->set_name(name);
    p->set_command(command);
    for (auto& a : args)
      p->add_args(a);
    for (auto& [k, v] : env)
      (*p->mutable_env())[k] = v;
    return run(server_->save_terminal_preset(r));
  }
  // Ids in the order the service lists them. A failed listing marks the test as failed and gives
  // an empty list, so the caller goes on to its own checks.
  std::vector<std::string> ids() {
    auto r = run(server_->list_terminal_presets({}));
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r) {
      for (const auto& p : r->presets())
        out.push_back(p.id());
    }
    return out;
  }
  // First column of the first row as text. A statement that does not compile or finds no row gives
  // an empty string, which then fails the caller's comparison.
  std::string column(const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open((home_ / "varo.db").c_str(), &handle);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text belongs to the statement and is gone after this call, so it was copied into `out`
    // above. The statement must also be finalized before the close, because sqlite3_close refuses
    // while one is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
  }
  void exec(const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open((home_ / "varo.db").c_str(), &handle);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }
};

TEST_F(TerminalPresets, SaveRefusesBadInputAndStoresNothing) {
  // The store may already hold presets of its own, so the test compares with this list and not
  // with an empty one.
  const auto before = ids();
  // A request with no preset in it at all, which is refused with another message than a preset
  // whose name is blank.
  pb::SaveTerminalPresetRequest empty;
  auto none = run(server_->save_terminal_preset(empty));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(none.error().to_string(), "preset is required");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Names are trimmed before they are judged: a blank name counts as missing, and ` 1ABC ` is
  // quoted back as `1ABC`. One bad environment name refuses the whole preset even when a good one
  // stands next to it.
  const Case cases[] = {
      {"", {}, "preset name is required"},
      {" \t ", {}, "preset name is required"},
      {"ok", {{"A B", "x"}}, "preset environment name `A B` is not a valid shell variable name"},
      {"ok",
       {{" 1ABC ", "x"}},
       "preset environment name `1ABC` is not a valid shell variable name"},
      {"ok",
       {{"X=$(id)", "x"}},
       "preset environment name `X=$(id)` is not a valid shell variable name"},
      {"ok",
       {{"A;rm", "x"}, {"GOOD", "y"}},
       "preset environment name `A;rm` is not a valid shell variable name"},
      {"ok",
       {{"NAME-1", "x"}},
       "preset environment name `NAME-1` is not a valid shell variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = save("p1", c.name, {}, c.env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(ids(), before);
}

TEST_F(TerminalPresets, SaveTrimsAndStoresTheCompactForms) {
  auto capture = logging::capture_for_tests("info");
  // Id, name, command, arguments and environment names are trimmed, and arguments or names left
  // blank are dropped. Environment values are kept as given, since spaces may be part of them.
  auto r = save("  mine  ", "  My tool ", {" word ", "", "   ", "two"},
                {{" _Name1 ", "  spaced  "}, {"   ", "dropped"}, {"ALPHA", "a"}}, "  run  ");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& p = r->preset();
  EXPECT_EQ(p.id(), "mine");
  EXPECT_EQ(p.name(), "My tool");
  EXPECT_EQ(p.command(), "run");
  EXPECT_EQ(std::vector<std::string>(p.args().begin(), p.args().end()),
            (std::vector<std::string>{"word", "two"}));
  // Three entries went in; the one with the blank name is gone.
  EXPECT_EQ(p.env().size(), 2u);
  EXPECT_EQ(p.env().at("_Name1"), "  spaced  ");
  EXPECT_EQ(column("SELECT args_json FROM terminal_presets WHERE id = 'mine'"),
            R"(["word","two"])");
  // Keys are stored in byte order, so the same environment gives the same text: `ALPHA` comes
  // before `_Name1` because `A` is 0x41 and `_` is 0x5f.
  EXPECT_EQ(column("SELECT env_json FROM terminal_presets WHERE id = 'mine'"),
            R"({"ALPHA":"a","_Name1":"  spaced  "})");
  // The stored time is text in UTC with a `+00:00` offset and no fraction, or one of exactly
  // three, six or nine digits.
  const std::string created = column("SELECT created_at FROM terminal_presets WHERE id = 'mine'");
  EXPECT_TRUE(std::regex_match(
      created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created;
  bool logged = false;
  for (const auto& e : capture->events()) {
    if (e.message == "terminal preset saved") {
      logged = true;
      EXPECT_EQ(e.target, "server::registry");
      // The capture shows string fields with their quotes, hence the escaped ones here. The logged
      // id and name are the trimmed ones.
      EXPECT_EQ(e.field("preset_id"), "\"mine\"");
      EXPECT_EQ(e.field("name"), "\"My tool\"");
    }
  }
  EXPECT_TRUE(logged);

  // An empty command is allowed.
  auto shell = save("shell", "Shell", {}, {}, "");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->preset().command(), "");
}

// A preset whose program is not there says so, in the listing and in the save's answer.
TEST_F(TerminalPresets, SaysWhichPresetsProgramIsMissing) {
  const fs::path tool = home_ / "tool";
  const fs::path notes = home_ / "notes.txt";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(notes) << "text\n";
  // Both files exist and differ in their execute bit, so the cases below show that a file being
  // there is not enough.
  fs::permissions(tool, fs::perms::owner_all);
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
  // An empty command names no program and so misses none. A bare name such as `sh` is searched for
  // on PATH, after trimming, while a path is checked directly. A folder counts as missing even
  // though it exists.
  const struct {
    std::string id;
    std::string command;
    bool missing;
  } cases[] = {
      {"shell", "", false},
      {"on-path", "sh", false},
      {"spaced", "  sh ", false},
      {"absent", "no-such-program-7f3a", true},
      {"absolute", tool.string(), false},
      {"not-executable", notes.string(), true},
      {"gone", (home_ / "gone" / "tool").string(), true},
      {"folder", home_.string(), true},
  };
  std::map<std::string, bool> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = save(c.id, c.id, {}, {}, c.command);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->preset().program_missing(), c.missing);
    expected[c.id] = c.missing;
  }
  auto listed = run(server_->list_terminal_presets({}));
  ASSERT_TRUE(listed.has_value());
  for (const auto& p : listed->presets()) {
    // Presets that this test did not save are passed over; whether their programs exist depends on
    // the machine.
    if (expected.contains(p.id())) {
      EXPECT_EQ(p.program_missing(), expected[p.id()]) << p.id();
    }
  }
}

TEST_F(TerminalPresets, NewIdsAreFreshAndEditsKeepTheirPlace) {
  const auto seeded = ids();
  // An empty id and a blank one both ask for a new preset, and each call gets an id of its own.
  auto a = save("", "A");
  auto b = save(" ", "B");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->preset().id(), uuid)) << a->preset().id();
  EXPECT_TRUE(std::regex_match(b->preset().id(), uuid)) << b->preset().id();
  EXPECT_NE(a->preset().id(), b->preset().id());

  // Read before the edit, to show that saving under an existing id updates the row and leaves its
  // creation time alone.
  const std::string created =
      column("SELECT created_at FROM terminal_presets WHERE id = '" + a->preset().id() + "'");
  auto edited = save(a->preset().id(), "A again", {"x"});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->preset().name(), "A again");
  EXPECT_EQ(column("SELECT created_at FROM terminal_presets WHERE id = '" + a->preset().id() + "'"),
            created);
  // New presets go to the end in the order they were saved. The edit of the first one came after
  // the second was saved, yet it must not move it.
  auto expected = seeded;
  expected.push_back(a->preset().id());
  expected.push_back(b->preset().id());
  EXPECT_EQ(ids(), expected);
}

TEST_F(TerminalPresets, DeleteMatchesTheIdExactly) {
  ASSERT_TRUE(save("keep", "Keep").has_value());
  auto capture = logging::capture_for_tests("info");
  // Unlike save, delete does not trim: ` keep ` finds nothing although `keep` exists, and the
  // message quotes the spaces. Of the 100,000-character id the message keeps 256 characters and an
  // ellipsis.
  const std::pair<std::string, std::pair<Kind, std::string>> refused[] = {
      {"", {Kind::InvalidArgument, "preset_id is required"}},
      {" keep ", {Kind::NotFound, "terminal preset ` keep ` not found"}},
      {"nope", {Kind::NotFound, "terminal preset `nope` not found"}},
      // A status message must fit in the reply's trailers: a client's text is quoted in part.
      {std::string(100'000, 'i'),
       {Kind::NotFound, "terminal preset `" + std::string(256, 'i') + "...` not found"}},
  };
  for (const auto& [id, expected] : refused) {
    SCOPED_TRACE(id);
    pb::DeleteTerminalPresetRequest r;
    r.set_preset_id(id);
    auto got = run(server_->delete_terminal_preset(r));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), expected.first);
    EXPECT_EQ(got.error().to_string(), expected.second);
  }
  pb::DeleteTerminalPresetRequest r;
  r.set_preset_id("keep");
  EXPECT_TRUE(run(server_->delete_terminal_preset(r)).has_value());
  const auto left = ids();
  EXPECT_EQ(std::count(left.begin(), left.end(), "keep"), 0);
  std::size_t logged = 0;
  for (const auto& e : capture->events())
    logged += e.message == "terminal preset deleted" && e.field("preset_id") == "\"keep\"";
  // The refused calls above must not have logged a deletion of this preset, so exactly one line is
  // left.
  EXPECT_EQ(logged, 1u);
}

TEST_F(TerminalPresets, StoreFailuresAnswerInternal) {
  // Dropping the table through the second connection makes the service's next statements fail
  // inside the store, while its own connection stays open.
  exec("DROP TABLE terminal_presets");
  auto list = run(server_->list_terminal_presets({}));
  auto saved = save("x", "X");
  pb::DeleteTerminalPresetRequest r;
  r.set_preset_id("x");
  auto deleted = run(server_->delete_terminal_preset(r));
  for (const server::ServerError& s : {list.error(), saved.error(), deleted.error()}) {
    EXPECT_EQ(s.kind(), Kind::Internal);
    EXPECT_TRUE(s.to_string().starts_with("database error: ")) << s.to_string();
  }
}

TEST(PresetTime, ShowsAsManyFractionDigitsAsTheTimeNeeds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  // Fraction digits come in groups of three, as few as hold the value. 100ms gives `.100` and not
  // `.1`, while 5ns needs all nine digits, `.000000005`.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2026-01-02T03:04:05+00:00"},
      {123ms, "2026-01-02T03:04:05.123+00:00"},
      {100ms, "2026-01-02T03:04:05.100+00:00"},
      {123456us, "2026-01-02T03:04:05.123456+00:00"},
      {123456789ns, "2026-01-02T03:04:05.123456789+00:00"},
      {5ns, "2026-01-02T03:04:05.000000005+00:00"},
  };
  // Adding nanoseconds to whole seconds gives a nanosecond time, which is cast to the clock's own
  // tick. The nanosecond cases hold only where that tick is a nanosecond.
  for (const auto& [fraction, text] : cases)
    EXPECT_EQ(preset_time_text(time_point_cast<system_clock::duration>(base + fraction)), text);
}

TEST(ShellIdentifier, Table) {
  // Letters of both cases, digits after the first character, and underscores anywhere are
  // accepted.
  for (const char* ok : {"A", "_", "_a1", "PATH", "a_b_C9"})
    EXPECT_TRUE(is_shell_identifier(ok)) << ok;
  // The empty string and a leading digit are refused. So is an accented letter, here as its two
  // UTF-8 bytes, and a newline at the end, which a check that stops at the line's end would let
  // through.
  for (const char* bad : {"", "1A", "A-B", "A B", "A=B", "$A", "\xc3\xa9", "A\n"})
    EXPECT_FALSE(is_shell_identifier(bad)) << bad;
}

} // namespace
} // namespace server::registry_service::test
