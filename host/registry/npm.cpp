// Package agents: npm installs (one folder per package specification inside the agent folder,
// filled through a temporary folder and renamed into place) and uvx markers.

#include <charconv>
#include <chrono>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "registry/detail/fs.h"
#include "registry/detail/process.h"
#include "registry/install.h"
#include "registry/log_target.h"
#include "util/files.h"
#include "util/utf8.h"

namespace registry::install {

namespace fs = std::filesystem;
using detail::io_error;
using detail::metadata_readable;
using detail::path_text;

namespace {

// Finds and creates npm and uvx installs of an agent, and turns either kind into the command,
// arguments and environment that start it. An npm install runs into a temporary folder, gets its
// executable resolved and its manifest written there, and is then renamed to a folder named by
// install_key. Lookups go back to that manifest: they compare its package text with the registry
// entry and check that the recorded executable exists. A uvx install is just a marker file holding
// the package text. Coroutines hand their file and process work to rt::spawn_blocking, while the
// resolve functions read the disk directly.
constexpr const char* kManifest = "install.json";
constexpr const char* kUvxMarker = ".installed_package";
// Bounds how much of npm's error output ends up in an InstallError; counted in characters, so a
// multi-byte character is not cut in half.
constexpr std::size_t kStderrTailChars = 500;

// The specification without its version: cut at the last "@" unless that is the first
// character.
std::string_view package_name(std::string_view spec) {
  const auto at = spec.rfind('@');
  if (at == std::string_view::npos || at == 0)
    return spec;
  return spec.substr(0, at);
}

// The last `max_chars` characters of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t max_chars) {
  // Walks backwards from the end, so the cost depends on the tail and not on the whole text. The
  // result is a view into the argument, which must outlive it.
  std::size_t start = text.size();
  std::size_t chars = 0;
  while (start > 0 && chars < max_chars) {
    --start;
    // Bytes of the form 10xxxxxx continue a character, so step on to its lead byte before
    // counting. For "naïve" and 3 characters, start goes 6, 5, 4, then over both bytes of "ï" to
    // 2, giving "ïve".
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    ++chars;
  }
  return text.substr(start);
}

// Shared refusal for both package kinds. The specification goes through utf8_lossy because it is
// outside text that ends up in a message.
InstallError option_like(std::string_view spec) {
  return InstallError::io(
      std::make_error_code(std::errc::invalid_argument),
      fmt::format("package specification `{}` would be read as an option", util::utf8_lossy(spec)));
}

// Used both after an install and when a marker is found again, so both give the same command line
// for the same package. `package` is passed separately because a marker may name another package
// than the registry entry does; arguments and environment still come from the entry.
InstalledAgent uvx_installed_agent(const registry::Agent& agent,
                                   const registry::PackageDistribution& uvx, std::string package,
                                   const fs::path& agent_folder) {
  InstalledAgent out{
      .agent_id = agent.id,
      .command = "uvx",
      .args = {std::move(package)},
      .env = uvx.env,
      .install_dir = agent_folder,
  };
  // The package has to stay first: uvx takes what follows it as arguments for the tool itself.
  out.args.insert(out.args.end(), uvx.args.begin(), uvx.args.end());
  return out;
}

// A missing, unreadable or malformed manifest all give nullopt, so callers treat such a folder as
// no install.
std::optional<NpmInstallManifest> read_manifest(const fs::path& install_dir) {
  auto text = util::read_file(install_dir / kManifest);
  if (!text)
    return std::nullopt;
  return NpmInstallManifest::from_json(*text);
}

} // namespace

// ---- manifest ----

