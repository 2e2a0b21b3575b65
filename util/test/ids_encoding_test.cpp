/*
 * Checks identifiers and random bytes by their form and spread, and the hex, SHA-256 and Base32
 * encoders against fixed pairs of input and output. Random output has no expected value, so those
 * tests look at length, alphabet and repeats instead.
 */
#include "util/encoding.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(UtilIds, UuidV4Form) {
  // xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, lower-case hex, N one of 8, 9, a, b.
  const auto has_form = [](const std::string& id) {
    if (id.size() != 36) {
      return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = id[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    // Both places follow a dash: 14 opens the third group with the version, 19 opens the fourth,
    // where the leading variant bits 10 leave only 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = util::uuid_v4();
    EXPECT_TRUE(has_form(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilIds, RandomBytesLengthAndSpread) {
  EXPECT_TRUE(util::random_bytes(0).empty());
  const auto a = util::random_bytes(32);
  const auto b = util::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 256 random bits are practically impossible, so a match would point to a
  // repeating source.
  EXPECT_NE(a, b);
}

TEST(UtilEncoding, KnownVectors) {
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(util::hex_lower(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(util::hex_lower(""), "");

  struct Sha {
    std::string input;
    std::string hex;
  };
  const std::vector<Sha> sha = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : sha) {
    EXPECT_EQ(util::sha256_hex(c.input), c.hex);
    EXPECT_EQ(util::hex_lower(util::sha256(c.input)), c.hex);
    EXPECT_EQ(util::sha256(c.input).size(), 32u);
  }

  // RFC 4648 section 10, without padding.
  struct B32 {
    std::string input;
    std::string out;
  };
  // For example, "f" is 0x66, or 01100110. Cut into fives and filled with zeros it is 01100 11000,
  // that is 12 and 24, hence M and Y.
  const std::vector<B32> b32 = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      {std::string("\xff\xff\xff\xff\xff", 5), "77777777"},
      {std::string("\x00", 1), "AA"},
  };
  for (const auto& c : b32) {
    EXPECT_EQ(util::base32_encode(c.input), c.out) << c.input;
  }
}

} // namespace
