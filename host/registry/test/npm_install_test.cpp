// npm and uvx installs with stand-in `npm` and `uvx` programs first on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <thread>

#include "fixture.h"
#include "log/log.h"
#include "registry/install.h"
#include "util/utf8.h"

namespace registry::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stall limit no stand-in reaches: only the tests about stalls give one it can.
constexpr std::chrono::milliseconds kNoStall = std::chrono::minutes(10);

// Puts a package that declares the bin `<name after the scope>` into the prefix, like npm.
const std::string kInstallsPackage = R"(
name="${spec%@*}"
[ -n "$name" ] || name="$spec"
exe="${name##*/}"
mkdir -p "$prefix/node_modules/$name" "$prefix/node_modules/.bin"
printf '{"name":"%s","bin":"cli.js"}' "$name" > "$prefix/node_modules/$name/package.json"
printf '#!/bin/sh\necho %s\n' "$spec" > "$prefix/node_modules/.bin/$exe"
chmod +x "$prefix/node_modules/.bin/$exe"
)";

// Runs real installs with a shell script in the place of npm. Each run of the script leaves its
// arguments, its standard input and one more line in a count file under calls_, which the tests
// read afterwards to learn how, and how often, npm was started.
class RegistryNpmInstall : public test::InstallFixture {
protected:
  // Both paths lie in the base fixture's temporary folder but outside its home, so these files
  // never show up in a listing of the agents.
  RegistryNpmInstall() : bin_(tmp_.path() / "bin"), calls_(tmp_.path() / "calls") {
    fs::create_directories(bin_);
    fs::create_directories(calls_);
  }

  // A stand-in npm that records its arguments and standard input, then runs `body` with
  // $prefix and $spec set.
  void fake_npm(const std::string& body) {
    // The third and fourth arguments are taken as prefix and specification, which fits a command
    // that starts with install --prefix. The cat waits for the end of standard input, so an
    // installer that kept that pipe open would hang here. A second call replaces the script but
    // keeps the count.
    test::write_script(bin_ / "npm", "calls='" + calls_.string() + R"('
printf '%s\n' "$@" > "$calls/args"
cat > "$calls/stdin"
echo run >> "$calls/count"
prefix="$3"
spec="$4"
)" + body);
  }

  int npm_runs() const {
    const std::string count = slurp(calls_ / "count");
    // One line per run; before the first run there is no count file, slurp gives an empty string
    // and the result is 0.
    return static_cast<int>(std::count(count.begin(), count.end(), '\n'));
  }

  // The record's own version stays 1.2.3 from the base fixture, while the tests put a different
  // one in the package. A version read from the wrong place therefore shows up.
  static registry::Agent npm_agent(const std::string& id, const std::string& package) {
    registry::Agent a = agent(id);
    a.distribution.npx = registry::PackageDistribution{package, {"--acp"}, {{"NODE_ENV", "x"}}};
    return a;
  }

  // Without a limit of its own, an install ends by the stand-in's own exit, however long a loaded
  // machine keeps it from running.
  InstallResult<InstalledAgent> install(const registry::Agent& a,
                                        std::chrono::milliseconds stall_limit = kNoStall) {
    return run(install_agent(a, InstallOptions{.stall_limit = stall_limit}));
  }

  fs::path bin_;
  fs::path calls_;
  // Declared after bin_ because members are initialised in order of declaration and this one needs
  // the finished path.
  test::PathPrefix path_{bin_};
};