std::expected<std::string, std::string> NpmInstallManifest::to_json() const {
  // The ordered variant keeps insertion order, so "package" is written before "bin"; the default
  // json type would sort the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["package"] = package;
  j["bin"] = bin;
  try {
    // dump throws when a string is not valid UTF-8; the catch below turns that into an error value
    // instead of letting it leave the function.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<NpmInstallManifest> NpmInstallManifest::from_json(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value. That is not an object, so the
  // next check covers broken text as well as arrays and plain values.
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object())
    return std::nullopt;
  const auto package = j.find("package");
  const auto bin = j.find("bin");
  if (package == j.end() || bin == j.end() || !package->is_string() || !bin->is_string())
    return std::nullopt;
  return NpmInstallManifest{package->get<std::string>(), bin->get<std::string>()};
}

// ---- text rules ----

std::string install_key(std::string_view spec) {
  // Different specifications can share a key ("a/b" and "a-b" both give "a-b"), so a folder name
  // alone does not identify a package; load_npm_install compares the full text from the manifest.
  std::string out;
  for (std::size_t i = 0; i < spec.size();) {
    const auto c = static_cast<unsigned char>(spec[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // One "-" per character, whatever its encoded length.
    out.push_back('-');
    ++i;
    while (i < spec.size() && (static_cast<unsigned char>(spec[i]) & 0xC0) == 0x80)
      ++i;
  }
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos)
    return {};
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

std::string unique_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Keeps just the nanoseconds within the current second, and 0 for a clock before the epoch.
  // Process 4211 at 345 ns past a full second gives "4211-345".
  const long long sub_second = nanos < 0 ? 0 : nanos % 1'000'000'000;
  return fmt::format("{}-{}", ::getpid(), sub_second);
}

std::optional<std::string_view> package_version(std::string_view spec) {
  std::string_view rest;
  // "==" is tried first, so a specification containing it is split there even if it also has an
  // "@". Otherwise the last "@" counts, unless it is the leading scope sign.
  if (const auto eq = spec.find("=="); eq != std::string_view::npos) {
    rest = spec.substr(eq + 2);
  } else if (const auto at = spec.rfind('@'); at != std::string_view::npos && at != 0) {
    rest = spec.substr(at + 1);
  } else {
    return std::nullopt;
  }
  // "tool@" and "tool==" name no version and are treated like a bare "tool". A returned view
  // points into `spec`, so callers that keep it copy it into a string.
  if (rest.empty())
    return std::nullopt;
  return rest;
}

// Comparing numbers instead of text puts 1.10.0 after 1.9.0: {1, 9, 0} < {1, 10, 0}. Everything
// between digit runs only separates them, so "1.2.0-rc.3" gives {1, 2, 0, 3}, and a text without
// digits gives an empty key, which sorts lowest.
std::vector<std::uint64_t> version_sort_key(std::string_view version) {
  std::vector<std::uint64_t> key;
  std::size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9')
      ++i;
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(version.data() + start, version.data() + i, n);
    // The run holds digits only, so the conversion can fail just by overflowing 64 bits. Such a
    // run counts as 0 but keeps its place, so later numbers still line up.
    key.push_back(ec == std::errc() ? n : 0);
  }
  return key;
}

// ---- npm ----

