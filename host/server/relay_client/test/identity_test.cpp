/*
 * Checks the host's signing key, the host id derived from it and the file the key is kept in. The
 * first two tests compare signatures and ids with known values and need no files. The others call
 * load_or_create_key on a path in a temporary folder and then look at the file itself: a missing
 * key is created, a good one is loaded and its mode tightened, and whatever else is found there
 * must survive untouched.
 */
#include "server/relay_client/identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/temp_dir.h"
#include "util/encoding.h"
#include "util/files.h"

namespace server::relay_client {
namespace {

namespace fs = std::filesystem;

// Takes two digits at a time, so "9d61" becomes the bytes 0x9d and 0x61; an odd last digit is
// dropped. std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The mask keeps the permission bits and drops the file type. A failed stat gives 0, which matches
// none of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777U : 0;
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(RelayIdentity, SignsAsRfc8032) {
  struct Case {
    const char* seed;
    const char* pub;
    std::string message;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(util::hex_lower(key->public_key()), c.pub);
    EXPECT_EQ(util::hex_lower(key->sign(c.message)), c.sig);
  }
  // A seed one byte short or long is refused, not padded or cut.
  EXPECT_FALSE(SigningKey::from_seed(std::string(31, 'k')));
  EXPECT_FALSE(SigningKey::from_seed(std::string(33, 'k')));
}

TEST(RelayIdentity, HostIdIsTruncatedDigestInLowerBase32) {
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Worked out independently of this code base.
  EXPECT_EQ(host_id_for_pubkey(pub), "eh7ddx5bksrgcytl7bkai36se4");
  for (char fill : {'\0', 'a', '\xff'}) {
    std::string id = host_id_for_pubkey(std::string(32, fill));
    // 26 characters of 5 bits hold 130 bits, just enough for 16 bytes. The alphabet below has no
    // '=', so padding would fail the test too.
    EXPECT_EQ(id.size(), 26U);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id;
  }
}

class RelayKeyFile : public ::testing::Test {
protected:
  // Must be declared before key_path, whose initializer uses it. The "data" folder is not created
  // here, so the tests that need it make it themselves.
  test_support::TempDir tmp{"varo-relay-key"};
  fs::path key_path = tmp / "data" / "relay_key";
};

TEST_F(RelayKeyFile, MissingKeyIsCreatedPrivateAndKeptAcrossLoads) {
  // A restrictive umask must not leave the owner without write access, nor a loose one give
  // others read access.
  for (mode_t mask : {mode_t{0}, mode_t{0377}}) {
    // Each round starts without the folder, so the call has to create that as well. Under umask
    // 0377 a plain 0600 file would come out as 0400, and a plain 0777 folder as 0400, which an
    // ordinary owner cannot enter.
    fs::remove_all(tmp / "data");
    // The umask belongs to the whole process. It is put back before the first ASSERT, which would
    // otherwise leave the test with the mask still changed.
    const mode_t old = ::umask(mask);
    auto first = load_or_create_key(key_path);
    ::umask(old);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(fs::file_size(key_path), 32U);
    EXPECT_EQ(mode_of(key_path), 0600U);
    auto again = load_or_create_key(key_path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), first->public_key());
  }
}

TEST_F(RelayKeyFile, LoadedKeyGetsOwnerOnlyMode) {
  fs::create_directories(key_path.parent_path());
  const std::string seed(32, '\x07');
  ASSERT_TRUE(util::write_file_atomic(key_path, seed, util::FileAccess::Default));
  ::chmod(key_path.c_str(), 0644);
  auto key = load_or_create_key(key_path);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), SigningKey::from_seed(seed)->public_key());
  EXPECT_EQ(mode_of(key_path), 0600U);
}

TEST_F(RelayKeyFile, WrongSizedKeyIsLeftAsItIs) {
  fs::create_directories(key_path.parent_path());
  // Both the bytes and the loose 0644 mode must survive, so the size has to be checked before the
  // mode is tightened. The "?" fallback equals none of the contents, so an unreadable file cannot
  // pass.
  for (std::size_t size : {0U, 31U, 33U, 64U}) {
    const std::string contents(size, '\x5a');
    ASSERT_TRUE(util::write_file_atomic(key_path, contents, util::FileAccess::Default));
    ::chmod(key_path.c_str(), 0644);
    auto key = load_or_create_key(key_path);
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().to_string(), key_path.string() + " is not a 32-byte key");
    EXPECT_EQ(util::read_file(key_path).value_or("?"), contents);
    EXPECT_EQ(mode_of(key_path), 0644U);
  }
}

// Only a missing file may be replaced by a new key; every other fault keeps what is there.
TEST_F(RelayKeyFile, OtherLookupFailuresCreateNothing) {
  fs::create_directories(tmp / "data");
  // The parent is a file: not-a-directory.
  {
    ASSERT_TRUE(util::write_file_atomic(tmp / "data" / "file", "x", util::FileAccess::Default));
    auto key = load_or_create_key(tmp / "data" / "file" / "relay_key");
    ASSERT_FALSE(key);
    EXPECT_EQ(util::read_file(tmp / "data" / "file").value_or("?"), "x");
  }
  // A link that loops: too many levels of links, the link itself untouched.
  {
    // The target is relative to the link's own folder, so the link points at itself and following
    // it can never reach a file.
    fs::create_symlink("relay_key", key_path);
    auto key = load_or_create_key(key_path);
    ASSERT_FALSE(key);
    EXPECT_TRUE(fs::is_symlink(key_path));
    // Frees the path, as the next block creates a folder under the same name.
    fs::remove(key_path);
  }
  // A folder in the key's place.
  {
    fs::create_directory(key_path);
    auto key = load_or_create_key(key_path);
    ASSERT_FALSE(key);
    EXPECT_TRUE(fs::is_directory(key_path));
  }
}

} // namespace
} // namespace server::relay_client
