/*
 * Follows real pipe descriptors through moves, reset and scope exit, and asks the system whether
 * they are still open.
 */
#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails when the
// number is not open.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UtilUniqueFd, ClosesOnceWhereverOwnershipEnds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    util::UniqueFd read_end(p[0]);
    util::UniqueFd write_end(p[1]);
    util::UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), p[0]);

    // Taking over another descriptor closes the one held before.
    moved = std::move(write_end);
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));

    moved.reset();
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(is_open(p[1]));
  }

  ASSERT_EQ(::pipe(p), 0);
  {
    util::UniqueFd a(p[0]);
    util::UniqueFd b(p[1]);
    a = std::move(a); // self-move keeps the descriptor
    EXPECT_TRUE(is_open(p[0]));
  }
  // Had the self-move dropped the descriptor without closing it, p[0] would still be open here.
  EXPECT_FALSE(is_open(p[0]));
  EXPECT_FALSE(is_open(p[1]));
  EXPECT_FALSE(util::UniqueFd().valid());
}

} // namespace
