/*
 * Folds the diffs of completed tool calls into one net change per file. aggregate_message_rows
 * walks rows, parts and diffs in order and gives each diff to fold_diff, which keeps a path's
 * first old text and its latest new text in a shared map. The kind of change is then read off
 * those two texts, so the order of the rows matters.
 */
#include "server/session_changes/session_changes.h"

#include <map>
#include <variant>

#include "server/convert/stored.h"
#include "util/utf8.h"

namespace server::session_changes {

namespace ap = acp::protocol;
namespace pb = varo::session::v1;
using convert::StoredMessagePart;

namespace {

void fold_diff(std::map<std::string, FileState>& files, const ap::ToolCall& call,
               const ap::ToolCallDiff& diff) {
  std::string path = util::utf8_lossy(diff.path);
  if (path.empty()) {
    return;
  }
  std::optional<std::string> new_text;
  // A delete leaves the file without text, whatever new text its diff carries.
  if (call.kind != "delete") {
    new_text = diff.new_text;
  }
  // new_text is copied, not moved, because a path already in the map still needs it below.
  auto [it, inserted] = files.try_emplace(std::move(path), FileState{diff.old_text, new_text});
  if (inserted) {
    return;
  }
  FileState& state = it->second;
  // A missing text equals only another missing text: after a delete, a diff without old text
  // continues the chain, while one with old text "0" sets the flag, which then stays set.
  if (state.new_text != diff.old_text) {
    state.discontinuous = true;
  }
  state.new_text = std::move(new_text);
}

} // namespace

std::vector<pb::SessionFileChange> aggregate_message_rows(const std::vector<db::MessageRow>& rows) {
  std::map<std::string, FileState> files; // std::string orders by bytes
  for (const auto& row : rows) {
    for (const auto& part : convert::read_stored_message_parts(row.parts_json)) {
      const auto* p = std::get_if<StoredMessagePart::ToolCall>(&part.value);
      if (p == nullptr || p->tool_call.status != "completed") {
        continue;
      }
      for (const auto& item : p->tool_call.content) {
        if (const auto* diff = std::get_if<ap::ToolCallDiff>(&item)) {
          fold_diff(files, p->tool_call, *diff);
        }
      }
    }
  }
  std::vector<pb::SessionFileChange> out;
  for (const auto& [path, state] : files) {
    pb::SessionFileChangeKind kind;
    if (!state.old_text && state.new_text) {
      kind = pb::SESSION_FILE_CHANGE_KIND_ADDED;
    } else if (state.old_text && !state.new_text) {
      kind = pb::SESSION_FILE_CHANGE_KIND_DELETED;
    } else if (state.old_text && state.new_text && *state.old_text != *state.new_text) {
      kind = pb::SESSION_FILE_CHANGE_KIND_MODIFIED;
    } else {
      // Either the texts are equal, or both are missing because the file was created and later
      // deleted.
      continue;
    }
    auto& change = out.emplace_back();
    change.set_path(path);
    if (state.old_text) {
      change.set_old_text(*state.old_text);
    }
    if (state.new_text) {
      change.set_new_text(*state.new_text);
    }
    change.set_kind(kind);
    change.set_discontinuous(state.discontinuous);
  }
  return out;
}

} // namespace server::session_changes