// Follows one agent through a first install, a resolve and a second install that must find the
// work already done.
TEST_F(RegistryNpmInstall, InstallsRecordsResolvesAndSkips) {
  fake_npm(kInstallsPackage);
  // For this package the script strips the last @ and what follows, leaving @acme/tool, and names
  // the executable tool, after the last slash. An unversioned @acme/tool would be stripped to
  // nothing, so the script falls back to the full text.
  registry::Agent a = npm_agent("npmer", "@acme/tool@1.2.0");
  // Binaries for other platforms only: the npm kind is used.
  a.distribution.binary["plan9-mips"] = registry::BinaryTarget{"x.zip", "x", {}, {}, {}};
  auto capture = logging::capture_for_tests();

  auto installed = install(a);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  // The folder name comes from the specification: the leading @ is dropped, and the slash and the
  // second @ become dashes.
  const fs::path dir = agents() / "npmer" / "acme-tool-1.2.0";
  EXPECT_EQ(*installed, (InstalledAgent{"npmer",
                                        (dir / "node_modules/.bin/tool").string(),
                                        {"--acp"},
                                        {{"NODE_ENV", "x"}},
                                        dir}));
  EXPECT_EQ(slurp(dir / "install.json"),
            "{\n  \"package\": \"@acme/tool@1.2.0\",\n  \"bin\": \"node_modules/.bin/tool\"\n}");
  // The install folder is the sole entry, so the temporary prefix that npm was given is gone by
  // now.
  EXPECT_EQ(listing(agents() / "npmer"), std::vector<std::string>{"acme-tool-1.2.0"});

  // The exact command line, with a temporary prefix beside the install folder.
  const std::string args = slurp(calls_ / "args");
  const std::string tmp_prefix = (agents() / "npmer" / ".tmp-").string();
  // The temporary folder's name has a part that is not known here, so the text is checked from
  // both ends around it.
  ASSERT_TRUE(args.starts_with("install\n--prefix\n" + tmp_prefix)) << args;
  EXPECT_TRUE(args.ends_with("\n@acme/tool@1.2.0\n--no-audit\n--no-fund\n--loglevel=error\n"))
      << args;
  // Empty input shows that npm had nothing to read and could not wait for an answer.
  EXPECT_EQ(slurp(calls_ / "stdin"), "");

  auto resolved = resolve_installed(a);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->agent, *installed);
  EXPECT_EQ(resolved->installed_version, "1.2.0");
  EXPECT_TRUE(resolved->up_to_date);

  auto again = install(a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *installed);
  // Still one run after two installs: the second call returned the same agent from what was on
  // disk.
  EXPECT_EQ(npm_runs(), 1);
  EXPECT_TRUE(capture->contains("using npm distribution"));
  EXPECT_TRUE(capture->contains("npm installing agent package"));
  EXPECT_TRUE(capture->contains("npm agent installed"));
  EXPECT_TRUE(capture->contains("npm agent already installed, skipping"));
}

// An update must not take away a working agent. The older install is offered until the new one
// succeeds, and the rest of the agent's folder is cleared only after that.
TEST_F(RegistryNpmInstall, OlderInstallServesUntilTheNewOneIsInPlace) {
  fake_npm(kInstallsPackage);
  ASSERT_TRUE(install(npm_agent("up", "@acme/tool@1.9.0")).has_value());
  // Other valid installs beside it: an older version, and one without a version, which is
  // never chosen as the older install.
  for (const auto& [folder, package] :
       {std::pair{"acme-tool-1.2.0", "@acme/tool@1.2.0"}, std::pair{"acme-tool", "@acme/tool"}}) {
    // Built by hand to look like finished installs: a record naming package and bin, and a file at
    // the place that bin points to. They have to be valid, or they would be passed over for the
    // wrong reason.
    fs::create_directories(agents() / "up" / folder / "node_modules/.bin");
    std::ofstream(agents() / "up" / folder / "node_modules/.bin/tool") << "x";
    std::ofstream(agents() / "up" / folder / "install.json")
        << R"({"package":")" << package << R"(","bin":"node_modules/.bin/tool"})";
  }
  fs::create_directories(agents() / "up/stray-folder");
  std::ofstream(agents() / "up/stray.txt") << "x";

  // Compared as text, 1.10.0 would sort before 1.9.0, so this pair also needs the parts of a
  // version to be treated as numbers.
  const registry::Agent newer = npm_agent("up", "@acme/tool@1.10.0");
  auto old = resolve_installed(newer);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->up_to_date);
  // Of the two versioned folders, 1.9.0 and 1.2.0, the higher is chosen; the stray folder and the
  // stray file do not disturb the search.
  EXPECT_EQ(old->installed_version, "1.9.0");
  EXPECT_EQ(old->agent.install_dir, agents() / "up/acme-tool-1.9.0");
  EXPECT_EQ(old->agent.args, newer.distribution.npx->args);

  // A failing update leaves the older install resolvable.
  fake_npm("echo 'E404 not found' >&2\nexit 1\n");
  ASSERT_FALSE(install(newer).has_value());
  EXPECT_EQ(resolve_installed(newer)->installed_version, "1.9.0");

  fake_npm(kInstallsPackage);
  auto updated = install(newer);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  // After the update both older versions, the folder without a version and the two stray entries
  // are gone.
  EXPECT_EQ(listing(agents() / "up"), std::vector<std::string>{"acme-tool-1.10.0"});
  EXPECT_TRUE(resolve_installed(newer)->up_to_date);
}

// A folder with the right name is not enough. Its record must also be complete, otherwise the
// install runs again and replaces the content.
TEST_F(RegistryNpmInstall, InvalidInstallFolderIsRebuilt) {
  fake_npm(kInstallsPackage);
  const fs::path dir = agents() / "re" / "tool-2.0.0";
  fs::create_directories(dir / "node_modules/.bin");
  std::ofstream(dir / "node_modules/.bin/tool") << "old";
  // The missing bin is the single defect here, since the executable file itself exists.
  std::ofstream(dir / "install.json") << R"({"package":"tool@2.0.0"})"; // no "bin"
  auto capture = logging::capture_for_tests();
  auto installed = install(npm_agent("re", "tool@2.0.0"));
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_TRUE(capture->contains("existing npm install failed validation; reinstalling"));
  EXPECT_EQ(npm_runs(), 1);
  EXPECT_NE(slurp(dir / "node_modules/.bin/tool"), "old");
}

