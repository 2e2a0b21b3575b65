/*
 * Checks the byte-limited output buffer against fixed expected strings and against a plain string
 * model that makes the same cut the slow way. The fixed cases pin down the edges, one long run
 * cuts inside a character at four mebibytes, and a seeded random run mixes appends with whole
 * replacements. An append reports only its own cut, so tests that need to know about earlier ones
 * add the results up.
 */
#include "pty/output_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pty {
namespace {

// The rule the ring must match: keep the last `limit` bytes, then drop leading continuation bytes.
struct Reference {
  std::string out;
  // Returns whether this append cut something. With limit 4, "a" and two euro signs are 7 bytes:
  // erasing 3 leaves ac e2 82 ac, then the stray ac goes and one euro sign stays.
  bool append(std::string_view bytes, std::size_t limit) {
    out.append(bytes);
    if (out.size() <= limit) {
      return false;
    }
    out.erase(0, out.size() - limit);
    while (!out.empty() && (static_cast<unsigned char>(out.front()) & 0xC0) == 0x80) {
      out.erase(0, 1);
    }
    return true;
  }
};

TEST(PtyBuffer, CutsAtLimitOnCharacterBoundary) {
  const std::string euro = "\xe2\x82\xac"; // three bytes
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::string> chunks;
    std::string expected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"exactly at limit", 4, {"ab", "cd"}, "abcd", false},
      {"one byte over", 4, {"abcd", "e"}, "bcde", true},
      {"cut inside a character", 4, {"a" + euro + euro}, euro, true},
      {"cut leaves only continuation bytes", 2, {euro}, "", true},
      {"limit zero", 0, {"x"}, "", true},
      {"limit zero, empty chunk", 0, {""}, "", false},
      {"chunk larger than limit", 3, {"a", "0123456789"}, "789", true},
      {"empty chunk", 4, {"ab", ""}, "ab", false},
      {"wraps several times", 5, {"abc", "def", "ghi", "jk"}, "ghijk", true},
  };
  for (const auto& c : cases) {
    OutputBuffer buf;
    bool truncated = false;
    for (const auto& chunk : c.chunks) {
      // The append stands left of the || so that it still runs once truncated is true.
      truncated = buf.append(chunk, c.limit) || truncated;
    }
    EXPECT_EQ(buf.copy(), c.expected) << c.name;
    EXPECT_EQ(buf.size(), c.expected.size()) << c.name;
    EXPECT_EQ(truncated, c.truncated) << c.name;
  }
}

TEST(PtyBuffer, FourMebibyteCutKeepsWholeCharacters) {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  // Four-byte characters do not divide the limit evenly with a one-byte lead, so the cut lands
  // inside one.
  const std::string smile = "\xf0\x9f\x98\x80";
  std::string chunk = "x";
  while (chunk.size() < 8192) {
    chunk += smile;
  }
  OutputBuffer buf;
  Reference ref;
  bool truncated = false;
  // Each chunk is 8193 bytes, so 515 appends push out 25091 bytes; that is 512 bytes into a chunk,
  // on the last byte of a character, and one more byte is dropped.
  for (std::size_t total = 0; total < kLimit + 3 * 8192; total += chunk.size()) {
    truncated = buf.append(chunk, kLimit) || truncated;
    ref.append(chunk, kLimit);
  }
  ASSERT_TRUE(truncated);
  const std::string out = buf.copy();
  EXPECT_EQ(out, ref.out);
  EXPECT_LE(out.size(), kLimit);
  // At most three continuation bytes can follow a cut in a four-byte character.
  EXPECT_GT(out.size(), kLimit - 4);
  EXPECT_NE(static_cast<unsigned char>(out.front()) & 0xC0, 0x80);
}

TEST(PtyBuffer, ReplaceThenAppendCutsToLimit) {
  OutputBuffer buf;
  buf.append("0123", 4);
  buf.append("45", 4);                    // ring form
  buf.replace("a long replacement text"); // may exceed the limit until the next append
  EXPECT_EQ(buf.copy(), "a long replacement text");
  EXPECT_TRUE(buf.append("!", 4));
  EXPECT_EQ(buf.copy(), "ext!");
  EXPECT_FALSE(buf.append("", 4));
  EXPECT_EQ(buf.copy(), "ext!");
}

TEST(PtyBuffer, MatchesReferenceOnRandomChunks) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n";
  for (const std::size_t limit : {1u, 7u, 64u, 1000u}) {
    OutputBuffer buf;
    Reference ref;
    for (int i = 0; i < 2000; ++i) {
      // Lengths run from 0 to twice the limit plus 2, so some chunks alone exceed the limit.
      std::string chunk(rng() % (limit * 2 + 3), '\0');
      for (auto& c : chunk) {
        // Bytes are drawn singly, so broken characters occur too.
        c = alphabet[rng() % alphabet.size()];
      }
      if (rng() % 50 == 0) {
        buf.replace(chunk);
        ref.out = chunk;
        continue;
      }
      EXPECT_EQ(buf.append(chunk, limit), ref.append(chunk, limit));
      ASSERT_EQ(buf.copy(), ref.out) << "limit " << limit << " step " << i;
    }
  }
}

} // namespace
} // namespace pty