InstallResult<fs::path> resolve_bin_path(const fs::path& prefix, std::string_view spec) {
  // npm names the folder under node_modules after the package without its version. A scoped name
  // such as "@scope/agent" becomes two path levels when joined.
  const std::string name(package_name(spec));
  const fs::path package_json = prefix / "node_modules" / name / "package.json";
  auto text = util::read_file(package_json);
  if (!text)
    return std::unexpected(InstallError::npm(
        fmt::format("cannot read {}: {}", path_text(package_json), text.error().message())));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(InstallError::npm(fmt::format("invalid package.json: {}", e.what())));
  }
  // The default executable name drops the scope: "@scope/agent" gives "agent".
  const auto slash = name.rfind('/');
  const std::string default_name = slash == std::string::npos ? name : name.substr(slash + 1);
  std::optional<std::string> executable;
  if (j.is_object()) {
    if (const auto bin = j.find("bin"); bin != j.end()) {
      // A string `bin` gives just the script's path, and npm then names the command after the
      // package. With an object, the keys are the command names. The script paths are not needed,
      // as the result goes through the .bin folder.
      if (bin->is_string()) {
        // An empty `bin` object, or a value that is neither string nor object, leaves `executable`
        // unset and ends in the "declares no bin" error.
        executable = default_name;
      } else if (bin->is_object() && !bin->empty()) {
        // Object keys iterate in byte order, so the first is the smallest.
        executable = bin->contains(default_name) ? default_name : bin->begin().key();
      }
    }
  }
  if (!executable)
    return std::unexpected(
        InstallError::npm(fmt::format("package `{}` declares no bin", util::utf8_lossy(name))));
  // Relative to the prefix on purpose: install_npm_into resolves this inside the temporary folder,
  // and the path must still hold after the rename.
  return fs::path("node_modules") / ".bin" / *executable;
}

InstalledAgent npm_installed_agent(const registry::Agent& agent,
                                   const registry::PackageDistribution& npx,
                                   const fs::path& install_dir, const fs::path& bin) {
  return InstalledAgent{
      .agent_id = agent.id,
      .command = path_text(install_dir / bin),
      .args = npx.args,
      .env = npx.env,
      .install_dir = install_dir,
  };
}

std::optional<InstalledAgent> load_npm_install(const registry::Agent& agent,
                                               const registry::PackageDistribution& npx,
                                               const fs::path& install_dir) {
  const auto manifest = read_manifest(install_dir);
  // All three conditions must hold for the folder to count as the current install. The package
  // comparison is exact, so another version or another specification with the same key is
  // rejected.
  if (!manifest || manifest->package != npx.package ||
      !metadata_readable(install_dir / manifest->bin))
    return std::nullopt;
  return npm_installed_agent(agent, npx, install_dir, manifest->bin);
}

rt::Task<InstallResult<InstalledAgent>>
install_npm(registry::Agent agent, registry::PackageDistribution npx, InstallOptions options) {
  // Each refusal comes before the first change on disk, so a bad id or package leaves existing
  // installs as they were.
  auto folder = agent_dir(agent.id);
  if (!folder)
    co_return std::unexpected(folder.error());
  const fs::path agent_folder = *folder;
  if (detail::looks_like_option(npx.package))
    co_return std::unexpected(option_like(npx.package));
  const std::string key = install_key(npx.package);
  if (key.empty())
    co_return std::unexpected(InstallError::npm(fmt::format(
        "package specification `{}` yields no folder name", util::utf8_lossy(npx.package))));
  const fs::path install_dir = agent_folder / key;

  if (auto existing = load_npm_install(agent, npx, install_dir)) {
    LOG_DEBUG(kTarget, "npm agent already installed, skipping", {{"agent_id", agent.id}});
    // Also done when nothing needs installing, which clears older versions that an earlier run
    // could not remove. It deletes every other entry of the agent folder, whatever put it there.
    co_await remove_stale_installs(agent_folder, install_dir);
    co_return std::move(*existing);
  }

  std::error_code exists_ec;
  // symlink_status does not follow links, so a dangling link under this name is also found and
  // removed. The folder has to go because the later rename cannot replace a directory that has
  // content.
  if (fs::exists(fs::symlink_status(install_dir, exists_ec))) {
    LOG_WARN(kTarget, "existing npm install failed validation; reinstalling",
             {{"agent_id", agent.id}, {"dir", path_text(install_dir)}});
    auto remove_folder = [install_dir] {
      std::error_code ec;
      fs::remove_all(install_dir, ec);
      return ec;
    };
    const std::error_code removed = co_await rt::spawn_blocking(std::move(remove_folder));
    if (removed)
      co_return std::unexpected(io_error(removed, "remove", install_dir));
  }

  // Clears what interrupted runs left behind. This would also delete the temporary folder of a run
  // still in progress, so it relies on callers serialising work on one agent.
  co_await remove_stale_tmp_dirs(agent_folder);
  auto create = [agent_folder] {
    std::error_code ec;
    fs::create_directories(agent_folder, ec);
    return ec;
  };
  const std::error_code created = co_await rt::spawn_blocking(std::move(create));
  if (created)
    co_return std::unexpected(io_error(created, "create folder", agent_folder));

  // Placed inside the agent folder so that the final rename stays within one parent directory, and
  // the prefix lets remove_stale_tmp_dirs find it after a crash.
  const fs::path tmp = agent_folder / (".tmp-" + unique_suffix());
  auto installed = co_await install_npm_into(agent, npx, tmp, options);
  // The cleanup result is ignored so that the caller sees the install error itself. Other versions
  // in the agent folder are still there at this point, so resolve_npm_install can fall back to
  // them.
  if (!installed) {
    auto cleanup = [tmp] {
      std::error_code ignored;
      fs::remove_all(tmp, ignored);
    };
    co_await rt::spawn_blocking(std::move(cleanup));
    co_return std::unexpected(std::move(installed.error()));
  }
  // Older versions go only after the new one is in place.
  co_await remove_stale_installs(agent_folder, install_dir);
  co_return std::move(*installed);
}

