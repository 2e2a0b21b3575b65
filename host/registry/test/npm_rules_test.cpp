// The text rules and records of package installs: no processes, no network.

#include "registry/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "support.h"

namespace registry::install {
namespace {

namespace fs = std::filesystem;

TEST(RegistryNpmRules, InstallKey) {
  struct Case {
    const char* spec;
    const char* key;
  };
  for (const Case& c :
       {Case{"@scope/agent@1.2.3", "scope-agent-1.2.3"}, Case{"tool==0.4", "tool--0.4"},
        Case{"A_b.c-d", "A_b.c-d"}, Case{"a b/c", "a-b-c"}, Case{"-.-x.-.", "x"},
        Case{"\xc3\xa9t\xc3\xa9", "t"}, // one "-" per character, then trimmed
        Case{"x\xf0\x9f\x98\x80y", "x-y"}, Case{"@@@", ""}, Case{"", ""}, Case{"..", ""}}) {
    EXPECT_EQ(install_key(c.spec), c.key) << c.spec;
  }
}

TEST(RegistryNpmRules, PackageVersion) {
  struct Case {
    const char* spec;
    std::optional<std::string_view> version;
  };
  for (const Case& c :
       {Case{"tool==0.4", "0.4"}, Case{"@scope/agent@1.2.3", "1.2.3"},
        Case{"agent@latest", "latest"}, Case{"@scope/agent", std::nullopt},
        Case{"agent", std::nullopt}, Case{"agent@", std::nullopt}, Case{"tool==", std::nullopt},
        Case{"a==1@2", "1@2"}, Case{"@x", std::nullopt}}) {
    EXPECT_EQ(package_version(c.spec), c.version) << c.spec;
  }
}

TEST(RegistryNpmRules, VersionSortKeyAndOrder) {
  using Key = std::vector<std::uint64_t>;
  EXPECT_EQ(version_sort_key("2.0.0-beta.1"), (Key{2, 0, 0, 1}));
  EXPECT_EQ(version_sort_key("v1..2"), (Key{1, 2}));
  EXPECT_EQ(version_sort_key("99999999999999999999999.7"), (Key{0, 7}));
  EXPECT_EQ(version_sort_key("latest"), Key{});

  struct Less {
    const char* smaller;
    const char* greater;
  };
  for (const Less& c : {Less{"1.9.0", "1.10.0"}, Less{"2.0.0", "2.0.0-beta.1"}, Less{"1", "1.0"},
                        Less{"0.9", "1"}}) {
    EXPECT_LT(version_sort_key(c.smaller), version_sort_key(c.greater))
        << c.smaller << " < " << c.greater;
  }
}

TEST(RegistryNpmRules, UniqueSuffixNamesTheProcessAndNanoseconds) {
  const std::string suffix = unique_suffix();
  const std::string pid = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(suffix.starts_with(pid)) << suffix;
  const long long nanos = std::stoll(suffix.substr(pid.size()));
  EXPECT_GE(nanos, 0);
  EXPECT_LT(nanos, 1'000'000'000);
}

TEST(RegistryNpmRules, ManifestForm) {
  const NpmInstallManifest m{"@s/a@1.0.0", "node_modules/.bin/a"};
  EXPECT_EQ(m.to_json().value(),
            "{\n  \"package\": \"@s/a@1.0.0\",\n  \"bin\": \"node_modules/.bin/a\"\n}");
  EXPECT_EQ(NpmInstallManifest::from_json(m.to_json().value()), m);

  struct Case {
    const char* text;
    bool readable;
  };
  for (const Case& c :
       {Case{R"({"package":"p","bin":"b","extra":[1]})", true},
        Case{" {\"bin\":\"b\",\"package\":\"p\"}\n", true}, Case{R"({"package":"p"})", false},
        Case{R"({"package":"p","bin":3})", false}, Case{R"({"package":"p","bin":"b"} x)", false},
        Case{"[]", false}, Case{"", false}}) {
    EXPECT_EQ(NpmInstallManifest::from_json(c.text).has_value(), c.readable) << c.text;
  }
  const NpmInstallManifest not_text{"bad \xff", "b"};
  EXPECT_FALSE(not_text.to_json().has_value());
}

TEST(RegistryNpmRules, BinPathFromPackageJson) {
  test::TempDir tmp;
  struct Case {
    const char* spec;
    const char* package_json; // nullptr: no file
    std::string result;       // the relative path, or the error's display text
  };
  const std::string cannot_read = "npm install failed: cannot read ";
  for (const Case& c : {
           Case{"@scope/tool@1.0.0", R"({"bin":"cli.js"})", "node_modules/.bin/tool"},
           Case{"plain", R"({"bin":"cli.js"})", "node_modules/.bin/plain"},
           Case{"@scope/tool", R"({"bin":{"zeta":"z.js","tool":"t.js"}})",
                "node_modules/.bin/tool"},
           Case{"multi@2", R"({"bin":{"zeta":"z.js","alpha":"a.js","Beta":"b.js"}})",
                "node_modules/.bin/Beta"},
           Case{"@scope/none@1", R"({"bin":{}})",
                "npm install failed: package `@scope/none` declares no bin"},
           Case{"nobin", R"({"name":"nobin"})",
                "npm install failed: package `nobin` declares no bin"},
           Case{"numbin", R"({"bin":7})", "npm install failed: package `numbin` declares no bin"},
           Case{"broken", R"({"bin":)", "npm install failed: invalid package.json: "},
           Case{"missing", nullptr, cannot_read},
       }) {
    const fs::path prefix = tmp.path() / install_key(c.spec);
    if (c.package_json != nullptr) {
      const std::string spec = c.spec;
      const std::string name = spec.substr(
          0, spec.rfind('@') == 0 || spec.rfind('@') == std::string::npos ? spec.size()
                                                                          : spec.rfind('@'));
      fs::create_directories(prefix / "node_modules" / name);
      std::ofstream(prefix / "node_modules" / name / "package.json") << c.package_json;
    }
    auto bin = resolve_bin_path(prefix, c.spec);
    if (bin.has_value())
      EXPECT_EQ(bin->string(), c.result) << c.spec;
    else
      EXPECT_TRUE(bin.error().to_string().starts_with(c.result))
          << c.spec << ": " << bin.error().to_string();
  }
}

} // namespace
} // namespace registry::install
