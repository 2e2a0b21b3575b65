// Fuzz target for the reader of `git worktree list --porcelain -z`: whatever git (or something in
// its place) prints, the entries are UTF-8 text and only the first one is the main worktree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/workspace/workspace.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = server::workspace::parse_worktree_porcelain(text);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.is_main != (i == 0) || !util::is_valid_utf8(e.path.native()) ||
        !util::is_valid_utf8(e.head) || (e.branch && !util::is_valid_utf8(*e.branch)))
      std::abort();
  }
  return 0;
}
