// The cached index in the data folder and start-up's one refresh from a loopback registry.
#include "server/registry_service/registry_cache.h"

#include "fixture.h"
#include "log/log.h"

namespace server::registry_service::test {
namespace {

::registry::RegistryIndex index_of(std::string version, std::vector<std::string> ids) {
  ::registry::RegistryIndex index{std::move(version), {}};
  for (auto& id : ids)
    index.agents.push_back(RegistryFixture::npm_agent(id, "@acme/" + id + "@1.0.0"));
  return index;
}

using RegistryCache = RegistryFixture;

TEST_F(RegistryCache, PlaceholderIsLoadingWithNoAgents) {
  auto index = empty_registry_index();
  EXPECT_EQ(index.version, "loading");
  EXPECT_TRUE(index.agents.empty());
}

TEST_F(RegistryCache, WriteThenLoadRoundTrips) {
  auto capture = logging::capture_for_tests("info");
  const auto index = index_of("12", {"a", "b"});
  write_registry_cache(index);
  const auto path = home_ / "registry" / "registry.json";
  ASSERT_TRUE(fs::exists(path));
  // The file holds the index's own JSON text byte for byte, with no newline added at the end.
  EXPECT_EQ(slurp(path), index.to_json_pretty());
  EXPECT_FALSE(slurp(path).ends_with("\n"));
  auto loaded = load_cached_registry();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, index);
  bool logged = false;
  for (const auto& e : capture->events()) {
    if (e.message == "loaded cached agent registry") {
      logged = true;
      EXPECT_EQ(e.target, "server");
      // Numbers and the path are captured bare, while the version is a string field and keeps its
      // quotes.
      EXPECT_EQ(e.field("agents"), "2");
      EXPECT_EQ(e.field("version"), "\"12\"");
      EXPECT_EQ(e.field("path"), path.string());
    }
  }
  EXPECT_TRUE(logged);
  // A second write truncates what was there.
  write_registry_cache(index_of("13", {}));
  // The second index has no agents and so a shorter text. Bytes left over from the first would
  // make the file unreadable as JSON.
  EXPECT_EQ(load_cached_registry()->version, "13");
}

TEST_F(RegistryCache, LoadFailuresGiveNoIndex) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::size_t warnings;
  };
  // Having no cache yet is normal on a first start and logs nothing. A file that is there but
  // cannot be read or parsed gives one warning; in both situations the caller just gets no index.
  const Case cases[] = {
      {"missing file is silent", [](const fs::path&) {}, 0},
      {"not JSON", [](const fs::path& p) { std::ofstream(p) << "<html>oops</html>"; }, 1},
      {"JSON that is no index", [](const fs::path& p) { std::ofstream(p) << R"({"agents": 3})"; },
       1},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a folder name, which keeps the files of the cases apart.
    const auto path = root_ / c.name / "registry.json";
    fs::create_directories(path.parent_path());
    c.setup(path);
    auto capture = logging::capture_for_tests("info");
    EXPECT_FALSE(load_cached_registry_from(path).has_value());
    EXPECT_EQ(capture->count("failed to load cached agent registry"), c.warnings);
    // Counting all events, and not just the warning, proves that the missing file leaves no line
    // at info level or above.
    EXPECT_EQ(capture->events().size(), c.warnings);
  }
}

TEST_F(RegistryCache, AWriteIntoAFileWhereTheFolderShouldBeOnlyWarns) {
  fs::create_directories(home_);
  // A plain file named `registry` stops the folder of that name from being created, so the write
  // fails whatever the user's permissions are.
  std::ofstream(home_ / "registry") << "in the way";
  auto capture = logging::capture_for_tests("warn");
  write_registry_cache(index_of("1", {}));
  ASSERT_EQ(capture->count("failed to write agent registry cache"), 1u);
  const auto e = capture->events().front();
  EXPECT_EQ(e.field("path"), (home_ / "registry" / "registry.json").string());
  EXPECT_TRUE(e.field("error").starts_with("I/O error") || !e.field("error").empty())
      << e.field("error");
}

TEST_F(RegistryCache, RefreshWritesTheCacheThenSwapsTheIndex) {
  const auto fresh = index_of("fresh", {"x", "y"});
  serve_index(fresh);
  set_index({}, "loading");
  // An old failure is planted so that the check after the refresh shows it was cleared, and not
  // merely never set.
  failure_->set("an earlier refresh failed");
  auto capture = logging::capture_for_tests("info");
  auto handle = spawn_registry_sync(runtime_.executor(), shared_, failure_,
                                    {.url = http_.url("/registry/v1/latest/registry.json")});
  // Joining waits for the background task to end; only then are the index and the cache file
  // settled enough to compare.
  ASSERT_TRUE(run(handle.join()).has_value());
  EXPECT_EQ(failure_->get(), std::nullopt);
  EXPECT_EQ(run(shared_->snapshot()), fresh);
  EXPECT_EQ(*load_cached_registry(), fresh);
  EXPECT_EQ(capture->count("fetching agent registry"), 1u);
  EXPECT_EQ(capture->count("registry loaded"), 1u);
}

TEST_F(RegistryCache, AFailedRefreshChangesNothing) {
  const auto cached = index_of("cached", {"a"});
  // The cache file and the index in memory both start from the same content, so a refresh that
  // touches either one shows.
  write_registry_cache(cached);
  set_index(cached.agents, cached.version);
  const std::string before = slurp(home_ / "registry" / "registry.json");
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Both bodies fail at the same step: the error page is reported as text that does not parse, not
  // by its status 503.
  const Case cases[] = {{"an error page", 503, "<html>busy</html>"},
                        {"a body that is no index", 200, R"({"version": 1})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_body(c.status, c.body);
    auto capture = logging::capture_for_tests("info");
    run(registry_sync_task(shared_, failure_,
                           {.url = http_.url("/registry/v1/latest/registry.json")}));
    EXPECT_EQ(capture->count("failed to fetch registry"), 1u);
    // Listing names it: an index left as it was would otherwise not say why.
    EXPECT_TRUE(failure_->get().value_or("").starts_with("failed to parse registry: "))
        << failure_->get().value_or("(none)");
    auto listed = run(server_->list({}));
    ASSERT_TRUE(listed.has_value());
    // The listing carries the recorded failure word for word.
    EXPECT_EQ(listed->fetch_error(), failure_->get().value_or("(none)"));
    EXPECT_EQ(capture->count("registry loaded"), 0u);
    EXPECT_EQ(run(shared_->snapshot()), cached);
    EXPECT_EQ(slurp(home_ / "registry" / "registry.json"), before);
  }
}

TEST_F(RegistryCache, AnUnwritableCacheStillServesTheFreshIndex) {
  fs::create_directories(home_);
  // Again a plain file where the folder should be. The cache only serves the next start, so
  // failing to write it must not keep the fetched index from being used.
  std::ofstream(home_ / "registry") << "in the way";
  const auto fresh = index_of("fresh", {"x"});
  serve_index(fresh);
  auto capture = logging::capture_for_tests("info");
  run(registry_sync_task(shared_, failure_,
                         {.url = http_.url("/registry/v1/latest/registry.json")}));
  EXPECT_EQ(capture->count("failed to write agent registry cache"), 1u);
  EXPECT_EQ(capture->count("registry loaded"), 1u);
  EXPECT_EQ(run(shared_->snapshot()), fresh);
}

} // namespace
} // namespace server::registry_service::test
