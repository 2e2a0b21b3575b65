/*
 * Checks demo mode's switch, its built-in index and agent, and its workspace folder. The switch is
 * tested both as a pure parser and through the real environment, while the workspace tests point
 * VARO_HOME at a temporary folder. Both variables are process-wide, so the tests unset them again.
 */
#include "server/demo/demo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/temp_dir.h"

namespace server::demo {
namespace {

TEST(DemoSwitch, ValuesThatSwitchItOn) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  // A word must match whole after trimming, so "true1" and "tr ue" stay off; the lone byte 0xff is
  // turned down as invalid UTF-8 before any comparison.
  const Case cases[] = {
      {"1", true},        {"on", true},       {"yes", true},    {"true", true},
      {" TRUE \t", true}, {"Yes", true},      {"\nOn\n", true}, {std::nullopt, false},
      {"", false},        {"0", false},       {"no", false},    {"off", false},
      {"y", false},       {"enabled", false}, {"true1", false}, {"\xff", false},
      {"tr ue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("<unset>"));
    EXPECT_EQ(is_on(c.value), c.on);
  }
}

// The variable changes within one process, so an answer cached from the first call would fail the
// second check.
TEST(DemoSwitch, EnabledReadsTheEnvironmentAtEveryCall) {
  ::setenv("VARO_DEMO", " Yes ", 1);
  EXPECT_TRUE(enabled());
  ::setenv("VARO_DEMO", "no", 1);
  EXPECT_FALSE(enabled());
  ::unsetenv("VARO_DEMO");
  EXPECT_FALSE(enabled());
}

TEST(DemoRegistry, HoldsTheOneBuiltInAgent) {
  auto index = registry_index();
  EXPECT_EQ(index.version, "demo");
  ASSERT_EQ(index.agents.size(), 1u);
  const auto& a = index.agents[0];
  EXPECT_EQ(a.id, "varo-demo-agent");
  EXPECT_EQ(a.name, "Varo Demo Agent");
  EXPECT_EQ(a.version, "0.1.3");
  EXPECT_EQ(a.description, "Deterministic ACP demo agent for Varo review and onboarding.");
  EXPECT_TRUE(a.repository.has_value());
  EXPECT_FALSE(a.website.has_value());
  EXPECT_EQ(a.authors.size(), 1u);
  EXPECT_EQ(a.license, "MIT");
  EXPECT_FALSE(a.icon.has_value());
  EXPECT_EQ(a.distribution, ::registry::Distribution{});
  // It survives the index's own JSON form, which the cache would use.
  auto back = ::registry::RegistryIndex::from_json_str(index.to_json_pretty());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, index);
}

TEST(DemoAgent, IsThisExecutableRunAsDemoAgent) {
  auto agent = installed_agent();
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(agent->agent_id, "varo-demo-agent");
  // canonical follows the link by a different route than the read_symlink call under test.
  EXPECT_EQ(agent->command, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(agent->args, std::vector<std::string>{"demo-agent"});
  EXPECT_TRUE(agent->env.empty());
}

// The fixture only names home/nested and does not create it, so the workspace's parents are
// missing when a test starts.
class DemoWorkspace : public ::testing::Test {
protected:
  DemoWorkspace() { ::setenv("VARO_HOME", (tmp_.path() / "home" / "nested").c_str(), 1); }
  ~DemoWorkspace() override { ::unsetenv("VARO_HOME"); }
  test_support::TempDir tmp_{"varo-demo"};
};

TEST_F(DemoWorkspace, IsCreatedWithItsParentsAndAnsweredCanonical) {
  auto first = prepare_workspace();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The temporary folder may itself lie behind a symlink, so the expected path starts from its
  // canonical form.
  EXPECT_EQ(*first, std::filesystem::canonical(tmp_.path()) / "home" / "nested" / "demo-workspace");
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  // The stream is a temporary, so the file is written and closed by the end of this statement; the
  // second call must then leave it in place.
  std::ofstream(*first / "user-file") << "kept";
  auto again = prepare_workspace();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(std::filesystem::exists(*first / "user-file"));
}

TEST_F(DemoWorkspace, AFileInItsPlaceIsAnError) {
  // The parents are made here so that a regular file can take the workspace's name;
  // create_directories then fails because the path exists but is no directory.
  std::filesystem::create_directories(tmp_.path() / "home" / "nested");
  std::ofstream(tmp_.path() / "home" / "nested" / "demo-workspace") << "x";
  EXPECT_FALSE(prepare_workspace().has_value());
}

} // namespace
} // namespace server::demo