struct NpmFailure {
  const char* name;
  std::string script; // empty: no npm on PATH at all
  std::string message;
  // True compares just the start of the message, for texts that go on with a path or other details
  // that vary.
  bool prefix_only = true;
  std::chrono::milliseconds stall_limit = kNoStall;
};

void PrintTo(const NpmFailure& c, std::ostream* os) {
  *os << c.name;
}

class RegistryNpmFailure : public RegistryNpmInstall,
                           public ::testing::WithParamInterface<NpmFailure> {};

// Whatever goes wrong, the error must be of the Npm kind and the agent's folder must hold nothing,
// neither a half-made install nor a temporary prefix.
TEST_P(RegistryNpmFailure, ReportsAndLeavesNoFolder) {
  const NpmFailure& c = GetParam();
  if (c.script.empty())
    ::setenv("PATH", bin_.c_str(), 1);
  else
    fake_npm(c.script);
  auto installed = install(npm_agent("bad", "@acme/tool@1.0.0"), c.stall_limit);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind(), InstallError::Kind::Npm);
  if (c.prefix_only)
    EXPECT_TRUE(installed.error().to_string().starts_with(c.message))
        << installed.error().to_string();
  else
    EXPECT_EQ(installed.error().to_string(), c.message);
  // An absent folder and an empty one both give an empty listing, so either passes.
  EXPECT_EQ(listing(agents() / "bad"), std::vector<std::string>{});
}

