/*
 * Checks how hydrated_proto_session merges a live session with its stored row, changing only the
 * two titles from case to case.
 */
#include "server/session/read_models.h"

#include <gtest/gtest.h>

namespace server::session {
namespace {

TEST(HydratedProtoSession, LiveStateWithTheRowsTimesWorkspaceAndFallbackTitle) {
  db::SessionRow row{.id = "s",
                     .agent_id = "a",
                     .workspace_path = "/ws",
                     .cwd = "/ws/t",
                     .title = "Stored",
                     .created_at = "2024-05-01T10:20:30.999Z",
                     .updated_at = "not a time"};
  // No workspace path is given here, so the "/ws" expected below can come only from the row.
  acp::session::SessionInfo live{.session_id = "s", .agent_id = "a", .cwd = "/ws/t"};

  struct Case {
    std::optional<std::string> live_title;
    std::optional<std::string> row_title;
    std::optional<std::string> shown;
  };
  // A live title of nothing but whitespace, the wide space U+3000 included, counts as missing and
  // yields to the row's.
  const Case cases[] = {
      {std::nullopt, "Stored", "Stored"},
      {" \u3000\n", "Stored", "Stored"},
      {" \t", std::nullopt, std::nullopt},
      {"Live", "Stored", "Live"},
  };
  for (const auto& c : cases) {
    live.title = c.live_title;
    row.title = c.row_title;
    auto session = hydrated_proto_session(live, row);
    EXPECT_EQ(session.has_title(), c.shown.has_value());
    if (c.shown) {
      EXPECT_EQ(session.title(), *c.shown);
    }
    // Midnight is 1714521600 and 10:20:30 adds 37230; the .999 is dropped, not rounded up.
    EXPECT_EQ(session.created_at().seconds(), 1714558830);
    // A time that does not parse leaves the field unset instead of failing the conversion.
    EXPECT_FALSE(session.has_updated_at());
    EXPECT_EQ(session.workspace_path(), "/ws");
    EXPECT_EQ(session.kind(), varo::session::v1::SESSION_KIND_ACP);
    EXPECT_FALSE(session.has_terminal_exit());
  }
}

} // namespace
} // namespace server::session
