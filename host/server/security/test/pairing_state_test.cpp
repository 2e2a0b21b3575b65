#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "log/log.h"
#include "server/security/auth.h"
#include "server/security/hex.h"
#include "server/security/pairing_files.h"
#include "server/security/pairing_state.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using server::security::PairingOptions;
using server::security::PairingState;
using server::security::SecurityError;
using server::security::StoredDeviceTokens;
using server::security::StoredPairing;
using server::security::test::file_mode;
using server::security::test::ManualClock;
using server::security::test::read_text;
using server::security::test::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kFingerprint(64, 'a');

class SecurityPairing : public ::testing::Test {
protected:
  PairingOptions options(bool demo = false) const {
    return {.data_dir = dir_.path(),
            .connect_host = "192.168.1.20",
            .port = 50051,
            .fingerprint = kFingerprint,
            .demo = demo,
            .relay = std::nullopt,
            .clock = clock_.fn()};
  }
  std::shared_ptr<PairingState> prepare(bool demo = false) {
    auto state = PairingState::prepare(options(demo));
    EXPECT_TRUE(state) << state.error().to_string();
    return state ? *state : nullptr;
  }
  std::filesystem::path pairing_json() const { return dir_.path() / "pairing.json"; }
  std::filesystem::path tokens_json() const { return dir_.path() / "device_tokens.json"; }
  StoredPairing stored_pairing() const {
    return *server::security::parse_stored_pairing(read_text(pairing_json()));
  }
  StoredDeviceTokens stored_tokens() const {
    auto parsed = server::security::parse_stored_device_tokens(read_text(tokens_json()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(StoredDeviceTokens{});
  }
  std::string current_token() const { return stored_pairing().token; }

  TempDir dir_;
  ManualClock clock_{kNow};
};

TEST_F(SecurityPairing, PairingFileReuseRules) {
  struct Case {
    const char* name;
    std::optional<StoredPairing> on_disk;
    bool demo_now;
    bool reused;
  };
  const std::uint64_t now = kNow;
  const Case cases[] = {
      {"no file", std::nullopt, false, false},
      {"same mode, future expiry", StoredPairing{"t1", now + 100, false}, false, true},
      {"demo mode, future expiry", StoredPairing{"t1", now + 100, true}, true, true},
      {"expiry is now", StoredPairing{"t1", now, false}, false, false},
      {"expired", StoredPairing{"t1", now - 1, false}, false, false},
      {"demo token at a normal start", StoredPairing{"t1", now + 100, true}, false, false},
      {"normal token at a demo start", StoredPairing{"t1", now + 100, false}, true, false},
      {"expiry past any time point", StoredPairing{"t1", UINT64_MAX, false}, false, false},
      {"token of any form is kept", StoredPairing{"Tok-en_1.~", now + 1, false}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pairing_json());
    if (c.on_disk) {
      std::ofstream(pairing_json()) << server::security::to_json(*c.on_disk);
      ::chmod(pairing_json().c_str(), 0644);
    }
    auto state = prepare(c.demo_now);
    ASSERT_TRUE(state);
    const auto stored = stored_pairing();
    EXPECT_EQ(file_mode(pairing_json()), 0600U);
    if (c.reused) {
      EXPECT_EQ(stored, *c.on_disk);
      EXPECT_EQ(state->pair_expires_at(), std::chrono::system_clock::time_point{} +
                                              std::chrono::seconds(c.on_disk->expires_at));
    } else {
      const std::uint64_t lifetime = c.demo_now ? 2'592'000 : 600;
      EXPECT_TRUE(server::security::test::is_hex64(stored.token)) << stored.token;
      EXPECT_EQ(stored.expires_at, now + lifetime);
      EXPECT_EQ(stored.demo, c.demo_now);
      EXPECT_EQ(state->pair_expires_at(), clock_.now() + std::chrono::seconds(lifetime));
    }
    EXPECT_NE(state->pair_url().find("&token=" + stored.token + "&"), std::string::npos);
  }
}

TEST_F(SecurityPairing, ALinkInPlaceOfThePairingFileIsNeverFollowedToChangeAMode) {
  ASSERT_TRUE(prepare());
  const auto elsewhere = dir_.path() / "elsewhere.json";
  std::filesystem::rename(pairing_json(), elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  std::filesystem::create_symlink(elsewhere, pairing_json());

  auto capture = logging::capture_for_tests("warn");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(file_mode(elsewhere), 0644U);
  EXPECT_TRUE(capture->contains("symbolic link"));
}

TEST_F(SecurityPairing, UnreadablePairingFileStopsStartWithJsonError) {
  struct Case {
    const char* name;
    std::string text;
    const char* mentions;
  };
  const Case cases[] = {
      {"missing demo", R"({"token": "t", "expires_at": 5})", "demo"},
      {"missing token", R"({"expires_at": 5, "demo": false})", "token"},
      {"wrong type", R"({"token": "t", "expires_at": "5", "demo": false})", "expires_at"},
      {"negative expiry", R"({"token": "t", "expires_at": -5, "demo": false})", "expires_at"},
      {"fractional expiry", R"({"token": "t", "expires_at": 5.5, "demo": false})", "expires_at"},
      {"repeated key", R"({"token": "t", "token": "u", "expires_at": 5, "demo": false})", "token"},
      {"trailing text", R"({"token": "t", "expires_at": 5, "demo": false} x)", ""},
      {"not an object", R"(["t", 5, false])", ""},
      {"not JSON", "token=t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(pairing_json(), std::ios::trunc) << c.text;
    auto state = PairingState::prepare(options());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), SecurityError::Kind::Json);
    const auto text = state.error().to_string();
    EXPECT_TRUE(text.starts_with("failed to serialize pairing state: ")) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_EQ(read_text(pairing_json()), c.text); // left as it was
  }
  // Unknown keys are skipped.
  std::ofstream(pairing_json(), std::ios::trunc)
      << R"({"token": "t", "extra": [1, {"a": 1}], "expires_at": )" << kNow + 60
      << R"(, "demo": false})";
  auto state = prepare();
  ASSERT_TRUE(state);
  EXPECT_EQ(stored_pairing().token, "t");
}

TEST_F(SecurityPairing, FilesArePrettyJsonInMemberOrder) {
  EXPECT_EQ(server::security::to_json(StoredPairing{"abc", 5, true}),
            "{\n  \"token\": \"abc\",\n  \"expires_at\": 5,\n  \"demo\": true\n}");
  EXPECT_EQ(server::security::to_json(StoredDeviceTokens{}), "{\n  \"tokens\": []\n}");
  EXPECT_EQ(server::security::to_json(StoredDeviceTokens{{{"h", "n", 7}}}),
            "{\n  \"tokens\": [\n    {\n      \"token_hash\": \"h\",\n      \"device_name\": "
            "\"n\",\n      \"issued_at\": 7\n    }\n  ]\n}");
}

TEST_F(SecurityPairing, PairUrlItemsAndEscaping) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<server::relay_client::RelayPairInfo> relay;
    std::string expected_prefix;
    std::string expected_suffix;
  };
  const auto expires = std::to_string(kNow + 600);
  const Case cases[] = {
      {"IPv4", "192.168.1.20", std::nullopt,
       "varo://pair?host=192.168.1.20&port=50051&authority=varo.local&fingerprint=" + kFingerprint +
           "&token=",
       "&expires=" + expires},
      {"IPv6", "fe80::1%en0", std::nullopt, "varo://pair?host=fe80%3A%3A1%25en0&port=50051&",
       "&expires=" + expires},
      {"relay", "my mac.local",
       server::relay_client::RelayPairInfo{"https://relay.example/x y", "host-1"},
       "varo://pair?host=my%20mac.local&port=50051&",
       "&expires=" + expires + "&relay=https%3A%2F%2Frelay.example%2Fx%20y&host_id=host-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pairing_json());
    auto opts = options();
    opts.connect_host = c.host;
    opts.relay = c.relay;
    auto state = PairingState::prepare(opts);
    ASSERT_TRUE(state);
    const auto url = (*state)->pair_url();
    EXPECT_TRUE(url.starts_with(c.expected_prefix)) << url;
    EXPECT_TRUE(url.ends_with(c.expected_suffix)) << url;
    EXPECT_NE(url.find("&token=" + current_token() + "&expires="), std::string::npos) << url;
  }
}

TEST(SecurityQueryEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {":/?#&=+", "%3A%2F%3F%23%26%3D%2B"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::security::query_escape(c.in), c.out) << c.in;
  }
}