// The running alphabet makes the cut visible: character 1500 is an s, because 1500 = 57 * 26 + 18,
// so a tail that began one place off would not match.
std::string long_stderr() {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

// The stderr case prints blanks around 2000 letters and expects exactly the last 500 letters, so
// the text must be trimmed before it is cut; otherwise the two newlines would use up two of the
// 500. Exit status 0 alone is not success: package.json must be readable, must declare a bin, and
// that bin must exist under node_modules/.bin. The killed case has no stderr, which leaves its
// message ending in a colon and a space. The stall case sleeps for 30 s against a limit of 300 ms.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryNpmFailure,
    ::testing::Values(
        NpmFailure{"npm_not_on_path", "",
                   "npm install failed: failed to run npm: No such file or directory", false},
        NpmFailure{"exit_status_and_last_500_characters",
                   "printf '  " + long_stderr() + "\\n\\n' >&2\necho out-is-dropped\nexit 1\n",
                   "npm install failed: npm exited with exit status: 1: " +
                       long_stderr().substr(1500),
                   false},
        NpmFailure{"killed", "kill -9 $$\n",
                   "npm install failed: npm exited with signal: 9 (SIGKILL): ", false},
        NpmFailure{"installs_nothing", "exit 0\n", "npm install failed: cannot read "},
        NpmFailure{
            "no_bin_declared",
            "mkdir -p \"$prefix/node_modules/@acme/tool\"\n"
            "echo '{\"name\":\"@acme/tool\"}' > \"$prefix/node_modules/@acme/tool/package.json\"\n",
            "npm install failed: package `@acme/tool` declares no bin", false},
        NpmFailure{
            "bin_declared_but_absent",
            "mkdir -p \"$prefix/node_modules/@acme/tool\"\n"
            "echo '{\"bin\":\"cli.js\"}' > \"$prefix/node_modules/@acme/tool/package.json\"\n",
            "npm install failed: installed package exposes no executable at "
            "node_modules/.bin/tool",
            false},
        NpmFailure{"stalls", "mkdir -p \"$prefix\"\nsleep 30\n",
                   "npm install failed: npm made no progress for 300 ms", true, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Quiet but busy (writing elsewhere, as npm does into its cache) for longer than the stall
// limit: not a stall. The stand-in writes with shell built-ins only (no program to start between
// two writes) until the test has seen it busy for several limits.
TEST_F(RegistryNpmInstall, BusyInstallIsNotAStall) {
  constexpr auto kLimit = 300ms;
  fake_npm("while [ ! -e \"$calls/stop\" ]; do echo x >> \"$calls/noise\"; done\n" +
           kInstallsPackage);
  // The install blocks this thread, so a second one has to end the script's loop.
  std::thread stopper([&] {
    // Bounds the wait for the first write. If the script never starts, the stop file is still
    // written after a minute and the test can end.
    const auto patience = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(calls_ / "noise") && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(5ms);
    // Four limits of 300 ms are 1200 ms of steady work, well past the point where a limit on total
    // time would have struck.
    std::this_thread::sleep_for(4 * kLimit);
    std::ofstream(calls_ / "stop") << "";
  });
  auto installed = install(npm_agent("busy", "tool@1.0.0"), kLimit);
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
}

// A package text that starts with a dash would be read by npm as an option, not as a package. Such
// texts fail with an Io error, while "@@@" gives an Npm error.
TEST_F(RegistryNpmInstall, RefusesSpecificationsNpmWouldMisread) {
  fake_npm(kInstallsPackage);
  struct Case {
    const char* package;
    InstallError::Kind kind;
  };
  for (const Case& c : {Case{"--global", InstallError::Kind::Io},
                        Case{"-g", InstallError::Kind::Io}, Case{"@@@", InstallError::Kind::Npm}}) {
    auto installed = install(npm_agent("opt", c.package));
    ASSERT_FALSE(installed.has_value()) << c.package;
    EXPECT_EQ(installed.error().kind(), c.kind) << installed.error().to_string();
  }
  // No run and no folder: the refusal comes before anything is started or created.
  EXPECT_EQ(npm_runs(), 0);
  EXPECT_FALSE(fs::exists(agents() / "opt"));
}

// Uses the same folders and PATH for agents of the uvx kind, whose install is no more than a
// marker file that names the package.
class RegistryUvx : public RegistryNpmInstall {
protected:
  static registry::Agent uvx_agent(const std::string& id, const std::string& package) {
    registry::Agent a = agent(id);
    a.distribution.uvx = registry::PackageDistribution{package, {"acp"}, {{"PY", "1"}}};
    return a;
  }

  void SetUp() override {
    // uvx is only ever started by the agent launcher; installing and resolving never run it.
    test::write_script(bin_ / "uvx", "touch '" + (calls_ / "uvx-ran").string() + "'\n");
  }
  void TearDown() override { EXPECT_FALSE(fs::exists(calls_ / "uvx-ran")); }
};

// The marker is the whole link between the two calls: install writes the package text into it, and
// resolve_installed builds an equal agent from it.
TEST_F(RegistryUvx, InstallWritesTheMarkerAndResolutionReadsIt) {
  const registry::Agent a = uvx_agent("py", "tool==0.4");
  auto installed = install(a);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  // The command is uvx itself, with the package put in front of the agent's own arguments. The
  // folder is the agent's, with no level for the version.
  const InstalledAgent expected{"py", "uvx", {"tool==0.4", "acp"}, {{"PY", "1"}}, agents() / "py"};
  EXPECT_EQ(*installed, expected);
  EXPECT_EQ(slurp(agents() / "py/.installed_package"), "tool==0.4");
  auto resolved = resolve_installed(a);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->agent, expected);
  // The version is the part after ==, not the 1.2.3 of the agent record.
  EXPECT_EQ(resolved->installed_version, "0.4");
  EXPECT_TRUE(resolved->up_to_date);
}

// Writes the marker by hand in several states while the wanted package stays tool==0.4. A blank
// text or one that starts with a dash counts as not installed, another version as installed but
// out of date, and a package without a version as installed with no version known.
TEST_F(RegistryUvx, MarkerStates) {
  struct Case {
    const char* marker;
    bool installed;
    std::optional<std::string> version;
    bool up_to_date;
  };
  const registry::Agent a = uvx_agent("py", "tool==0.4");
  fs::create_directories(agents() / "py");
  for (const Case& c :
       {Case{" \n\t", false, std::nullopt, false}, Case{"tool==0.3\n", true, "0.3", false},
        Case{"  tool==0.4\n", true, "0.4", true}, Case{"tool", true, std::nullopt, false},
        Case{"--index-url=http://x", false, std::nullopt, false}}) {
    std::ofstream(agents() / "py/.installed_package", std::ios::trunc) << c.marker;
    auto resolved = resolve_installed(a);
    ASSERT_EQ(resolved.has_value(), c.installed) << c.marker;
    // There is nothing more to compare when the case expects no install.
    if (!resolved)
      continue;
    // The package to run comes from the marker, trimmed, and not from the agent asked for: with
    // tool==0.3 on disk, that is what would be started.
    EXPECT_EQ(resolved->agent.args.front(), std::string(util::trim(c.marker)));
    EXPECT_EQ(resolved->installed_version, c.version) << c.marker;
    EXPECT_EQ(resolved->up_to_date, c.up_to_date) << c.marker;
  }
  fs::remove(agents() / "py/.installed_package");
  EXPECT_FALSE(resolve_installed(a).has_value());

  // The same rule holds on the way in: a package that looks like an option is refused with
  // invalid_argument.
  auto refused = install(uvx_agent("py2", "--with=evil"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().io_code(), std::make_error_code(std::errc::invalid_argument));
}

} // namespace
} // namespace registry::install
