// Links in chat messages: which local path a link names, and what a click does on this client's
// own server and on a remote one.
#include <gtest/gtest.h>

#include "client/chat/message_links.h"

#include "client/kit/test/fake_core.h"

namespace client::chat::test {
namespace {

TEST(MessageLinks, FilePaths) {
  struct Case {
    const char* link;
    const char* working_dir;
    std::optional<QString> path;
  };
  const Case cases[] = {
      {"file://localhost/tmp/a.txt#L3", "", "/tmp/a.txt"},
      {"file:///tmp/a%20b.txt:4", "", "/tmp/a b.txt"},
      {"file://other/tmp/a.txt", "", std::nullopt},
      {"docs/guide.md:40:2", "/home/me/project", "/home/me/project/docs/guide.md"},
      {"  src/notes.md:12  ", "/repo", "/repo/src/notes.md"},
      {"/abs/path.txt:9", "/repo", "/abs/path.txt"},
      {"notes.md", "", "notes.md"},
      {"notes:1:2:3", "/r", std::nullopt},    // a scheme "notes"
      {"notes.md:12", "/repo", std::nullopt}, // a scheme "notes.md"
      {"https://example.com/a", "/repo", std::nullopt},
      {"//host/share/a", "/repo", std::nullopt},
      {"", "/repo", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_link_file_path(c.link, c.working_dir), c.path) << c.link;
  EXPECT_EQ(strip_location_suffix("notes:1:2:3"), "notes:1");
  EXPECT_EQ(strip_location_suffix("src/notes.md:12:5"), "src/notes.md");
  EXPECT_EQ(strip_location_suffix("plain"), "plain");
}

TEST(MessageLinks, LocalPathsOpenOnlyOnTheOwnServerAndFilesAskFirst) {
  const auto is_folder = [](const QString& p) { return p == "/repo/src" || p == "/tmp"; };
  struct Case {
    const char* link;
    bool local;
    LinkDecision want;
  };
  const Case cases[] = {
      {"https://example.com/x", false, {LinkAction::open_web, "https://example.com/x"}},
      {" http://example.com ", true, {LinkAction::open_web, "http://example.com"}},
      {"src", true, {LinkAction::open_folder, "/repo/src"}},
      {"file:///tmp", true, {LinkAction::open_folder, "/tmp"}},
      {"src/main.cpp:12", true, {LinkAction::ask_file, "/repo/src/main.cpp"}},
      {"/usr/bin/env", true, {LinkAction::ask_file, "/usr/bin/env"}},
      // A remote server's paths are not this machine's.
      {"src", false, {}},
      {"src/main.cpp:12", false, {}},
      {"file:///etc/passwd", false, {}},
      // Other schemes never open.
      {"vscode://file/x", true, {}},
      {"mailto:a@example.com", true, {}},
      {"notes.md:12", true, {}},
      {"", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_message_link(c.link, c.local, "/repo", is_folder), c.want) << c.link;
}

struct Opener : ::testing::Test {
  kit::test::FakeExternalApps apps;
  MessageLinkOpener opener;
  QStringList browsed;
  Opener() {
    apps.installed = {{"editor.desktop", "Editor", {}}, {"files.desktop", "Files", {}}};
    apps.preferences[kit::kOpenInAppPreference] = "files.desktop";
    opener.setPort(&apps);
    opener.setWorkingDirectory("/repo");
    opener.openUrl = [this](const QUrl& url) { browsed << url.toString(); };
    opener.isFolder = [](const QString& p) { return p == "/repo/src"; };
  }
};

TEST_F(Opener, FoldersOpenAtOnceInTheChosenApplication) {
  opener.open("src");
  EXPECT_EQ(apps.calls, (QStringList{"list", "open files.desktop /repo/src"}));
  EXPECT_TRUE(opener.pendingPath().isEmpty());
}

TEST_F(Opener, AFileWaitsForTheUsersYes) {
  opener.open("src/main.cpp:3");
  EXPECT_EQ(opener.pendingPath(), "/repo/src/main.cpp");
  EXPECT_TRUE(apps.calls.isEmpty());
  opener.dismiss();
  EXPECT_TRUE(opener.pendingPath().isEmpty());
  EXPECT_TRUE(apps.calls.isEmpty());

  opener.open("src/main.cpp:3");
  opener.confirm();
  EXPECT_EQ(apps.calls, (QStringList{"list", "open files.desktop /repo/src/main.cpp"}));
  EXPECT_TRUE(opener.pendingPath().isEmpty());
}

// A remote server's paths are not this machine's; the phone's opener takes no path at all, even
// beside its own server.
TEST_F(Opener, ARemoteServerAndThePhoneOpenOnlyWebLinks) {
  struct Case {
    const char* name;
    bool own_server;
    bool web_only;
  };
  for (const Case& c : {Case{"remote server", false, false}, Case{"phone", true, true}}) {
    apps.calls.clear();
    browsed.clear();
    apps.serverStart = c.own_server;
    opener.setWebOnly(c.web_only);
    for (const char* link : {"src", "src/main.cpp", "file:///etc/passwd", "mailto:a@b.c",
                             "https://example.com/docs", " http://example.com/a "})
      opener.open(link);
    EXPECT_TRUE(apps.calls.isEmpty()) << c.name;
    EXPECT_TRUE(opener.pendingPath().isEmpty()) << c.name;
    EXPECT_EQ(browsed, (QStringList{"https://example.com/docs", "http://example.com/a"})) << c.name;
  }
}

TEST_F(Opener, TheFirstApplicationServesWithoutAStoredChoiceAndAFailureRefreshesTheList) {
  apps.preferences.clear();
  apps.nextOpen = kit::OpenOutcome::platform_error;
  bool opened = true;
  open_in_selected_app(apps, "/repo/src", [&](bool ok) { opened = ok; });
  EXPECT_FALSE(opened);
  EXPECT_EQ(apps.calls, (QStringList{"list", "open editor.desktop /repo/src", "list refresh"}));
}

} // namespace
} // namespace client::chat::test