TEST_F(SecurityPairing, IssueDeviceTokenChecksThePairingToken) {
  auto state = prepare();
  ASSERT_TRUE(state);
  const auto token = current_token();

  auto first = state->issue_device_token(token, "phone");
  auto second = state->issue_device_token(token, "phone");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(server::security::test::is_hex64(*first));

  struct Case {
    const char* name;
    std::string presented;
    std::chrono::seconds later;
    const char* message;
  };
  const Case cases[] = {
      {"other text", "x", 0s, "invalid pairing token"},
      {"token with a blank", token + " ", 0s, "invalid pairing token"},
      {"upper-case token",
       [&] {
         auto t = token;
         for (auto& ch : t)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return t;
       }(),
       0s, "invalid pairing token"},
      {"at the expiry second", token, 600s, nullptr},
      {"one second after expiry", token, 601s, "pairing token expired"},
      {"wrong token after expiry", "x", 601s, "pairing token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_unix(kNow + c.later.count());
    auto r = state->issue_device_token(c.presented, "tablet");
    if (c.message == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST_F(SecurityPairing, DeviceTokensAreStoredOnlyAsHashes) {
  auto state = prepare();
  ASSERT_TRUE(state);
  const std::string names[] = {"phone", "", "Zoë's \xf0\x9f\x93\xb1"};
  std::vector<std::string> issued;
  for (const auto& name : names) {
    auto r = state->issue_device_token(current_token(), name);
    ASSERT_TRUE(r);
    issued.push_back(*r);
    clock_.advance(1s);
  }
  EXPECT_EQ(file_mode(tokens_json()), 0600U);
  const auto file = read_text(tokens_json());
  const auto stored = stored_tokens();
  ASSERT_EQ(stored.tokens.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file.find(issued[i]), std::string::npos);
    EXPECT_EQ(stored.tokens[i].token_hash, server::security::token_hash(issued[i]));
    EXPECT_EQ(stored.tokens[i].device_name, names[i]);
    EXPECT_EQ(stored.tokens[i].issued_at, static_cast<std::uint64_t>(kNow) + i);
  }
  // A restart loads them in file order.
  auto again = prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_device_token_hash(server::security::token_hash(issued[2])));
  EXPECT_EQ(again->list_devices({}, server::security::test::nobody_online).size(), 3U);
}

TEST_F(SecurityPairing, ThirtyThirdDeviceEvictsTheOldest) {
  auto state = prepare();
  ASSERT_TRUE(state);
  server::security::AuthInterceptor auth(state);
  auto capture = logging::capture_for_tests("info");
  std::vector<std::string> issued;
  for (int i = 0; i < 33; ++i) {
    auto r = state->issue_device_token(current_token(), "device-" + std::to_string(i));
    ASSERT_TRUE(r);
    issued.push_back(*r);
  }
  const auto stored = stored_tokens();
  ASSERT_EQ(stored.tokens.size(), 32U);
  EXPECT_EQ(stored.tokens.front().device_name, "device-1");
  EXPECT_EQ(stored.tokens.back().device_name, "device-32");

  std::size_t warnings = 0;
  for (const auto& e : capture->events()) {
    if (e.message ==
        "device token cap reached; evicted oldest tokens (those devices must re-pair)") {
      ++warnings;
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(e.field("evicted"), "1");
    }
  }
  EXPECT_EQ(warnings, 1U);

  auto md = [](const std::string& t) { return server::security::Metadata{"Bearer " + t}; };
  EXPECT_FALSE(auth.call(md(issued[0])));
  EXPECT_TRUE(auth.call(md(issued[1])));
  EXPECT_TRUE(auth.call(md(issued[32])));
}

TEST_F(SecurityPairing, ConcurrentPairingsLeaveAConsistentFile) {
  auto state = prepare();
  ASSERT_TRUE(state);
  const auto pairing_token = current_token();
  constexpr int kPairings = 100;
  // Each round races 100 pairings; a stale snapshot written last would show in any of them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> issued(kPairings);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kPairings; ++i) {
        threads.emplace_back([&, i] {
          auto r = state->issue_device_token(pairing_token, "device-" + std::to_string(i));
          issued[static_cast<std::size_t>(i)] = r.value_or("");
        });
      }
    }
    std::set<std::string> issued_hashes;
    for (const auto& t : issued) {
      ASSERT_FALSE(t.empty());
      issued_hashes.insert(server::security::token_hash(t));
    }
    EXPECT_EQ(issued_hashes.size(), static_cast<std::size_t>(kPairings));

    // The file holds exactly what the server holds: the 32 most recent pairings.
    const auto stored = stored_tokens();
    ASSERT_EQ(stored.tokens.size(), 32U);
    std::set<std::string> stored_hashes;
    for (const auto& t : stored.tokens) {
      EXPECT_TRUE(issued_hashes.contains(t.token_hash));
      EXPECT_TRUE(state->has_device_token_hash(t.token_hash));
      stored_hashes.insert(t.token_hash);
    }
    EXPECT_EQ(stored_hashes.size(), 32U);
    std::size_t accepted = 0;
    for (const auto& h : issued_hashes) {
      accepted += state->has_device_token_hash(h) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 32U);
    // And a restart sees the same devices.
    auto again = prepare();
    ASSERT_TRUE(again);
    for (const auto& h : stored_hashes) {
      EXPECT_TRUE(again->has_device_token_hash(h));
    }
  }
}

