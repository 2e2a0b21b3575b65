/*
 * Sends pairing requests to a PairingServer and checks the gRPC status, the captured log lines and
 * what the pairing state has stored. The fixture gives each test fresh state, and call_pair blocks
 * on the runtime until the answer is there. Time comes from a clock that the tests advance
 * themselves, so expiry and the log's one-minute limit can be hit exactly. Steps within a test
 * share state and clock, so their order matters.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/error/status.h"
#include "server/pairing/pairing_server.h"
#include "server/security/hex.h"
#include "server/security/pairing_state.h"
#include "server/security/test/fixtures.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;

// A pairing service over a fresh pairing state, and the pairing token of its pairing URL.
class PairingServerTest : public server::security::test::PairedDevicesTest {
protected:
  void SetUp() override {
    PairedDevicesTest::SetUp();
    // The base SetUp has to run first: the pairing read here must already be stored in dir_.
    token_ = server::security::test::stored_pairing(dir_.path())->token;
    pairing_.emplace(state_);
  }

  auto call_pair(const std::string& pairing_token, const std::string& device_name) {
    varo::pairing::v1::PairRequest request;
    request.set_pairing_token(pairing_token);
    request.set_device_name(device_name);
    return runtime_.block_on(pairing_->pair(request));
  }

  std::string token_;
  rt::Runtime runtime_{{.workers = 1}};
  std::optional<server::pairing::PairingServer> pairing_;
};

TEST_F(PairingServerTest, AnswersAndLogsWithoutThePresentedToken) {
  const auto& token = token_;

  struct Case {
    const char* name;
    std::string pairing_token;
    std::string device_name;
    std::chrono::seconds later;
    grpc::StatusCode code;
    const char* message;
  };
  // Differs from the token in the last of its 64 characters only: a final '0' becomes '1' and
  // anything else becomes '0', so the two can never be equal.
  const std::string near_miss = token.substr(0, 63) + (token.back() == '0' ? "1" : "0");
  const Case cases[] = {
      {"empty token", "", "phone", 0s, grpc::StatusCode::INVALID_ARGUMENT,
       "pairing_token is required"},
      {"near miss", near_miss, "phone", 0s, grpc::StatusCode::UNAUTHENTICATED,
       "invalid pairing token"},
      {"valid", token, "phone", 0s, grpc::StatusCode::OK, ""},
      {"valid, empty name", token, "", 0s, grpc::StatusCode::OK, ""},
      {"expired", token, "late", 601s, grpc::StatusCode::UNAUTHENTICATED, "pairing token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is not set back between cases, so the one that advances it by 601 seconds has to
    // stay last. The two valid cases before it also show that a successful pairing does not use
    // the token up.
    clock_.advance(c.later);
    auto capture = logging::capture_for_tests("info");
    auto r = call_pair(c.pairing_token, c.device_name);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(state_->has_device_token_hash(server::security::token_hash(r->device_token())));
      ASSERT_EQ(capture->events().size(), 1U);
      EXPECT_EQ(capture->events()[0].message, "paired device");
      EXPECT_EQ(capture->events()[0].field("device_name"), "\"" + c.device_name + "\"");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(server::to_status(r.error()).error_code(), c.code);
      EXPECT_EQ(server::to_status(r.error()).error_message(), c.message);
    }
    for (const auto& line : capture->lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      // A logged near miss would give away 63 of the real token's characters.
      EXPECT_EQ(line.find(near_miss), std::string::npos) << line;
      if (r) {
        EXPECT_EQ(line.find(r->device_token()), std::string::npos) << line;
      }
    }
  }
}

// A client chooses the device name: neither a refused name nor a stored one may grow the log or
// the device-token file without bound.
TEST_F(PairingServerTest, DeviceNamesLongerThan256BytesAreRefusedFirstAndLoggedOnlyInPart) {
  const auto& token = token_;

  struct Case {
    const char* name;
    std::string pairing_token;
    std::string device_name;
    grpc::StatusCode code;
  };
  const std::string huge(4 << 20, 'n');
  // The second case has both faults and expects the name's error, which pins the order of the
  // checks. 257 and 256 bytes test the limit from both sides.
  const Case cases[] = {
      {"4 MiB name, valid token", token, huge, grpc::StatusCode::INVALID_ARGUMENT},
      {"4 MiB name checked before the token", "", huge, grpc::StatusCode::INVALID_ARGUMENT},
      {"257 bytes", token, std::string(257, 'x'), grpc::StatusCode::INVALID_ARGUMENT},
      {"256 bytes of a wrong token's request", "nope", std::string(256, 'w'),
       grpc::StatusCode::UNAUTHENTICATED},
      {"256 bytes", token, std::string(256, 'y'), grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::capture_for_tests("trace");
    auto r = call_pair(c.pairing_token, c.device_name);
    EXPECT_EQ(r ? grpc::StatusCode::OK : server::to_status(r.error()).error_code(), c.code);
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_EQ(r.error().to_string(), "device_name must be at most 256 bytes");
    }
    const bool refused = c.code != grpc::StatusCode::OK;
    std::size_t logged = 0;
    for (const auto& line : capture->lines()) {
      logged += line.size();
      if (refused) {
        // Each name is one letter repeated, so a run of kOutsideTextBytes + 1 letters would be
        // found whichever part of the name had been logged.
        EXPECT_EQ(line.find(c.device_name.substr(0, logging::kOutsideTextBytes + 1)),
                  std::string::npos)
            << line.size();
      }
    }
    EXPECT_LT(logged, refused ? 1024U : 2048U);
  }
  // Only the one accepted name was stored.
  const auto stored = util::read_file(state_->device_tokens_file());
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->size(), 1024U);
}

// Refused pairings cost a stranger nothing: the log gets the first refusal, then at most one line
// a minute saying how many it held back, whatever the reason for refusing.
TEST_F(PairingServerTest, RefusalsAreLoggedOnceAMinuteWithTheCountHeldBack) {
  auto capture = logging::capture_for_tests("info");
  auto refusals = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture->events()) {
      if (e.message == "pairing refused") {
        out.push_back(e.field("suppressed"));
      }
    }
    return out;
  };
  // Alternates a wrong token with an empty one to show that both reasons share one limit: of 100
  // refusals the first is logged with 0 and 99 are held back.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(call_pair(i % 2 == 0 ? "wrong" : "", "phone"));
  }
  EXPECT_EQ(refusals(), std::vector<std::string>{"0"});
  clock_.advance(59s);
  EXPECT_FALSE(call_pair("wrong", "phone"));
  EXPECT_EQ(refusals().size(), 1U);
  // A pairing that succeeds is always logged and does not count as held back.
  ASSERT_TRUE(call_pair(token_, "tablet"));
  // 59 s plus 1 s completes the minute, so the next refusal is logged, here for its overlong name.
  // It reports 99 + 1 = 100 held back and starts a new minute, which silences the one after it.
  clock_.advance(1s);
  EXPECT_FALSE(call_pair("wrong", std::string(300, 'n')));
  EXPECT_EQ(refusals(), (std::vector<std::string>{"0", "100"}));
  EXPECT_FALSE(call_pair("wrong", "phone"));
  EXPECT_EQ(refusals().size(), 2U);
}

} // namespace
