/*
 * Checks how protobuf records become rows of named values, and how a list model serves those rows.
 * The first test compares chosen values from a table of cases, the second unpacks the typed
 * records that agent and preset rows carry, and the third compares the name sets of sparse and
 * filled records. The last feeds session rows through a ProtoListModel and looks its roles up by
 * name.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "client/core/list_rows.h"
#include "client/core/proto_list_model.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"

namespace client::core {
namespace {

namespace spb = ::varo::session::v1;
namespace registry = ::varo::registry::v1;

// Each case: a row, and the values expected under some of its names (a null expectation: the
// name is there with a null value).
struct Case {
  const char* name;
  QVariantMap row;
  QVariantMap expected;
};

TEST(ListRows, NamedValuesPresenceAndDates) {
  spb::Session session;
  session.set_id("s1");
  session.set_agent_id("demo");
  session.set_kind(spb::SESSION_KIND_TERMINAL);
  // The time is split over seconds and nanoseconds: 1'700'000'000 s and 250'000'000 ns must come
  // out as 1'700'000'000'250 ms in the expected date.
  session.mutable_updated_at()->set_seconds(1'700'000'000);
  session.mutable_updated_at()->set_nanos(250'000'000);
  spb::Session titled;
  titled.set_title(""); // set to its default: still a title
  registry::Agent agent;
  agent.set_id("a");
  agent.set_update_available(true);
  agent.set_installed_version("1.0");
  agent.add_authors("Ann");
  registry::TerminalPreset preset;
  preset.set_id("p");
  preset.add_args("-l");
  (*preset.mutable_env())["TERM"] = "xterm";
  varo::workspace::v1::Worktree worktree;
  worktree.set_worktree_path("/w/a");
  worktree.set_is_main(true);

  // Expectations list just the names a case cares about, so a row may hold others without failing.
  // QVariant() expects a null value for an unset field, while QString() expects an empty string.
  const Case cases[] = {
      {"a session",
       core::sessionRow(session),
       {{"id", "s1"},
        {"agentId", "demo"},
        {"cwd", QString()},
        {"isTerminal", true},
        {"updatedAt", QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC)},
        {"title", QVariant()},
        {"createdAt", QVariant()}}},
      {"a title set to empty", core::sessionRow(titled), {{"title", QString()}}},
      {"an agent",
       agentRow(agent),
       {{"agentId", "a"},
        {"updateAvailable", true},
        {"installed", false},
        {"installedVersion", "1.0"},
        {"icon", QVariant()},
        {"authors", QStringList{"Ann"}}}},
      {"a preset",
       presetRow(preset),
       {{"presetId", "p"}, {"args", QStringList{"-l"}}, {"env", QVariantMap{{"TERM", "xterm"}}}}},
      {"a worktree",
       worktreeRow(worktree),
       {{"worktreePath", "/w/a"}, {"isMain", true}, {"branch", QVariant()}}},
  };
  for (const auto& c : cases) {
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      // This has to come first: value() returns a null QVariant for an absent name too, so a
      // missing name would otherwise pass as a null value.
      ASSERT_TRUE(c.row.contains(it.key())) << c.name << ": " << it.key().toStdString();
      const QVariant& got = c.row.value(it.key());
      // In Qt 6 a QVariant holding an empty QString is not null, so the expected QString() values
      // go to the equality check and an unset field cannot pass for an empty one.
      if (it.value().isNull()) {
        EXPECT_TRUE(got.isNull()) << c.name << ": " << it.key().toStdString();
      } else {
        EXPECT_EQ(got, it.value()) << c.name << ": " << it.key().toStdString();
      }
    }
  }
}

TEST(ListRows, AgentsAndPresetsHoldTheirRecordTyped) {
  registry::Agent agent;
  agent.set_id("a");
  agent.add_authors("Ann");
  // value() yields a default-constructed ListedAgent if the variant holds another type, so the id
  // and author checks also prove the stored type.
  const auto listed = agentRow(agent).value("agent").value<ListedAgent>();
  EXPECT_EQ(listed.agent.id(), "a");
  EXPECT_EQ(listed.agent.authors(0), "Ann");
  EXPECT_EQ(listed.iconUrl(), "");
  // The row is built again after the icon is set, covering iconUrl() both with and without one.
  agent.set_icon("https://cdn.example/a.svg");
  EXPECT_EQ(agentRow(agent).value("agent").value<ListedAgent>().iconUrl(),
            "https://cdn.example/a.svg");

  registry::TerminalPreset preset;
  preset.set_id("p");
  preset.set_name("Logs");
  (*preset.mutable_env())["TERM"] = "xterm";
  const auto listedPreset = presetRow(preset).value("preset").value<ListedPreset>();
  EXPECT_EQ(listedPreset.presetId(), "p");
  EXPECT_EQ(listedPreset.name(), "Logs");
  EXPECT_EQ(listedPreset.preset.env().at("TERM"), "xterm");
}

// A name that was left out when its field is unset would make the key lists differ. QVariantMap
// keeps its keys sorted, so the order of insertion plays no part.
TEST(ListRows, EveryRowOfAKindHoldsTheSameNames) {
  registry::Agent full;
  full.set_icon("i");
  full.set_repository("r");
  full.set_website("w");
  full.set_license("l");
  full.set_installed_version("1");
  EXPECT_EQ(agentRow(full).keys(), agentRow({}).keys());
  spb::Session titled;
  titled.set_title("t");
  titled.mutable_created_at()->set_seconds(1);
  EXPECT_EQ(core::sessionRow(titled).keys(), core::sessionRow({}).keys());
}

// Role numbers are not fixed here: each is found from its name through roleNames(). The session
// has no kind set, so isTerminal must be false rather than missing, and the size check rules out
// roles beyond the row's names.
TEST(ListRows, AListModelOffersEachNameAsARole) {
  ProtoListModel<spb::Session> model([](const spb::Session& s) { return s.id(); },
                                     core::sessionRow);
  spb::Session s;
  s.set_id("s1");
  s.set_title("Hello");
  model.replace({s});
  const auto roles = model.roleNames();
  EXPECT_EQ(model.index(0).data(roles.key("title")), "Hello");
  EXPECT_EQ(model.index(0).data(roles.key("isTerminal")), false);
  EXPECT_EQ(roles.size(), core::sessionRow({}).size());
}

} // namespace
} // namespace client::core