rt::Task<InstallResult<InstalledAgent>> install_npm_into(registry::Agent agent,
                                                         registry::PackageDistribution npx,
                                                         fs::path target, InstallOptions options) {
  // Checked again here because this function can be called directly, without install_npm. It does
  // not clean up `target` on failure; that is left to the caller.
  if (detail::looks_like_option(npx.package))
    co_return std::unexpected(option_like(npx.package));
  auto folder = agent_dir(agent.id);
  if (!folder)
    co_return std::unexpected(folder.error());
  const std::string key = install_key(npx.package);
  if (key.empty())
    co_return std::unexpected(InstallError::npm(fmt::format(
        "package specification `{}` yields no folder name", util::utf8_lossy(npx.package))));
  const fs::path install_dir = *folder / key;

  LOG_INFO(kTarget, "npm installing agent package",
           {{"agent_id", agent.id}, {"package", npx.package}});
  // The package is an argument of its own between npm's options, which is why one that looks like
  // an option is refused above.
  const std::vector<std::string> argv = {"npm",           "install",         "--prefix",
                                         target.native(), npx.package,       "--no-audit",
                                         "--no-fund",     "--loglevel=error"};
  const detail::ProgressWatch watch{.folder = target, .stall_limit = options.stall_limit};
  auto run_npm = [argv, watch] { return detail::run_process(argv, watch); };
  auto run = co_await rt::spawn_blocking(std::move(run_npm));
  if (!run) {
    // A failure here means npm did not run to its end; any kind other than SpawnFailed is reported
    // as a stall. An npm that ended by itself with an error is handled by the success check below.
    if (run.error().kind == detail::ProcessFailure::Kind::SpawnFailed)
      co_return std::unexpected(
          InstallError::npm(fmt::format("failed to run npm: {}", run.error().code.message())));
    co_return std::unexpected(InstallError::npm(fmt::format(
        "npm made no progress for {} ms and was stopped", options.stall_limit.count())));
  }
  if (!run->success()) {
    // Invalid bytes are replaced first because last_chars expects valid UTF-8. Trimming comes
    // before the cut, so trailing blank lines do not use up the 500 characters.
    const std::string err = util::utf8_lossy(run->err);
    co_return std::unexpected(
        InstallError::npm(fmt::format("npm exited with {}: {}", run->status_text(),
                                      last_chars(util::trim(err), kStderrTailChars))));
  }

  auto bin = resolve_bin_path(target, npx.package);
  if (!bin)
    co_return std::unexpected(std::move(bin.error()));
  // A package can declare a bin that npm did not put in place. Checking before the rename keeps
  // such an install from reaching its final folder.
  if (!metadata_readable(target / *bin))
    co_return std::unexpected(InstallError::npm(
        fmt::format("installed package exposes no executable at {}", path_text(*bin))));

  const NpmInstallManifest manifest{npx.package, bin->native()};
  auto encoded = manifest.to_json();
  if (!encoded)
    co_return std::unexpected(
        InstallError::npm(fmt::format("failed to encode manifest: {}", encoded.error())));
  // The manifest is written before the rename, so the folder never appears under its final name
  // without one. The rename fails if `install_dir` already has content, which install_npm prevents
  // by removing it beforehand.
  auto store = [target, install_dir, json = std::move(*encoded)]() -> std::optional<InstallError> {
    if (auto ec = detail::write_file(target / kManifest, json))
      return io_error(ec, "write", target / kManifest);
    std::error_code ec;
    fs::rename(target, install_dir, ec);
    if (ec)
      return io_error(ec, "rename to", install_dir);
    return std::nullopt;
  };
  const std::optional<InstallError> stored = co_await rt::spawn_blocking(std::move(store));
  if (stored)
    co_return std::unexpected(*stored);
  LOG_INFO(kTarget, "npm agent installed",
           {{"agent_id", agent.id}, {"install_dir", path_text(install_dir)}});
  // Built from `install_dir`, since `target` no longer exists after the rename.
  co_return npm_installed_agent(agent, npx, install_dir, *bin);
}

