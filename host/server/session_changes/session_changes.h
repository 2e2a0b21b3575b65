// The per-file change summary of an agent session, folded from the diffs of its completed tool
// calls (GetSessionChanges).
//
//   auto changes = server::session_changes::aggregate_message_rows(co_await db.get_messages(id));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/db/rows.h"
#include "varo/session/v1/session.pb.h"

namespace server::session_changes {

// One path while the diffs are folded.
struct FileState {
  std::optional<std::string> old_text; // as the path's first diff found it
  std::optional<std::string> new_text; // latest; none when the file is gone
  bool discontinuous = false;          // a later diff did not start from the text before it
  bool operator==(const FileState&) const = default;
};

// Rows in storing order; changes in ascending byte order of path. A row whose parts cannot be
// read contributes nothing; a path whose text ends as it began yields no change.
[[nodiscard]] std::vector<varo::session::v1::SessionFileChange>
aggregate_message_rows(const std::vector<db::MessageRow>& rows);

} // namespace server::session_changes
