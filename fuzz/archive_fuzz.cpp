// Fuzz target for unpacking downloaded archives. The first byte picks the form: a tar stream that
// the target compresses itself (so that mutations reach the tar reader), or the bytes as they are
// for .tar.gz, .tar.bz2 or .zip. Each archive is unpacked into a fresh folder at the bottom of a
// chain of folders of our own; afterwards nothing may exist in that chain but the chain and the
// destination, no link in the destination may lead out of it, and no file in it may share its
// data with a file elsewhere.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <zlib.h>

#include "registry/install.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChainDepth = 12;

std::string gzipped(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END)
    std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Sandbox {
  fs::path base;
  fs::path bottom; // the destination's parent, kChainDepth folders below `base`

  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "varo-archive-fuzz-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    base = fs::canonical(tmpl);
    bottom = base;
    for (int i = 0; i < kChainDepth; ++i)
      bottom /= "d";
    fs::create_directories(bottom);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Everything below `base` outside the destination must be the chain itself.
void check_chain(const Sandbox& box, const fs::path& dest) {
  fs::path at = box.base;
  for (int i = 0; i <= kChainDepth; ++i) {
    const fs::path expected = i < kChainDepth ? at / "d" : dest;
    for (const auto& entry : fs::directory_iterator(at)) {
      if (entry.path() != expected)
        std::abort(); // written outside the destination
    }
    if (i < kChainDepth && (fs::is_symlink(at / "d") || !fs::is_directory(at / "d")))
      std::abort();
    at /= "d";
  }
}

void check_destination(const fs::path& dest) {
  if (!fs::exists(fs::symlink_status(dest)))
    return;
  if (fs::is_symlink(fs::symlink_status(dest)))
    std::abort();
  const fs::path root = fs::canonical(dest);
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> links; // seen, expected
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      std::abort();
    if (S_ISLNK(st.st_mode)) {
      std::error_code resolve_ec;
      const fs::path to = fs::weakly_canonical(it->path(), resolve_ec);
      if (resolve_ec)
        continue; // a loop of links leads nowhere
      const auto rel = to.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..")
        std::abort(); // a link out of the destination
    } else if (S_ISREG(st.st_mode)) {
      auto& [seen, expected] = links[{st.st_dev, st.st_ino}];
      ++seen;
      expected = st.st_nlink;
    } else if (!S_ISDIR(st.st_mode)) {
      std::abort(); // a device, fifo or socket
    }
  }
  for (const auto& [id, counts] : links)
    if (counts.first != counts.second)
      std::abort(); // a hard link to a file outside
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  if (size < 1)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path dest = box.bottom / "out";
  std::error_code ec;
  fs::remove_all(dest, ec);

  switch (data[0] % 4) {
  case 0:
    (void)registry::install::extract_archive("agent.tar.gz", gzipped(bytes), dest);
    break;
  case 1:
    (void)registry::install::extract_archive("agent.zip", bytes, dest);
    break;
  case 2:
    (void)registry::install::extract_archive("agent.TGZ", bytes, dest);
    break;
  default:
    (void)registry::install::extract_archive("agent.tar.bz2", bytes, dest);
    break;
  }
  check_chain(box, dest);
  check_destination(dest);
  fs::remove_all(dest, ec);
  return 0;
}
