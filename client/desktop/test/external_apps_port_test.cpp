#include "client/desktop/external_apps_port.h"

#include <gtest/gtest.h>

#include "client/core/test/memory_stores.h"
#include "client/kit/open_in_app.h"

namespace client::desktop {
namespace {

std::vector<kit::ExternalApp> twoApps() {
  return {{"org.example.Editor.desktop", "Editor", QByteArray("png")},
          {"org.example.Files.desktop", "Files", QByteArray("png")}};
}

// The shell's external applications, scripted.
struct ScriptedHost : ExternalAppsHost {
  int lists = 0;
  std::vector<kit::ExternalApp> listAnswer = twoApps();
  std::expected<void, ChannelError> openAnswer;
  QStringList opened;

  void listApps(std::function<void(std::vector<kit::ExternalApp>)> done) override {
    ++lists;
    done(listAnswer);
  }
  std::expected<void, ChannelError> openApp(const QString& id, const QString& path) override {
    opened << id << path;
    return openAnswer;
  }
};

struct ShellApps : ::testing::Test {
  ScriptedHost host;
  std::shared_ptr<core::test::MemoryPrefs> prefs = std::make_shared<core::test::MemoryPrefs>();
  ShellExternalApps port{&host, nullptr, prefs};

  std::vector<kit::ExternalApp> list(ShellExternalApps& from, bool refresh) {
    std::vector<kit::ExternalApp> got;
    from.listApps(refresh, [&](std::vector<kit::ExternalApp> apps) { got = std::move(apps); });
    return got;
  }
  std::vector<kit::ExternalApp> list(bool refresh) { return list(port, refresh); }
};

TEST_F(ShellApps, ListsOnceThenFromTheCacheUnlessRefreshed) {
  const auto first = list(false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "org.example.Editor.desktop");
  EXPECT_EQ(first[1].name, "Files");
  EXPECT_EQ(list(false).size(), 2u);
  EXPECT_EQ(host.lists, 1);
  host.listAnswer = {twoApps().front()};
  EXPECT_EQ(list(true).size(), 1u);
  EXPECT_EQ(host.lists, 2);
  EXPECT_EQ(list(false).size(), 1u);
  EXPECT_EQ(host.lists, 2);
}

TEST_F(ShellApps, AnEmptyListIsNotKept) {
  host.listAnswer = {};
  EXPECT_TRUE(list(false).empty());
  EXPECT_TRUE(list(false).empty());
  host.listAnswer = twoApps();
  EXPECT_EQ(list(false).size(), 2u);
  EXPECT_EQ(host.lists, 3);
  // No shell at all: nothing to offer.
  ShellExternalApps without{nullptr, nullptr, prefs};
  EXPECT_TRUE(list(without, true).empty());
}

TEST(ExternalAppsPort, OpenOutcomes) {
  struct Case {
    std::expected<void, ChannelError> result;
    kit::OpenOutcome outcome;
  };
  const Case cases[] = {
      {{}, kit::OpenOutcome::opened},
      {std::unexpected(ChannelError::platform("not_found", "gone")),
       kit::OpenOutcome::platform_error},
      {std::unexpected(ChannelError::missingHandler("c", "open")),
       kit::OpenOutcome::platform_error},
      {std::unexpected(ChannelError::notImplemented("c", "open")), kit::OpenOutcome::other_error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openOutcomeOf(c.result), c.outcome);
  }
}

TEST_F(ShellApps, OpensThroughTheShellAndKeepsTheChoice) {
  std::optional<kit::OpenOutcome> outcome;
  port.openApp("org.example.Editor.desktop", "/w/varo", [&](kit::OpenOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, kit::OpenOutcome::opened);
  EXPECT_EQ(host.opened, (QStringList{"org.example.Editor.desktop", "/w/varo"}));

  host.openAnswer = std::unexpected(ChannelError::platform("not_found", "gone"));
  port.openApp("gone.desktop", "/w/varo", [&](kit::OpenOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, kit::OpenOutcome::platform_error);
  ShellExternalApps without{nullptr, nullptr, prefs};
  without.openApp("org.example.Editor.desktop", "/w/varo",
                  [&](kit::OpenOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, kit::OpenOutcome::platform_error) << "no shell counts as the platform's";

  bool written = false;
  port.writePreference(kit::kOpenInAppPreference, "org.example.Editor.desktop",
                       [&] { written = true; });
  EXPECT_TRUE(written);
  std::optional<QString> read;
  port.readPreference(kit::kOpenInAppPreference, [&](std::optional<QString> v) { read = v; });
  EXPECT_EQ(read, "org.example.Editor.desktop");
  // Without a desktop server supervisor no start is held.
  EXPECT_FALSE(port.holdsServerStart());
}

} // namespace
} // namespace client::desktop