TEST_F(SecurityPairing, CorruptDeviceTokenFileStartsEmptyAndIsRewrittenByNextPairing) {
  const std::string cases[] = {
      "{not json",
      R"({"tokens": [{"token_hash": "h", "device_name": "n"}]})",
      R"({"tokens": {}})",
      R"({"tokens": []} trailing)",
      R"({"tokens": [], "tokens": []})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::ofstream(tokens_json(), std::ios::trunc) << text;
    auto capture = logging::capture_for_tests("info");
    auto state = prepare();
    ASSERT_TRUE(state);
    EXPECT_TRUE(capture->contains("failed to load device tokens; devices must re-pair"));
    EXPECT_TRUE(state->list_devices({}, server::security::test::nobody_online).empty());
    EXPECT_EQ(read_text(tokens_json()), text); // untouched until the next pairing
    ASSERT_TRUE(state->issue_device_token(current_token(), "new"));
    EXPECT_EQ(stored_tokens().tokens.size(), 1U);
  }
  // A readable file is announced with its count.
  auto capture = logging::capture_for_tests("info");
  ASSERT_TRUE(prepare());
  bool announced = false;
  for (const auto& e : capture->events()) {
    if (e.message == "loaded paired device tokens") {
      announced = true;
      EXPECT_EQ(e.field("devices"), "1");
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(SecurityPairing, RotationReplacesOnlyAnExpiredToken) {
  auto state = prepare();
  ASSERT_TRUE(state);
  const auto first = current_token();
  EXPECT_FALSE(state->rotate_if_expired());
  clock_.advance(600s);
  EXPECT_FALSE(state->rotate_if_expired()); // the expiry second itself is still valid
  clock_.advance(1s);
  auto capture = logging::capture_for_tests("info");
  auto url = state->rotate_if_expired();
  ASSERT_TRUE(url);
  EXPECT_TRUE(capture->contains("pairing token expired; rotated"));
  const auto second = current_token();
  EXPECT_NE(second, first);
  EXPECT_EQ(*url, state->pair_url());
  EXPECT_NE(url->find("&token=" + second + "&"), std::string::npos);
  EXPECT_EQ(stored_pairing().expires_at, static_cast<std::uint64_t>(kNow + 601 + 600));
  EXPECT_FALSE(state->issue_device_token(first, "old"));
  EXPECT_TRUE(state->issue_device_token(second, "new"));
  for (const auto& line : capture->lines()) {
    EXPECT_EQ(line.find(second), std::string::npos) << line;
  }
}

TEST_F(SecurityPairing, WriteFailuresAreWarningsAfterStart) {
  auto state = prepare();
  ASSERT_TRUE(state);
  const auto first = current_token();
  // A folder where each file should go makes every replacement fail, whoever runs the test.
  std::filesystem::rename(pairing_json(), dir_.path() / "kept.json");
  std::filesystem::create_directories(pairing_json() / "x");
  std::filesystem::create_directories(tokens_json() / "x");
  auto capture = logging::capture_for_tests("info");

  auto device = state->issue_device_token(first, "phone");
  ASSERT_TRUE(device);
  EXPECT_TRUE(capture->contains(
      "failed to persist device tokens; paired devices will not survive restart"));
  EXPECT_TRUE(state->has_device_token_hash(server::security::token_hash(*device)));

  clock_.advance(601s);
  auto url = state->rotate_if_expired();
  ASSERT_TRUE(url);
  EXPECT_TRUE(capture->contains("failed to persist rotated pairing token"));
  EXPECT_EQ(url->find("&token=" + first + "&"), std::string::npos); // the new one is in force
  EXPECT_FALSE(state->issue_device_token(first, "late"));
  for (const auto& line : capture->lines()) {
    EXPECT_EQ(line.find(*device), std::string::npos) << line;
  }
}

TEST_F(SecurityPairing, StartFailsWhenThePairingFileCannotBeWritten) {
  // The data folder's place is taken by a file.
  std::ofstream(dir_.path() / "file") << "x";
  auto opts = options();
  opts.data_dir = dir_.path() / "file" / "data";
  auto state = PairingState::prepare(opts);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), SecurityError::Kind::Io);
  EXPECT_TRUE(state.error().to_string().starts_with("io error: ")) << state.error().to_string();
}

TEST_F(SecurityPairing, NoTokenReachesALogLine) {
  auto capture = logging::capture_for_tests("trace");
  auto state = prepare();
  ASSERT_TRUE(state);
  const auto pairing_token = current_token();
  std::vector<std::string> secrets{pairing_token};
  for (int i = 0; i < 34; ++i) {
    auto r = state->issue_device_token(pairing_token, "d");
    ASSERT_TRUE(r);
    secrets.push_back(*r);
  }
  (void)state->issue_device_token(pairing_token + "x", "d");
  clock_.advance(700s);
  (void)state->issue_device_token(pairing_token, "d");
  ASSERT_TRUE(state->rotate_if_expired());
  secrets.push_back(current_token());
  ASSERT_FALSE(capture->lines().empty());
  for (const auto& line : capture->lines()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("varo://"), std::string::npos) << line;
  }
}

} // namespace
