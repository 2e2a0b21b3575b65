// One real install from the npm registry: a small package that declares a bin.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "fixture.h"
#include "registry/install.h"
#include "test_support/npm.h"

namespace registry::install {
namespace {

namespace fs = std::filesystem;

const std::string kPackage = "semver@7.6.3";

std::string run_and_read(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
      out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

class RegistryNpmReal : public test::InstallFixture {
protected:
  void SetUp() override {
    if (std::system("command -v npm >/dev/null 2>&1") != 0)
      GTEST_SKIP() << test_support::peer_missing("npm is not on PATH");
    // npm's cache goes into the test's own folder.
    ::setenv("npm_config_cache", (tmp_.path() / "npm-cache").c_str(), 1);
    if (std::system(("timeout 30 npm view " + kPackage + " version >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << test_support::peer_missing("the npm registry is unreachable");
  }
};

TEST_F(RegistryNpmReal, InstallsResolvesRunsAndUninstalls) {
  registry::Agent a = agent("semver-agent");
  a.version = "7.6.3";
  a.distribution.npx = registry::PackageDistribution{kPackage, {}, {}};

  auto installed = runtime_.block_on(install_agent(a));
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  const fs::path dir = agents() / "semver-agent" / "semver-7.6.3";
  EXPECT_EQ(installed->command, (dir / "node_modules/.bin/semver").string());
  EXPECT_EQ(run_and_read("'" + installed->command + "' 1.2.3"), "1.2.3\n");

  auto resolved = resolve_installed(a);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->up_to_date);
  EXPECT_EQ(resolved->installed_version, "7.6.3");

  ASSERT_TRUE(runtime_.block_on(uninstall_agent("semver-agent")).has_value());
  EXPECT_FALSE(fs::exists(agents() / "semver-agent"));
  EXPECT_FALSE(resolve_installed(a).has_value());
}

} // namespace
} // namespace registry::install
