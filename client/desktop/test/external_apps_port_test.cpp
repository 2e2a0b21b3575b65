#include "client/desktop/external_apps_port.h"

#include <gtest/gtest.h>

#include "client/core/test/memory_stores.h"
#include "client/kit/open_in_app.h"

namespace client::desktop {
namespace {

QVariantList twoApps() {
  return {QVariantMap{{"id", "org.example.Editor.desktop"},
                      {"name", "Editor"},
                      {"icon", QByteArray("png")}},
          QVariantMap{{"name", "no id"}},
          QVariantMap{
              {"id", "org.example.Files.desktop"}, {"name", "Files"}, {"icon", QByteArray("png")}}};
}

struct ChannelApps : ::testing::Test {
  MethodChannels channels;
  std::shared_ptr<core::test::MemoryPrefs> prefs = std::make_shared<core::test::MemoryPrefs>();
  ChannelExternalApps port{channels, nullptr, prefs};
  int lists = 0;
  MethodResult listAnswer = QVariant(twoApps());

  void SetUp() override {
    channels.setHandler(kExternalAppsChannel, [this](const MethodCall& call, Reply reply) {
      if (call.method == "list") {
        ++lists;
        reply(listAnswer);
      }
    });
  }
  std::vector<kit::ExternalApp> list(bool refresh) {
    std::vector<kit::ExternalApp> got;
    port.listApps(refresh, [&](std::vector<kit::ExternalApp> apps) { got = std::move(apps); });
    return got;
  }
};

TEST_F(ChannelApps, ListsOnceThenFromTheCacheUnlessRefreshed) {
  const auto first = list(false);
  ASSERT_EQ(first.size(), 2u); // the entry without an id is left out
  EXPECT_EQ(first[0].id, "org.example.Editor.desktop");
  EXPECT_EQ(first[1].name, "Files");
  EXPECT_EQ(list(false).size(), 2u);
  EXPECT_EQ(lists, 1);
  listAnswer = QVariant(QVariantList{twoApps().front()});
  EXPECT_EQ(list(true).size(), 1u);
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(list(false).size(), 1u);
  EXPECT_EQ(lists, 2);
}

TEST_F(ChannelApps, AFailedOrEmptyListIsNotKept) {
  listAnswer = std::unexpected(ChannelError::platform("failed", "no"));
  EXPECT_TRUE(list(false).empty());
  listAnswer = QVariant(QVariantList{});
  EXPECT_TRUE(list(false).empty());
  listAnswer = QVariant(twoApps());
  EXPECT_EQ(list(false).size(), 2u);
  EXPECT_EQ(lists, 3);
  // No host at all: nothing to offer.
  channels.removeHandler(kExternalAppsChannel);
  EXPECT_TRUE(list(true).empty());
}

TEST(ExternalAppsPort, OpenOutcomes) {
  struct Case {
    MethodResult result;
    kit::OpenOutcome outcome;
  };
  const Case cases[] = {
      {QVariant(), kit::OpenOutcome::opened},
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

TEST_F(ChannelApps, OpensThroughTheChannelAndKeepsTheChoice) {
  QVariantMap asked;
  channels.setHandler(kExternalAppsChannel, [&](const MethodCall& call, Reply reply) {
    asked = call.arguments.toMap();
    reply(call.method == "open" ? MethodResult(QVariant())
                                : std::unexpected(ChannelError::notImplemented("c", "m")));
  });
  std::optional<kit::OpenOutcome> outcome;
  port.openApp("org.example.Editor.desktop", "/w/varo", [&](kit::OpenOutcome o) { outcome = o; });
  EXPECT_EQ(outcome, kit::OpenOutcome::opened);
  EXPECT_EQ(asked.value("id").toString(), "org.example.Editor.desktop");
  EXPECT_EQ(asked.value("path").toString(), "/w/varo");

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
