/*
 * Loads the host's Ed25519 signing key from a 32-byte seed file, creating the file when there is
 * none, and signs messages and derives the host id with it. load_or_create_key looks at the path
 * and hands over to load_existing or create_new; a seed just written is read back through
 * load_existing, so a new key passes the same checks as an old one. Both ways end in
 * SigningKey::from_seed, which derives the public key once and keeps it beside the private one.
 * Failures come back as RelayError, except that sign throws.
 */
#include "server/relay_client/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/encoding.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace server::relay_client {
namespace {

// Describes errno as it stands at the call, so it must run before anything else can overwrite the
// failed call's value.
std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

// Holds the seed only as long as it takes to turn it into a key.
class Seed {
public:
  Seed() = default;
  // OPENSSL_cleanse is not optimised away, as a plain memset on a buffer about to be freed may be.
  ~Seed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;

  std::string& bytes() { return bytes_; }

private:
  // Both users resize this once, before secret bytes arrive. Growing it later could move the bytes
  // and leave an uncleansed copy in freed memory.
  std::string bytes_;
};

std::expected<SigningKey, RelayError> load_existing(const std::filesystem::path& path) {
  const std::string shown = path.string();
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid())
    return std::unexpected(RelayError::io("cannot open " + shown, errno_text()));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(RelayError::io("cannot read " + shown, errno_text()));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSeedSize))
    return std::unexpected(RelayError::key(shown + " is not a 32-byte key"));
  Seed seed;
  seed.bytes().resize(kSeedSize + 1);
  std::size_t got = 0;
  // One byte more than a key, so a file that grew since fstat is noticed.
  while (got < seed.bytes().size()) {
    ssize_t n = ::read(fd.get(), seed.bytes().data() + got, seed.bytes().size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(RelayError::io("cannot read " + shown, errno_text()));
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  // A steady file gives 32 bytes and then end of file. One that grew fills all 33 places, and one
  // cut to 20 bytes stops at 20; both are refused.
  if (got != kSeedSize)
    return std::unexpected(RelayError::key(shown + " is not a 32-byte key"));
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(RelayError::io("cannot set permissions of " + shown, errno_text()));
  // The view leaves out the spare 33rd byte and makes no further copy of the seed.
  return SigningKey::from_seed(std::string_view(seed.bytes()).substr(0, kSeedSize));
}

// AlreadyExists is not a failure: it sends load_or_create_key round again to load the other file.
enum class Created { Yes, AlreadyExists };

std::expected<Created, RelayError> create_new(const std::filesystem::path& path) {
  const std::string shown = path.string();
  if (auto dirs = util::create_private_dirs(path.parent_path()); !dirs)
    return std::unexpected(
        RelayError::io("cannot create " + path.parent_path().string(), dirs.error().message()));
  Seed seed;
  seed.bytes().resize(kSeedSize);
  // The seed is drawn before the file is opened, so a failing random source leaves no empty key
  // file behind.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.bytes().data()), kSeedSize) != 1)
    return std::unexpected(RelayError::key("secure random source failed"));
  // O_EXCL: a file that appeared since we looked is someone's key, never ours to overwrite.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid() && errno == EEXIST)
    return Created::AlreadyExists;
  if (!fd.valid())
    return std::unexpected(RelayError::io("cannot create " + shown, errno_text()));
  // `written` carries the first failure through the steps below, each of which runs only if those
  // before it succeeded. Yes is returned only after fsync has succeeded.
  auto written = util::write_all(fd.get(), seed.bytes());
  // The umask may have taken bits away; the mode must be exactly owner read and write.
  if (written && ::fchmod(fd.get(), 0600) != 0)
    written = std::unexpected(std::error_code(errno, std::generic_category()));
  if (written && ::fsync(fd.get()) != 0)
    written = std::unexpected(std::error_code(errno, std::generic_category()));
  if (!written) {
    // Only the file made above is removed: a half-written key would disable the relay for good.
    ::unlink(path.c_str());
    return std::unexpected(RelayError::io("cannot write " + shown, written.error().message()));
  }
  return Created::Yes;
}

} // namespace

std::expected<SigningKey, RelayError> SigningKey::from_seed(std::string_view seed) {
  if (seed.size() != kSeedSize)
    return std::unexpected(RelayError::key("an Ed25519 seed has 32 bytes"));
  // The shared_ptr runs its deleter even for a null pointer; EVP_PKEY_free accepts null, so the
  // failure path needs no special case.
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  if (!key)
    return std::unexpected(RelayError::key("cannot derive the Ed25519 key"));
  std::string pub(32, '\0');
  // Goes in as the room in `pub` and comes back as the bytes written; anything but 32 is an error.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != pub.size())
    return std::unexpected(RelayError::key("cannot derive the Ed25519 public key"));
  return SigningKey(std::move(key), std::move(pub));
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 hashes internally, so the digest argument stays null and the message is signed in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    // Ed25519 signing of a valid key fails only when OpenSSL cannot allocate.
    throw std::bad_alloc();
  }
  return sig;
}

std::string host_id_for_pubkey(std::string_view public_key) {
  std::string digest = util::sha256(public_key);
  // 16 bytes are 128 bits; at 5 bits a character, that makes 26 characters without padding.
  std::string id = util::base32_encode(std::string_view(digest).substr(0, 16));
  for (char& c : id)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return id;
}

std::expected<SigningKey, RelayError> load_or_create_key(const std::filesystem::path& path) {
  // Two rounds: a key created by another process between our look and our create is loaded.
  for (int round = 0; round < 2; ++round) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      return load_existing(path);
    // Only ENOENT may lead to creation. With a permission error, for example, a key may well
    // exist.
    if (errno != ENOENT)
      return std::unexpected(RelayError::io("cannot look at " + path.string(), errno_text()));
    auto created = create_new(path);
    if (!created)
      return std::unexpected(created.error());
    if (*created == Created::Yes)
      return load_existing(path);
  }
  // Reached when both rounds saw no file and yet could not create one. A dangling symbolic link
  // does this: stat reports ENOENT, while O_EXCL reports EEXIST.
  return std::unexpected(RelayError::key(path.string() + " keeps changing"));
}

} // namespace server::relay_client