rt::Task<void> remove_stale_tmp_dirs(fs::path agent_folder) {
  auto sweep_tmp = [agent_folder] {
    std::error_code ec;
    fs::directory_iterator it(agent_folder, ec);
    // If the folder cannot be opened, for example because it does not exist yet, `ec` is set and
    // the loop does not run. An error while advancing also ends the sweep quietly.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (util::utf8_lossy(it->path().filename().native()).starts_with(".tmp-")) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }
  };
  co_await rt::spawn_blocking(std::move(sweep_tmp));
}

rt::Task<void> remove_stale_installs(fs::path agent_folder, fs::path keep) {
  auto sweep_stale = [agent_folder, keep] {
    std::error_code ec;
    fs::directory_iterator it(agent_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      // Compares path text, not the files behind it, so `keep` must be built from the same
      // `agent_folder` value, as install_npm does. A different spelling of the same folder would
      // not match and the install would be deleted.
      if (entry == keep)
        continue;
      LOG_DEBUG(kTarget, "removing stale agent install entry", {{"path", path_text(entry)}});
      std::error_code remove_ec;
      std::error_code type_ec;
      // The type is read without following links, so a link to a directory is removed as a link. A
      // failed removal is logged and the sweep goes on with the next entry.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory)
        fs::remove_all(entry, remove_ec);
      else
        fs::remove(entry, remove_ec);
      if (remove_ec)
        LOG_WARN(kTarget, "failed to remove stale install entry",
                 {{"path", path_text(entry)}, {"error", remove_ec.message()}});
    }
  };
  co_await rt::spawn_blocking(std::move(sweep_stale));
}

