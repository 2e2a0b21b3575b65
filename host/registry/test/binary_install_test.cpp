/*
 * Runs agent installs from start to finish: a test builds an archive, serves it over HTTP,
 * describes an agent that points to it, installs that agent and inspects the folder that results.
 * The .installed_url marker in the agent's folder connects the steps. When it matches the agent's
 * archive address, the install counts as current and nothing is downloaded; when it differs, the
 * old version stays usable until the next install replaces it. Server hit counts show whether a
 * download took place, and listings of the agents folder show that no temporary folder stays
 * behind. Failures, hostile archives, unsafe names, uninstalling, platform keys and error texts
 * are covered as well.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "fixture.h"
#include "log/log.h"
#include "registry/install.h"
#include "util/encoding.h"

namespace registry::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::ArchiveKind;
using test::HttpReply;
using Type = ArchiveEntry::Type;

const std::string kScript = "#!/bin/sh\necho agent\n";

class RegistryBinaryInstall : public test::InstallFixture {
protected:
  // The key a binary target must be stored under for an install on the machine running the tests
  // to pick it.
  std::string platform() const { return current_platform().value(); }

  // An agent whose binary for this platform is served at `path`.
  registry::Agent binary_agent(const std::string& id, const std::string& path,
                               std::optional<std::string> sha256 = std::nullopt,
                               std::string cmd = "bin/agent") {
    registry::Agent a = agent(id);
    // The argument and the environment entry are fixed, so that a test can compare a whole
    // InstalledAgent with known values. Without a sha256 the agent asks for no digest check.
    a.distribution.binary[platform()] = registry::BinaryTarget{
        server_.url(path), std::move(cmd), {"--acp"}, {{"MODE", "test"}}, std::move(sha256)};
    return a;
  }

  void serve(const std::string& path, const std::string& body) {
    server_.route(path, HttpReply{200, body});
  }

  InstallResult<InstalledAgent> install(const registry::Agent& a, InstallOptions options = {}) {
    return run(install_agent(a, options));
  }

  // gtest builds a new fixture for each test, so routes and hit counts start afresh every time.
  test::HttpServer server_;
};

TEST_F(RegistryBinaryInstall, InstallsVerifiesResolvesAndSkipsWhenCurrent) {
  // The command is archived as 0700 so that the 0755 found after the install must come from the
  // installer and not from the archive.
  const std::string archive =
      build_archive(ArchiveKind::TarGz, {{"bin/", Type::Dir, "", 0755},
                                         {"bin/agent", Type::File, kScript, 0700},
                                         {"share/readme", Type::File, "hi", 0644}});
  serve("/agent-1.tar.gz", archive);
  // The digest covers the exact bytes that are served, that is the compressed archive and not its
  // contents.
  const registry::Agent a = binary_agent("demo", "/agent-1.tar.gz", util::sha256_hex(archive));
  auto capture = logging::capture_for_tests();

  auto installed = install(a);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  const fs::path dir = agents() / "demo";
  // Compares the complete record: the command comes back as a full path inside the agent's folder,
  // while arguments and environment are passed on from the target.
  EXPECT_EQ(
      *installed,
      (InstalledAgent{"demo", (dir / "bin/agent").string(), {"--acp"}, {{"MODE", "test"}}, dir}));
  EXPECT_EQ(test::file_mode(dir / "bin/agent"), 0755);
  // Later calls compare this marker with the agent's address to tell whether the install is
  // current.
  EXPECT_EQ(slurp(dir / ".installed_url"), server_.url("/agent-1.tar.gz"));
  EXPECT_EQ(listing(agents()), std::vector<std::string>{"demo"}); // no temporary folder left

  auto resolved = resolve_installed(a);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->agent, *installed);
  EXPECT_EQ(resolved->installed_version, "1.2.3");
  EXPECT_TRUE(resolved->up_to_date);

  auto again = install(a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *installed);
  // Still one hit after two installs: the second found the matching marker and returned the same
  // record without a download.
  EXPECT_EQ(server_.hits("/agent-1.tar.gz"), 1);

  // Other targets are filtered out, so messages from elsewhere can't upset the exact comparison.
  // The first five belong to the first install and the last three to the second;
  // resolve_installed, called in between, adds none.
  std::vector<std::string> messages;
  for (const auto& e : capture->events())
    if (e.target == "registry::install")
      messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "installing agent", "using binary distribution", "downloading agent binary",
                "download complete, extracting", "binary agent installed", "installing agent",
                "using binary distribution", "agent already installed, skipping download"}));
}

TEST_F(RegistryBinaryInstall, ANewArchiveIsUsedOnlyWhenInstalling) {
  // Both versions have the same command path and differ in one extra file each, which later tells
  // an exchanged folder from a merged one.
  serve("/v1.tar.gz", build_archive(ArchiveKind::TarGz, {{"bin/agent", Type::File, kScript, 0755},
                                                         {"old-only", Type::File, "x"}}));
  serve("/v2.tar.gz", build_archive(ArchiveKind::TarGz, {{"bin/agent", Type::File, kScript, 0755},
                                                         {"new-only", Type::File, "y"}}));
  ASSERT_TRUE(install(binary_agent("demo", "/v1.tar.gz")).has_value());
  const registry::Agent updated = binary_agent("demo", "/v2.tar.gz");

  // An existing install is good enough here even though the address has changed: the old command
  // is returned and /v2.tar.gz is not requested.
  auto used = run(resolve_or_install(updated));
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->command, (agents() / "demo/bin/agent").string());
  EXPECT_EQ(server_.hits("/v2.tar.gz"), 0);

  auto resolved = resolve_installed(updated);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->up_to_date);
  // The version is taken as known only while the marker matches the agent's address. Here the
  // folder holds v1 and the agent describes v2, so no version can be given.
  EXPECT_EQ(resolved->installed_version, std::nullopt);

  ASSERT_TRUE(install(updated).has_value());
  EXPECT_EQ(server_.hits("/v2.tar.gz"), 1);
  EXPECT_TRUE(resolve_installed(updated)->up_to_date);
  // The folder is replaced as a whole, so files of the old version are gone.
  EXPECT_TRUE(fs::exists(agents() / "demo/new-only"));
  EXPECT_FALSE(fs::exists(agents() / "demo/old-only"));
  // Replacing an install must not leave the old folder or a temporary one next to the new one.
  EXPECT_EQ(listing(agents()), std::vector<std::string>{"demo"});
}

TEST_F(RegistryBinaryInstall, RedirectsAreFollowedOnlyToHttp) {
  serve("/real.zip", build_archive(ArchiveKind::Zip, {{"bin/agent", Type::File, kScript, 0755}}));
  server_.route("/moved.zip",
                HttpReply{302, "", HttpReply::Mode::Normal, server_.url("/real.zip")});
  // A valid archive with the right command in it. If the file address were followed, the install
  // would succeed, so a failure can only come from refusing the address.
  const fs::path local = tmp_.path() / "local.zip";
  std::ofstream(local) << build_archive(ArchiveKind::Zip, {{"bin/agent", Type::File, kScript}});
  server_.route("/to-file.zip",
                HttpReply{302, "", HttpReply::Mode::Normal, "file://" + local.string()});

  auto moved = install(binary_agent("moved", "/moved.zip"));
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  // The redirect was really followed: the archive came from the second address.
  EXPECT_EQ(server_.hits("/real.zip"), 1);

  auto to_file = install(binary_agent("to-file", "/to-file.zip"));
  ASSERT_FALSE(to_file.has_value());
  EXPECT_EQ(to_file.error().kind(), InstallError::Kind::Download);
  // Same local file, but named by the agent itself instead of by a redirect, so both ways to a
  // file address are covered.
  registry::Agent direct = binary_agent("direct", "/x.zip");
  direct.distribution.binary[platform()].archive = "file://" + local.string();
  EXPECT_EQ(install(direct).error().kind(), InstallError::Kind::Download);
  // Neither refused install has left a folder of its own.
  EXPECT_EQ(listing(agents()), std::vector<std::string>{"moved"});
}

TEST_F(RegistryBinaryInstall, MarkerWithTrailingWhitespaceStillCounts) {
  const registry::Agent a = binary_agent("demo", "/a.zip");
  // Sets up an install by hand, without the installer, to control the exact bytes of the marker.
  fs::create_directories(agents() / "demo/bin");
  std::ofstream(agents() / "demo/bin/agent") << kScript;
  // Two spaces in front and a newline behind: both have to be trimmed before the address is
  // compared.
  std::ofstream(agents() / "demo/.installed_url") << "  " << server_.url("/a.zip") << "\n";
  auto resolved = resolve_installed(a);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->up_to_date);
  ASSERT_TRUE(install(a).has_value());
  // No archive is served at this address, so the install above could succeed only by accepting the
  // marker.
  EXPECT_EQ(server_.hits("/a.zip"), 0);
}

// One way for an install to fail: what the server answers, how the agent asks for it, and the
// error expected. The same case is run against a new agent and against an installed one.
struct FailureCase {
  const char* name;
  HttpReply reply;
  const char* suffix; // of the archive address
  // When set, the agent demands a digest that the archive doesn't have; otherwise it demands none.
  bool wrong_digest;
  InstallError::Kind kind;
  const char* text_prefix;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryBinaryInstallFailure : public RegistryBinaryInstall,
                                     public ::testing::WithParamInterface<FailureCase> {};

// A failed install leaves no trace for the new agent and keeps an existing install usable.
TEST_P(RegistryBinaryInstallFailure, LeavesNothingHalfWritten) {
  const FailureCase& c = GetParam();
  // A working install has to exist before the failing ones, both as the neighbour that must
  // survive and as the version an update must not damage.
  serve("/good.tar.gz",
        build_archive(ArchiveKind::TarGz, {{"bin/agent", Type::File, kScript, 0755}}));
  const registry::Agent kept = binary_agent("kept", "/good.tar.gz");
  ASSERT_TRUE(install(kept).has_value());

  const std::string path = std::string("/bad") + c.suffix;
  server_.route(path, c.reply);
  // 64 hex digits have the length of a real SHA-256, so the case fails on the comparison and not
  // on the form of the digest.
  const std::optional<std::string> digest =
      c.wrong_digest ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt;
  // Keeps the two cases in which the server goes silent short: they end after 300 ms without data.
  const InstallOptions fast{.stall_limit = 300ms};
  auto fresh = install(binary_agent("fresh", path, digest), fast);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind(), c.kind) << fresh.error().to_string();
  EXPECT_TRUE(fresh.error().to_string().starts_with(c.text_prefix)) << fresh.error().to_string();
  // No "fresh" folder exists, and no temporary one either, since the listing would show it.
  EXPECT_EQ(listing(agents()), std::vector<std::string>{"kept"});

  // The same failure on an update keeps the installed version in place.
  auto update = install(binary_agent("kept", path, digest), fast);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(listing(agents()), std::vector<std::string>{"kept"});
  // The marker still names the good address. Had the failed update changed it, the next install
  // would wrongly take the bad archive as present.
  EXPECT_EQ(slurp(agents() / "kept/.installed_url"), server_.url("/good.tar.gz"));
  EXPECT_TRUE(resolve_installed(kept)->up_to_date);
}

// Built during static initialisation. Variables in one source file are initialised from top to
// bottom, so kScript must stay above this. It ends in a newline, which makes the padding a comment
// line of its own.
const std::string kGoodTgz = [] {
  return build_archive(ArchiveKind::TarGz,
                       {{"bin/agent", Type::File, kScript + std::string(100000, '#'), 0755}});
}();

// "wrong_sha256" and "unknown_suffix" serve a good archive, so that nothing but the digest or the
// name can cause the error. "body_cut_short" and "truncated_archive" look alike but fail at
// different stages: the first breaks the HTTP transfer and gives Download, the second is a
// complete reply whose content is half an archive, so the download passes and Extract follows.
// "stalled_download" and "never_answers" differ in whether a response head arrives, and must give
// the same message.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryBinaryInstallFailure,
    ::testing::Values(FailureCase{"wrong_sha256",
                                  {200, kGoodTgz},
                                  ".tar.gz",
                                  true,
                                  InstallError::Kind::Download,
                                  "download failed: sha256 mismatch"},
                      FailureCase{"not_found",
                                  {404, "nope"},
                                  ".tar.gz",
                                  false,
                                  InstallError::Kind::Download,
                                  "download failed: HTTP status 404"},
                      FailureCase{"body_cut_short",
                                  {200, kGoodTgz, HttpReply::Mode::Truncated},
                                  ".tar.gz",
                                  false,
                                  InstallError::Kind::Download,
                                  "download failed: "},
                      FailureCase{"stalled_download",
                                  {200, kGoodTgz, HttpReply::Mode::StallAfterHead},
                                  ".tar.gz",
                                  false,
                                  InstallError::Kind::Download,
                                  "download failed: no data received"},
                      FailureCase{"never_answers",
                                  {200, kGoodTgz, HttpReply::Mode::NoResponse},
                                  ".tar.gz",
                                  false,
                                  InstallError::Kind::Download,
                                  "download failed: no data received"},
                      FailureCase{"truncated_archive",
                                  {200, kGoodTgz.substr(0, kGoodTgz.size() / 2)},
                                  ".tar.gz",
                                  false,
                                  InstallError::Kind::Extract,
                                  "extraction failed: tar.gz extraction"},
                      FailureCase{"zip_that_is_not",
                                  {200, "PK garbage"},
                                  ".zip",
                                  false,
                                  InstallError::Kind::Zip,
                                  "zip error: "},
                      FailureCase{"unknown_suffix",
                                  {200, kGoodTgz},
                                  ".7z",
                                  false,
                                  InstallError::Kind::UnsupportedArchive,
                                  "unsupported archive format: http://"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryBinaryInstall, HostileArchivesStayInsideTheAgentFolder) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "mine";
  fs::permissions(outside / "victim", fs::perms(0600));
  // Used as an absolute link target and, with "-abs" appended, as an absolute entry name for a new
  // file beside the victim.
  const std::string victim = outside.string() + "/victim";

  struct Case {
    const char* id;
    ArchiveKind kind;
    std::vector<ArchiveEntry> entries;
    // Whether the agent has a usable command afterwards. The install itself is expected to succeed
    // in every case, as bad entries are skipped.
    bool command_resolves;
  };
  // An agent's folder is agents()/id, so "../../../" climbs past agents() and home_ into the
  // folder that holds home_. The last three cases put the command itself, or the folder it is in,
  // behind a link that leaves the agent's folder.
  const std::vector<Case> cases = {
      {"zip-slip",
       ArchiveKind::Zip,
       {{"../../../outside/evil", Type::File, "x"}, {"bin/agent", Type::File, kScript, 0755}},
       true},
      {"tar-names",
       ArchiveKind::TarGz,
       {{"../../../outside/evil", Type::File, "x"},
        {victim + "-abs", Type::File, "x"},
        {"bin/agent", Type::File, kScript, 0755}},
       true},
      {"command-links-out",
       ArchiveKind::TarGz,
       {{"bin/", Type::Dir, "", 0755}, {"bin/agent", Type::Symlink, "", 0777, victim}},
       false},
      {"command-links-out-relative",
       ArchiveKind::TarGz,
       {{"bin/", Type::Dir, "", 0755},
        {"bin/agent", Type::Symlink, "", 0777, "../../../outside/victim"}},
       false},
      {"command-folder-links-out",
       ArchiveKind::TarGz,
       {{"bin", Type::Symlink, "", 0777, outside.string()}},
       false},
  };
  for (const Case& c : cases) {
    const std::string path =
        std::string("/") + c.id + (c.kind == ArchiveKind::Zip ? ".zip" : ".tgz");
    serve(path, build_archive(c.kind, c.entries));
    const registry::Agent a = binary_agent(c.id, path);
    auto installed = install(a);
    ASSERT_TRUE(installed.has_value()) << c.id << ": " << installed.error().to_string();
    // A link that leads out of the agent's folder must not yield a command, even though its target
    // may exist.
    EXPECT_EQ(resolve_installed(a).has_value(), c.command_resolves) << c.id;
  }
  // A file written by one of the entries, such as "evil" or "victim-abs", would appear in this
  // listing.
  EXPECT_EQ(listing(outside), std::vector<std::string>{"victim"});
  EXPECT_EQ(slurp(outside / "victim"), "mine");
  // The installer makes the command executable. Done through a link to the victim, that step would
  // have turned 0600 into 0755.
  EXPECT_EQ(test::file_mode(outside / "victim"), 0600);
}

TEST_F(RegistryBinaryInstall, CommandLinkInsideIsNotMadeExecutableThroughTheLink) {
  serve("/l.tgz", build_archive(ArchiveKind::TarGz, {{"real", Type::File, kScript, 0644},
                                                     {"agent", Type::Symlink, "", 0777, "real"}}));
  const registry::Agent a = binary_agent("linked", "/l.tgz", std::nullopt, "agent");
  ASSERT_TRUE(install(a).has_value());
  // The command is a link, so its target keeps the archived 0644: the step that adds execute bits
  // does not reach through links, not even inside the agent's own folder.
  EXPECT_EQ(test::file_mode(agents() / "linked/real"), 0644);
  EXPECT_TRUE(resolve_installed(a).has_value());
}

TEST_F(RegistryBinaryInstall, CommandModeGainsExecuteBitsAndKeepsTheRest) {
  // The expected mode is the archived one with 0755 added by a bitwise or: 0600 gives 0755, 0777
  // stays as it is, and 04700 gives 04755, so special bits survive.
  struct Case {
    int archived;
    int expected;
  };
  int n = 0;
  for (const Case& c : {Case{0600, 0755}, Case{0700, 0755}, Case{0777, 0777}, Case{04700, 04755},
                        Case{02750, 02755}}) {
    // A separate id and address per case, so that each one is really installed and none finds the
    // marker of the case before.
    const std::string id = "mode-" + std::to_string(n++);
    serve("/" + id + ".zip",
          build_archive(ArchiveKind::Zip, {{"agent", Type::File, kScript, c.archived}}));
    ASSERT_TRUE(install(binary_agent(id, "/" + id + ".zip", std::nullopt, "agent")).has_value());
    EXPECT_EQ(test::file_mode(agents() / id / "agent"), c.expected) << std::oct << c.archived;
  }
}

TEST_F(RegistryBinaryInstall, MissingCommandIsNoInstallError) {
  serve("/empty.zip", build_archive(ArchiveKind::Zip, {{"other", Type::File, "x"}}));
  const registry::Agent a = binary_agent("nocmd", "/empty.zip");
  // The installer doesn't insist that the command exists in the archive; the gap shows when the
  // agent is resolved.
  ASSERT_TRUE(install(a).has_value());
  EXPECT_FALSE(resolve_installed(a).has_value());
}

TEST_F(RegistryBinaryInstall, UnsafeIdsAndCommandsAreRefused) {
  // Something a refused id or command would reach if it were used.
  fs::create_directories(agents());
  // With the command "agent", the id ".." would lead to this file, and the id "." to the one in
  // agents().
  std::ofstream(home_ / "agent") << kScript;
  std::ofstream(agents() / "agent") << kScript;
  // Makes home_ look like a current install for the id "..", so that resolve_installed has a
  // marker and a command to find if it doesn't check the id first.
  std::ofstream(home_ / ".installed_url") << server_.url("/x.zip");

  // The length 3 keeps the zero byte in the last id. Handed to the system as a C string, such a
  // name would end after "a" and mean a different folder.
  for (const std::string& id : {std::string(), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("a\0b", 3)}) {
    registry::Agent a = binary_agent(id, "/x.zip", std::nullopt, "../agent");
    // Replaces the command with a harmless one, so the refusal can only be due to the id.
    a.distribution.binary[platform()].cmd = "agent";
    auto installed = install(a);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::Io);
    EXPECT_EQ(installed.error().io_code(), std::make_error_code(std::errc::invalid_argument));
    // Removal has to refuse the same ids: with ".." it would otherwise delete home_ together with
    // everything in it.
    auto removed = run(uninstall_agent(id));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().io_code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(resolve_installed(a).has_value());
  }
  // From agents()/ok, both "../agent" and "x/../../agent" arrive at the agent file placed in
  // agents() above; the second hides the climb behind a folder name. "/bin/sh" would replace the
  // base path altogether, because joining an absolute path drops what stands before it.
  for (const std::string& cmd : {std::string("../agent"), std::string("/bin/sh"), std::string(),
                                 std::string("x/../../agent")}) {
    const registry::Agent a = binary_agent("ok", "/x.zip", std::nullopt, cmd);
    fs::create_directories(agents() / "ok");
    // With a matching marker in place the install looks current, so the command has to be checked
    // before the shortcut that skips the download.
    std::ofstream(agents() / "ok/.installed_url") << server_.url("/x.zip");
    auto installed = install(a);
    ASSERT_FALSE(installed.has_value()) << cmd;
    EXPECT_EQ(installed.error().io_code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(resolve_installed(a).has_value()) << cmd;
  }
  // The refusals come before any request is sent.
  EXPECT_EQ(server_.hits("/x.zip"), 0);
  // Still there, so no refused uninstall has removed anything from home_.
  EXPECT_TRUE(fs::exists(home_ / "agent"));
}

TEST_F(RegistryBinaryInstall, UninstallRemovesTheFolderAndIgnoresAbsentAgents) {
  serve("/u.zip", build_archive(ArchiveKind::Zip, {{"bin/agent", Type::File, kScript, 0755}}));
  ASSERT_TRUE(install(binary_agent("gone", "/u.zip")).has_value());
  auto capture = logging::capture_for_tests();

  // Removing an agent that isn't installed counts as success, but it must not log a removal that
  // never happened.
  ASSERT_TRUE(run(uninstall_agent("never")).has_value());
  EXPECT_FALSE(capture->contains("agent uninstalled"));

  ASSERT_TRUE(run(uninstall_agent("gone")).has_value());
  EXPECT_FALSE(fs::exists(agents() / "gone"));
  EXPECT_TRUE(capture->contains("agent uninstalled"));
  EXPECT_FALSE(resolve_installed(binary_agent("gone", "/u.zip")).has_value());
}

TEST_F(RegistryBinaryInstall, DispatchFollowsThePlatformAndTheKinds) {
  registry::Agent nothing = agent("bare");
  // The single target is for another platform, so the agent has a binary distribution but none
  // that can be used here.
  nothing.distribution.binary["plan9-mips"] = registry::BinaryTarget{"u.zip", "a", {}, {}, {}};
  auto none = install(nothing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "no distribution available for agent `bare` on platform `" + platform() + "`");

  registry::Agent by_uvx = agent("py");
  // A binary for a foreign platform must not stop the search: the uvx package is taken instead.
  by_uvx.distribution.binary["plan9-mips"] = registry::BinaryTarget{"u.zip", "a", {}, {}, {}};
  by_uvx.distribution.uvx = registry::PackageDistribution{"tool==0.4", {"serve"}, {{"K", "V"}}};
  auto capture = logging::capture_for_tests();
  auto installed = install(by_uvx);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->command, "uvx");
  // The package comes first and the agent's own arguments follow it. The command is the bare name
  // "uvx", not a path in the agents folder.
  EXPECT_EQ(installed->args, (std::vector<std::string>{"tool==0.4", "serve"}));
  EXPECT_TRUE(capture->contains("using uvx distribution"));
}

TEST(RegistryPlatform, KeysFromSystemNames) {
  struct Case {
    const char* os;
    const char* arch;
    std::optional<std::string> key;
  };
  // "macos" becomes "darwin" in the key, while the other names are kept. An unknown processor or
  // system gives no key at all, even if the other half is known.
  for (const Case& c :
       {Case{"macos", "aarch64", "darwin-aarch64"}, Case{"macos", "x86_64", "darwin-x86_64"},
        Case{"linux", "x86_64", "linux-x86_64"}, Case{"linux", "aarch64", "linux-aarch64"},
        Case{"windows", "x86_64", "windows-x86_64"}, Case{"linux", "riscv64", std::nullopt},
        Case{"freebsd", "x86_64", std::nullopt}}) {
    EXPECT_EQ(platform_key(c.os, c.arch), c.key) << c.os << " " << c.arch;
  }
#if defined(__linux__) && defined(__x86_64__)
  // Compiled only where the right answer is known beforehand.
  EXPECT_EQ(current_platform(), "linux-x86_64");
#endif
}

TEST(RegistryInstallError, DisplayTexts) {
  struct Case {
    InstallError error;
    const char* text;
  };
  // Full texts, including the prefixes that the failure tests compare against. The io case shows
  // the message of its error code after the prefix.
  for (const Case& c : {
           Case{InstallError::unsupported_platform("macos", "aarch64"),
                "unsupported platform: os=macos arch=aarch64"},
           Case{InstallError::no_distribution("a", "darwin-aarch64"),
                "no distribution available for agent `a` on platform `darwin-aarch64`"},
           Case{InstallError::download("boom"), "download failed: boom"},
           Case{InstallError::unsupported_archive("x.7z"), "unsupported archive format: x.7z"},
           Case{InstallError::extract("bad"), "extraction failed: bad"},
           Case{InstallError::npm("bad"), "npm install failed: bad"},
           Case{InstallError::io(std::make_error_code(std::errc::permission_denied)),
                "io error: Permission denied"},
           Case{InstallError::zip("bad"), "zip error: bad"},
           Case{InstallError::no_home_directory(), "failed to determine home directory"},
       }) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST_F(RegistryBinaryInstall, AgentsFolderFollowsVaroHome) {
  EXPECT_EQ(agents_dir().value(), home_ / "agents");
  ::setenv("VARO_HOME", "", 1);
  ::setenv("HOME", tmp_.path().c_str(), 1);
  // Without a folder from VARO_HOME, HOME decides and ".varo" is put in between. The path is
  // worked out on each call: a value remembered from the first check would still be home_ /
  // "agents" here.
  EXPECT_EQ(agents_dir().value(), tmp_.path() / ".varo" / "agents");
}

} // namespace
} // namespace registry::install
