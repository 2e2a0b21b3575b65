/*
 * Checks the two texts an error with added context can give: a single line joined by colons,
 * outermost context first, and a longer report that puts the causes on lines of their own. One
 * table drives both forms.
 */
#include "util/error_chain.h"

#include <gtest/gtest.h>

namespace {

TEST(UtilErrorChain, ShortAndLongForms) {
  struct Case {
    util::ErrorChain error;
    std::string short_form;
    std::string long_form;
  };
  const util::ErrorChain root("varo server is already running");
  // A lone cause is listed bare, while two causes are numbered from 0, outermost first, as the
  // last case shows.
  const std::vector<Case> cases = {
      {root, "varo server is already running", "varo server is already running"},
      {root.context("failed to run server"), "failed to run server: varo server is already running",
       "failed to run server\n\nCaused by:\n    varo server is already running"},
      {util::ErrorChain("Permission denied (os error 13)")
           .context("failed to lock")
           .context("failed to run server"),
       "failed to run server: failed to lock: Permission denied (os error 13)",
       "failed to run server\n\nCaused by:\n    0: failed to lock\n    1: Permission denied (os "
       "error 13)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.short_form);
    EXPECT_EQ(c.error.report(), c.long_form);
  }
  // Adding context to a copy leaves the original alone.
  EXPECT_EQ(root.chain().size(), 1u);
}

} // namespace
