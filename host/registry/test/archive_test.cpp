/*
 * Feeds archives built in memory to extract_archive and checks what lands on disk, which error
 * kind comes back and what is logged. The tests share a fixture that puts the destination next to
 * a folder holding a secret file, so an entry that escapes shows up as a change in that neighbour.
 * Table tests cover the choice of unpacker by name and damaged input, while a parameterised suite
 * runs hostile archives and expects them to succeed with the bad entries left out. The remaining
 * tests pin down links, recorded modes and the cleanup after a failure part way.
 */
#include "registry/install.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <fstream>
#include <iterator>
#include <ostream>

#include <sys/stat.h>

#include "log/log.h"
#include "support.h"

namespace registry::install {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveKind;
using test::build_archive;
using Type = ArchiveEntry::Type;

// Follows symlinks and gives an empty string when the file can't be opened, so a match with
// non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks at the name itself and not at what it points to. A dangling link therefore counts as
// present, where a plain fs::exists(p) would follow it and report nothing there.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class RegistryExtract : public ::testing::Test {
protected:
  void SetUp() override {
    dest_ = tmp_.path() / "dest";
    // A sibling of dest_, so that "../outside/evil" resolved from dest_ would land here.
    outside_ = tmp_.path() / "outside";
    fs::create_directories(dest_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret") << "keep";
    // A fixed mode lets the later check notice a chmod that went through a link, even if the
    // content stayed the same.
    fs::permissions(outside_ / "secret", fs::perms(0600));
  }

  // Nothing outside the destination changed: only the secret is there, unchanged.
  void expect_outside_untouched() {
    // Walks the whole temporary root, so a test that calls this must not create other folders next
    // to dest_: they would raise the count above 3.
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(tmp_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      // dest_ is still listed itself, but its contents differ from test to test and are not
      // counted. The call has to come before the loop's ++it, which is where the descent would
      // happen.
      if (it->path() == dest_)
        it.disable_recursion_pending();
      entries.push_back(it->path());
    }
    EXPECT_EQ(entries.size(), 3u); // dest, outside, outside/secret
    EXPECT_EQ(slurp(outside_ / "secret"), "keep");
    EXPECT_EQ(test::file_mode(outside_ / "secret"), 0600);
  }

  test::TempDir tmp_;
  fs::path dest_;
  fs::path outside_;
};

TEST_F(RegistryExtract, SuffixChoosesTheUnpackerWhateverItsCase) {
  const std::vector<ArchiveEntry> entries = {{"bin/agent", Type::File, "#!/bin/sh\n", 0755}};
  struct Case {
    const char* name;
    ArchiveKind kind;
  };
  for (const Case& c :
       {Case{"https://h/a.tar.gz", ArchiveKind::TarGz}, Case{"https://h/A.TGZ", ArchiveKind::TarGz},
        Case{"https://h/a.Tar.Bz2", ArchiveKind::TarBz2},
        Case{"https://h/a.tbz2", ArchiveKind::TarBz2}, Case{"https://h/a.ZIP", ArchiveKind::Zip}}) {
    // Gives every case a folder of its own, such as "A.TGZ", which does not exist yet:
    // extract_archive has to create it.
    const fs::path folder = tmp_.path() / fs::path(c.name).filename();
    auto r = extract_archive(c.name, build_archive(c.kind, entries), folder);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(slurp(folder / "bin/agent"), "#!/bin/sh\n") << c.name;
    // Looks at the owner's execute bit alone; exact modes are checked in the zip mode test.
    EXPECT_EQ(test::file_mode(folder / "bin/agent") & 0100, 0100) << c.name;
  }

  // The end of the whole string decides, so "?download=1" hides the ".zip" before it. The bytes
  // are no archive either, yet the error is about the format, which shows that the name is judged
  // before the content.
  for (const char* name : {"https://h/a.zip?download=1", "https://h/a.7z", "https://h/a.tar"}) {
    auto r = extract_archive(name, "irrelevant", dest_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), InstallError::Kind::UnsupportedArchive);
    EXPECT_EQ(r.error().to_string(), std::string("unsupported archive format: ") + name);
  }
}

