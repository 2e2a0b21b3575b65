/*
 * Tests how a bearer token is read from call metadata and how the interceptor judges it. The
 * parsing tests need no state, while the SecurityAuth tests pair a device in a temporary folder
 * and send its token through an AuthInterceptor over the same pairing state. Time comes from the
 * fixture's manual clock, so the last-seen steps are exact.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "server/security/auth.h"
#include "server/security/bearer.h"
#include "server/security/hex.h"
#include "server/security/pairing_state.h"
#include "util/encoding.h"
#include "util/ids.h"

namespace {

using namespace std::chrono_literals;
using server::security::AuthError;
using server::security::AuthInterceptor;
using server::security::bearer_token;
using server::security::Metadata;

TEST(SecurityBearer, ParsingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::string> token;
  };
  // The scheme is case-sensitive and must be followed by a blank, not a tab. Further blanks and
  // tabs around the token are dropped, but a blank inside it stays. Control and non-ASCII bytes
  // refuse the whole value, and so does a final newline, which is not trimmed like a tab.
  const Case cases[] = {
      {"plain", "Bearer abc", "abc"},
      {"blanks around and inside", "   Bearer   abc  \t", "abc"},
      {"tabs", "\tBearer \tabc\t", "abc"},
      {"lower-case scheme", "bearer abc", std::nullopt},
      {"upper-case scheme", "BEARER abc", std::nullopt},
      {"no blank after scheme", "Bearerabc", std::nullopt},
      {"tab instead of blank", "Bearer\tabc", std::nullopt},
      {"scheme only", "Bearer", std::nullopt},
      {"scheme and blanks", "Bearer      ", std::nullopt},
      {"scheme and tabs", "Bearer \t \t", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"other scheme", "Basic abc", std::nullopt},
      {"token with inner blank kept", "Bearer a b", "a b"},
      {"non-ASCII byte", "Bearer ab\xc3\xa9", std::nullopt},
      {"control byte", "Bearer ab\x01", std::nullopt},
      {"DEL byte", "Bearer ab\x7f", std::nullopt},
      {"newline", "Bearer ab\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearer_token(Metadata{c.authorization}), c.token) << c.name;
  }
}

TEST(SecurityBearer, MetadataTakesTheFirstAuthorizationValue) {
  // A multimap keeps equal keys in insertion order, so which value counts as the first is well
  // defined.
  std::multimap<std::string, std::string> map{
      {"authorization", "Bearer first"}, {"authorization", "Bearer second"}, {"x", "y"}};
  EXPECT_EQ(bearer_token(Metadata::from(map)), "first");
  // The longer key checks that the name is compared as a whole and not as a prefix.
  std::multimap<std::string, std::string> none{{"authorizationx", "Bearer a"}, {"a", "b"}};
  EXPECT_FALSE(Metadata::from(none).authorization);
}

class SecurityAuth : public server::security::test::PairedDevicesTest {
protected:
  // The base SetUp must run first, since pair() needs the state it creates.
  void SetUp() override {
    PairedDevicesTest::SetUp();
    device_token_ = pair("phone");
  }

  std::string device_token_;
};

TEST_F(SecurityAuth, AcceptsOnlyTheStoredDeviceToken) {
  AuthInterceptor auth(state_);
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool accepted;
  };
  // Near misses of a real token: its hash, its first 63 of 64 characters and its upper-case form
  // are refused, so the comparison is exact and the hash cannot stand in for the token.
  const Case cases[] = {
      {"device token", "Bearer " + device_token_, true},
      {"trimmed", "   Bearer " + device_token_ + "   ", true},
      {"lower-case bearer", "bearer " + device_token_, false},
      {"blanks only", "Bearer   ", false},
      {"missing", std::nullopt, false},
      {"pairing hash as token", "Bearer " + server::security::token_hash(device_token_), false},
      {"prefix of token", "Bearer " + device_token_.substr(0, 63), false},
      {"token upper-cased",
       "Bearer " +
           [&] {
             auto t = device_token_;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values.
             for (auto& ch : t)
               ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return t;
           }(),
       false},
  };
  for (const auto& c : cases) {
    auto r = auth.call(Metadata{c.authorization});
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      // A missing header and a wrong token give the same kind and text, so the caller cannot tell
      // them apart.
      EXPECT_EQ(r.error().kind(), AuthError::Kind::InvalidDeviceToken) << c.name;
      EXPECT_EQ(r.error().to_string(), "missing or invalid device token") << c.name;
    }
  }
}

TEST_F(SecurityAuth, TenThousandRandomTokensAreRefused) {
  AuthInterceptor auth(state_);
  for (int i = 0; i < 10'000; ++i) {
    // Same form as real tokens, plus a share of arbitrary printable ones.
    std::string token = util::hex_lower(util::random_bytes(32));
    if (i % 4 == 0) {
      token.clear();
      // Lengths run from 1 to 77, as i is a multiple of 4 here: i = 0 gives 1, i = 76 gives 77, i
      // = 80 gives 1 again.
      for (const char b : util::random_bytes(1 + i % 80)) {
        // Maps a byte to 33..126, printable ASCII without the blank, so the value is not refused
        // for its characters alone.
        token.push_back(static_cast<char>(33 + static_cast<unsigned char>(b) % 94));
      }
    }
    ASSERT_FALSE(auth.call(Metadata{"Bearer " + token})) << token;
  }
  // Shows that the refusals above do not come from an interceptor that refuses everything.
  ASSERT_TRUE(auth.call(Metadata{"Bearer " + device_token_}));
}

TEST_F(SecurityAuth, LastSeenIsRecordedAtMostEveryFiveSeconds) {
  AuthInterceptor auth(state_);
  const Metadata md{"Bearer " + device_token_};
  // Asks the pairing state directly, so reading the value does not pass through the interceptor
  // under test.
  auto last_seen = [&] {
    return state_->list_devices(md, server::security::test::nobody_online).at(0).last_seen_at;
  };
  EXPECT_FALSE(last_seen());

  struct Step {
    std::chrono::seconds advance;
    std::uint64_t expected;
  };
  const std::uint64_t t0 = 1'700'000'000;
  // The advances add up: calls come at t0, t0+4, t0+5, t0+8 and t0+10. The record moves when it is
  // 5 s old, so t0+8 keeps t0+5 and t0+10 replaces it.
  const Step steps[] = {
      {0s, t0},      {4s, t0},     // 4 s later: kept
      {1s, t0 + 5},  {3s, t0 + 5}, // 5 s after the record: replaced
      {2s, t0 + 10},
  };
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    ASSERT_TRUE(auth.call(md));
    EXPECT_EQ(last_seen(), s.expected);
  }
  // A clock that went backwards keeps the record.
  clock_.advance(-100s);
  ASSERT_TRUE(auth.call(md));
  EXPECT_EQ(last_seen(), t0 + 10);
  // Refused calls record nothing.
  clock_.advance(1000s);
  // By now the clock is at t0+910, where an accepted call would have replaced the record.
  ASSERT_FALSE(auth.call(Metadata{"Bearer x"}));
  EXPECT_EQ(last_seen(), t0 + 10);
}

} // namespace
