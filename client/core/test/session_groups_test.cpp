// Grouping sessions by project folder, the keyed list model under
// reordering, and the creation screen's shared project choice.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/core/list_rows.h"
#include "client/core/proto_list_model.h"
#include "client/core/services.h"
#include "client/core/session_groups.h"
#include "client/core/session_list_state.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/fake_workspace_service.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/state_test_support.h"
#include "client/core/workspace_state.h"

namespace client::core {
namespace {

spb::Session session(const char* id, const char* workspacePath, qint64 seconds = 0) {
  spb::Session s;
  s.set_id(id);
  s.set_workspace_path(workspacePath);
  s.mutable_updated_at()->set_seconds(seconds);
  return s;
}

wpb::Workspace workspace(const char* path, const char* name = "") {
  wpb::Workspace w;
  w.set_workspace_path(path);
  w.set_name(name);
  return w;
}

TEST(PathBasename, LastNonEmptyPieceAtEitherSeparator) {
  const std::vector<std::pair<QString, QString>> cases{
      {"/w/repo", "repo"},
      {"/w/repo/", "repo"},
      {"C:\\Users\\me\\proj", "proj"},
      {"C:\\Users\\me\\proj\\", "proj"},
      {"a\\b/c", "c"},
      {"repo", "repo"},
      {"", ""},
      {"/", "/"},
      {"//\\/", "//\\/"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(pathBasename(path), expected) << path.toStdString();
  }
}

TEST(BuildSessionGroups, OneGroupPerProjectInOrderThenChatsLast) {
  const std::vector<spb::Session> sessions{
      session("s1", "/w/a"),       session("s2", ""),     session("s3", "/w/b/"),
      session("s4", "/w/unknown"), session("s5", "/w/a"), session("s6", "/w/a/.worktrees/x"),
  };
  const std::vector<wpb::Workspace> workspaces{workspace("/w/a", "Alpha"), workspace("/w/b/"),
                                               workspace("/w/empty")};
  const auto groups = buildSessionGroups(sessions, workspaces);
  ASSERT_EQ(groups.size(), 4U);
  struct Expected {
    const char* key;
    const char* title;
    std::vector<std::string> sessions;
    bool hasWorkspace;
  };
  const std::vector<Expected> expected{
      {"/w/a", "Alpha", {"s1", "s5"}, true},
      {"/w/b/", "b", {"s3"}, true}, // no name: the last path piece
      {"/w/empty", "empty", {}, true},
      {"", "Chats", {"s2"}, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(groups[i].key, expected[i].key);
    EXPECT_EQ(groups[i].title, expected[i].title);
    EXPECT_EQ(test::ids(groups[i].sessions), expected[i].sessions);
    EXPECT_EQ(groups[i].workspace.has_value(), expected[i].hasWorkspace);
  }
  EXPECT_EQ(groups[0].workspace->workspace_path(), "/w/a");

  const auto empty = buildSessionGroups({}, {});
  ASSERT_EQ(empty.size(), 1U);
  EXPECT_EQ(empty[0].title, "Chats");
  EXPECT_TRUE(empty[0].sessions.empty());
}

TEST(ProtoListModel, ReplacingByKeyKeepsTheModelConsistent) {
  ProtoListModel<spb::Session> model([](const spb::Session& s) { return s.id(); },
                                     core::sessionRow);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  const auto list = [](std::initializer_list<const char*> keys) {
    std::vector<spb::Session> out;
    for (const char* k : keys) {
      out.push_back(session(k, ""));
    }
    return out;
  };
  const std::vector<std::vector<spb::Session>> steps{
      list({"a", "b", "c"}),      list({"c", "a", "b"}), list({"b", "x", "c", "a"}),
      list({"a", "a", "b", "a"}), list({"b", "a"}),      list({}),
      list({"d", "e"}),           list({"e", "d", "e"}),
  };
  for (const auto& step : steps) {
    model.replace(step);
    EXPECT_EQ(test::ids(model.items()), test::ids(step));
    ASSERT_EQ(model.rowCount(), static_cast<int>(step.size()));
    for (int row = 0; row < model.rowCount(); ++row) {
      EXPECT_EQ(model.index(row).data(model.roleNames().key("id")).toString().toStdString(),
                step[static_cast<std::size_t>(row)].id());
    }
  }
  EXPECT_EQ(resets.size(), 0);
  EXPECT_EQ(changes.size(), 0); // same messages: only moves, inserts and removals

  auto renamed = list({"d", "e"});
  renamed[1].set_title("new title");
  model.replace(renamed);
  EXPECT_EQ(changes.size(), 1);
  EXPECT_EQ(model.index(1).data(model.roleNames().key("title")), "new title");
}

TEST(CreationWorkspacePath, OneObservableForTheApplication) {
  OptionalText& path = creationWorkspacePath();
  EXPECT_EQ(&path, &creationWorkspacePath());
  QSignalSpy changed(&path, &OptionalText::changed);
  path.set(QStringLiteral("/w/a"));
  path.set(QStringLiteral("/w/a"));
  EXPECT_EQ(changed.size(), 1);
  path.set(QString()); // a chat without a project is a value too
  EXPECT_TRUE(path.hasValue());
  EXPECT_EQ(path.value(), QString());
  EXPECT_EQ(changed.size(), 2);
  path.set(std::nullopt);
  EXPECT_FALSE(path.hasValue());
}

} // namespace
} // namespace client::core