TEST_F(RegistryExtract, TarKeepsFoldersLinksInsideAndHardLinks) {
  // The "./" entry stands for the destination itself and must not be refused. A symlink target is
  // relative to the folder of the link, so "pkg/alias" says "real", while a hard link names its
  // target from the archive root and says "pkg/real". "pkg/./real" checks that a dot component in
  // a target does no harm.
  const std::string archive =
      build_archive(ArchiveKind::TarGz, {{"./", Type::Dir, "", 0755},
                                         {"pkg/", Type::Dir, "", 0755},
                                         {"pkg/real", Type::File, "payload", 0755},
                                         {"pkg/alias", Type::Symlink, "", 0777, "real"},
                                         {"top", Type::Symlink, "", 0777, "pkg/./real"},
                                         {"pkg/hard", Type::Hardlink, "", 0644, "pkg/real"},
                                         {"donn\xc3\xa9"
                                          "es/\xc3\xbc.txt",
                                          Type::File, "utf8", 0644}});
  auto r = extract_archive("a.tgz", archive, dest_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(slurp(dest_ / "pkg/alias"), "payload");
  EXPECT_EQ(slurp(dest_ / "top"), "payload");
  EXPECT_EQ(slurp(dest_ / "pkg/hard"), "payload");
  EXPECT_TRUE(fs::is_symlink(dest_ / "pkg/alias"));
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "e" of "es" would become part of \xa9.
  EXPECT_EQ(slurp(dest_ / "donn\xc3\xa9"
                          "es/\xc3\xbc.txt"),
            "utf8");
}

// One hostile archive and what may remain of it. The order of the entries matters, since some
// cases first plant a link and then write through it.
struct HostileCase {
  const char* name;
  ArchiveKind kind;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> kept;    // written below the destination
  std::vector<std::string> dropped; // must not exist below the destination
};

// Found by gtest through the namespace of HostileCase, so it has to stay beside the type; failures
// then show the case name instead of raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// "@" in a name or link stands for the test's temporary root, known only at run time.
std::string expand(std::string s, const fs::path& root) {
  // Replaces the first "@" and no other, which is enough for the table below. With a root of
  // /tmp/t, "@/outside/abs" becomes "/tmp/t/outside/abs".
  if (auto at = s.find('@'); at != std::string::npos)
    s.replace(at, 1, root.string());
  return s;
}

class RegistryExtractHostile : public RegistryExtract,
                               public ::testing::WithParamInterface<HostileCase> {};

TEST_P(RegistryExtractHostile, SkipsWhatLeadsOutAndKeepsTheRest) {
  const HostileCase& c = GetParam();
  // Works on a copy, as the parameter is const and the root differs for each run.
  std::vector<ArchiveEntry> entries = c.entries;
  for (auto& e : entries) {
    e.name = expand(e.name, tmp_.path());
    e.link = expand(e.link, tmp_.path());
  }
  // Has to start before the extraction for the skip messages to be caught.
  auto capture = logging::capture_for_tests();
  const char* suffix = c.kind == ArchiveKind::Zip ? "a.zip" : "a.tar.gz";
  auto r = extract_archive(suffix, build_archive(c.kind, entries), dest_);
  // A hostile entry is skipped and logged, not reported as an error, so the harmless entries
  // beside it still arrive.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  for (const auto& k : c.kept)
    EXPECT_TRUE(present(dest_ / k)) << k;
  for (const auto& d : c.dropped)
    EXPECT_FALSE(present(dest_ / d)) << d;
  expect_outside_untouched();
  EXPECT_TRUE(capture->contains("skipping archive entry"));
}

// In "zip_dotdot_inside_name" the path first enters "a" and then climbs out; "a" must not be left
// behind as an empty folder. In "tar_chained_links_lead_out" each link looks harmless as text:
// "d/.." shortens to ".", the destination. On disk, however, "d" leads to the destination and ".."
// from there to its parent, so "e" would open the way to "outside". A check on the text alone
// would miss this, hence "d" may stay and "e" must be gone.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryExtractHostile,
    ::testing::Values(
        HostileCase{"zip_slip",
                    ArchiveKind::Zip,
                    {{"../outside/evil", Type::File, "x"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {}},
        HostileCase{"zip_absolute_name",
                    ArchiveKind::Zip,
                    {{"@/outside/abs", Type::File, "x"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {}},
        HostileCase{"zip_dotdot_inside_name",
                    ArchiveKind::Zip,
                    {{"a/../../outside/evil", Type::File, "x"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {"a"}},
        HostileCase{"tar_dotdot_name",
                    ArchiveKind::TarGz,
                    {{"../outside/evil", Type::File, "x"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {}},
        HostileCase{"tar_absolute_name",
                    ArchiveKind::TarGz,
                    {{"@/outside/abs", Type::File, "x"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {}},
        HostileCase{"tar_link_out_then_write_through_it",
                    ArchiveKind::TarGz,
                    {{"out", Type::Symlink, "", 0777, "../outside"},
                     {"out/evil", Type::File, "x"},
                     {"ok", Type::File, "y"}},
                    {"ok", "out/evil"}, // a real folder: the link was never made
                    {}},
        HostileCase{"tar_absolute_link",
                    ArchiveKind::TarGz,
                    {{"abs", Type::Symlink, "", 0777, "@/outside/secret"}, {"ok", Type::File, "y"}},
                    {"ok"},
                    {"abs"}},
        HostileCase{"tar_chained_links_lead_out",
                    ArchiveKind::TarGz,
                    {{"d", Type::Symlink, "", 0777, "."},
                     {"e", Type::Symlink, "", 0777, "d/.."},
                     {"e/outside/evil", Type::File, "x"},
                     {"ok", Type::File, "y"}},
                    {"ok", "d"},
                    {"e"}},
        HostileCase{"tar_hard_link_out",
                    ArchiveKind::TarGz,
                    {{"h", Type::Hardlink, "", 0644, "../outside/secret"},
                     {"h2", Type::Hardlink, "", 0644, "@/outside/secret"},
                     {"ok", Type::File, "y"}},
                    {"ok"},
                    {"h", "h2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryExtract, DamagedArchivesFailWithTheirKind) {
  const std::string tgz =
      build_archive(ArchiveKind::TarGz, {{"big", Type::File, std::string(200000, 'x')}});
  const std::string tbz =
      build_archive(ArchiveKind::TarBz2, {{"big", Type::File, std::string(200000, 'x')}});
  // A zip keeps its central directory at the end, so the half used below has lost it.
  const std::string zip =
      build_archive(ArchiveKind::Zip, {{"big", Type::File, std::string(200000, 'x')}});
  struct Case {
    const char* name;
    std::string bytes;
    InstallError::Kind kind;
    // Just the start of the text is compared; what follows is detail about the particular damage.
    const char* prefix;
  };
  for (const Case& c : {
           Case{"t.tar.gz", tgz.substr(0, tgz.size() / 2), InstallError::Kind::Extract,
                "extraction failed: tar.gz extraction failed: "},
           Case{"t.tar.gz", "not gzip at all", InstallError::Kind::Extract,
                "extraction failed: tar.gz extraction failed: "},
           Case{"t.tar.bz2", tbz.substr(0, tbz.size() / 2), InstallError::Kind::Extract,
                "extraction failed: tar.bz2 extraction failed: "},
           Case{"t.zip", zip.substr(0, zip.size() / 2), InstallError::Kind::Zip, "zip error: "},
           Case{"t.zip", "PK not really", InstallError::Kind::Zip, "zip error: "},
       }) {
    // The cases share this folder, so whatever one failed run leaves behind is there when the next
    // one starts.
    const fs::path folder = tmp_.path() / "damaged";
    auto r = extract_archive(c.name, c.bytes, folder);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

// A damaged archive stops extraction part way; links it made up to then must not lead out of the
// destination either, since the caller may keep what was written.
TEST_F(RegistryExtract, ChainedLinksAreRemovedWhenExtractionFails) {
  // Incompressible data, so that the cut falls inside it, after both links.
  std::string noise(200000, '\0');
  // A xorshift generator with a fixed seed, so the bytes are the same on each run. The seed must
  // not be zero: the state would then stay zero and the data would compress to almost nothing.
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string tgz = build_archive(ArchiveKind::TarGz, {{"d", Type::Symlink, "", 0777, "."},
                                                             {"e", Type::Symlink, "", 0777, "d/.."},
                                                             {"big", Type::File, noise}});
  // The links take up a few header blocks at the front while the noise fills about 200000 bytes,
  // so half of the archive still contains both links and ends inside "big".
  auto r = extract_archive("t.tar.gz", tgz.substr(0, tgz.size() / 2), dest_);
  ASSERT_FALSE(r.has_value());
  // "d" points at the destination itself and may stay; "e" leads to the parent and has to go,
  // although the extraction never reached its normal end.
  EXPECT_TRUE(fs::is_symlink(dest_ / "d"));
  EXPECT_FALSE(present(dest_ / "e"));
  expect_outside_untouched();
}

TEST_F(RegistryExtract, ZipSetsRecordedModesExactly) {
  // With this mask a file created as 0755 would end up as 0700, so the exact modes below show that
  // they are set explicitly after creation. The mask belongs to the whole process and is put back
  // before the first ASSERT, which may leave the function early.
  const mode_t old_mask = ::umask(077);
  auto r = extract_archive("m.zip",
                           build_archive(ArchiveKind::Zip, {{"dir/", Type::Dir, "", 0755},
                                                            {"dir/exec", Type::File, "e", 0755},
                                                            {"ro", Type::File, "r", 0444},
                                                            {"suid", Type::File, "s", 04750}}),
                           dest_);
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(test::file_mode(dest_ / "dir/exec"), 0755);
  EXPECT_EQ(test::file_mode(dest_ / "ro"), 0444);
  // The set-user-ID bit is carried over too, not just the nine permission bits.
  EXPECT_EQ(test::file_mode(dest_ / "suid"), 04750);
  EXPECT_EQ(slurp(dest_ / "dir/exec"), "e");
}

// Unlike tar, zip extraction makes no symlinks: the entry is accepted without an error, but no
// link to its absolute target may appear.
TEST_F(RegistryExtract, ZipLinkEntryBecomesAPlainFile) {
  auto r = extract_archive(
      "l.zip", build_archive(ArchiveKind::Zip, {{"link", Type::Symlink, "", 0777, "/etc/passwd"}}),
      dest_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(fs::is_symlink(dest_ / "link"));
}

} // namespace
} // namespace registry::install