std::optional<ResolvedInstall> resolve_npm_install(const registry::Agent& agent,
                                                   const registry::PackageDistribution& npx) {
  auto folder = agent_dir(agent.id);
  if (!folder)
    return std::nullopt;
  const std::string key = install_key(npx.package);
  if (!key.empty()) {
    // Only this branch reports up_to_date, as load_npm_install has matched the exact package text.
    // An unversioned package is up to date with no installed_version.
    if (auto current = load_npm_install(agent, npx, *folder / key)) {
      const auto version = package_version(npx.package);
      return ResolvedInstall{
          .agent = std::move(*current),
          .installed_version = version ? std::optional<std::string>(*version) : std::nullopt,
          .up_to_date = true,
      };
    }
  }

  // An older install kept while searching for the newest. It owns its strings because the manifest
  // it was read from ends with each loop pass.
  struct Candidate {
    fs::path dir;
    NpmInstallManifest manifest;
    std::string version;
    std::vector<std::uint64_t> key;
  };
  std::optional<Candidate> best;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec)
    return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec))
      continue;
    auto manifest = read_manifest(it->path());
    // The recorded executable must exist, but the package name is not compared with the registry
    // entry: any valid manifest in this agent's folder can be a candidate.
    if (!manifest || !metadata_readable(it->path() / manifest->bin))
      continue;
    const auto version = package_version(manifest->package);
    // Without a version there is nothing to rank by, so an unversioned install can be found as the
    // current one but not as a fallback.
    if (!version)
      continue;
    auto sort_key = version_sort_key(*version);
    // Strictly less, so of two equal versions the first one met stays, and directory order is
    // unspecified. With 1.9.0 and 1.10.0 on disk, 1.10.0 wins in either order.
    if (!best || best->key < sort_key)
      best = Candidate{it->path(), *manifest, std::string(*version), std::move(sort_key)};
  }
  if (!best)
    return std::nullopt;
  // The executable is the older one, but arguments and environment come from the current registry
  // entry.
  return ResolvedInstall{
      .agent = npm_installed_agent(agent, npx, best->dir, best->manifest.bin),
      .installed_version = best->version,
      .up_to_date = false,
  };
}

// ---- uvx ----

rt::Task<InstallResult<void>> write_uvx_marker(fs::path agent_folder, std::string package_spec) {
  // Creates the folder itself, since a uvx agent may have none yet. The task returns an optional
  // error, so nullopt means success.
  auto write_marker = [agent_folder, package_spec]() -> std::optional<InstallError> {
    std::error_code ec;
    fs::create_directories(agent_folder, ec);
    if (ec)
      return io_error(ec, "create folder", agent_folder);
    if (auto w = detail::write_file(agent_folder / kUvxMarker, package_spec))
      return io_error(w, "write", agent_folder / kUvxMarker);
    return std::nullopt;
  };
  auto failure = co_await rt::spawn_blocking(std::move(write_marker));
  if (failure)
    co_return std::unexpected(std::move(*failure));
  co_return InstallResult<void>{};
}

std::optional<ResolvedInstall> resolve_uvx_install(const registry::Agent& agent,
                                                   const registry::PackageDistribution& uvx) {
  auto folder = agent_dir(agent.id);
  if (!folder)
    return std::nullopt;
  const auto marker = detail::read_text_file(*folder / kUvxMarker);
  if (!marker)
    return std::nullopt;
  // Trimming lets a marker that ends in a newline still compare equal to the registry's package
  // text.
  const std::string package(util::trim(*marker));
  // The marker is a file on disk and its text becomes the first argument of uvx, so it gets the
  // same option check as a package from the registry.
  if (package.empty() || detail::looks_like_option(package))
    return std::nullopt;
  const auto version = package_version(package);
  return ResolvedInstall{
      .agent = uvx_installed_agent(agent, uvx, package, *folder),
      .installed_version = version ? std::optional<std::string>(*version) : std::nullopt,
      .up_to_date = package == uvx.package,
  };
}

rt::Task<InstallResult<InstalledAgent>> install_uvx(registry::Agent agent,
                                                    registry::PackageDistribution uvx) {
  auto folder = agent_dir(agent.id);
  if (!folder)
    co_return std::unexpected(folder.error());
  if (detail::looks_like_option(uvx.package))
    co_return std::unexpected(option_like(uvx.package));
  // The marker is the whole install: uvx is not looked up or run here, so a missing uvx shows only
  // when the agent is started.
  if (auto written = co_await write_uvx_marker(*folder, uvx.package); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return uvx_installed_agent(agent, uvx, uvx.package, *folder);
}

} // namespace registry::install
