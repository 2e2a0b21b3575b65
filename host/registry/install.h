#pragma once
// Turns a registry entry into something the server can start, installing it first when needed.
// Agents live below the agents folder (VARO_HOME/agents), one folder per agent id: a binary
// install unpacks an archive there, an npm install keeps one folder per package specification
// inside it, a uvx agent only a marker naming its package.
//
//   auto installed = co_await registry::install::resolve_or_install(agent);
//   if (!installed) co_return fail(installed.error().to_string());
//   launch(installed->command, installed->args, installed->env);
//
// Callers serialise work on one agent (the connection manager's per-agent lock); nothing here
// locks. Outside input never leaves the agent's folder: ids and command paths that would are
// refused, archive entries that would are skipped, and downloads are checked against the
// registry's digest before anything is unpacked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "registry/index.h"
#include "registry/installed_agent.h"
#include "rt/runtime.h"

namespace registry::install {

class InstallError {
public:
  enum class Kind {
    UnsupportedPlatform,
    NoDistribution,
    Download,
    UnsupportedArchive,
    Extract,
    Npm,
    Io,
    Zip,
    NoHomeDirectory,
  };

  static InstallError unsupported_platform(std::string os, std::string arch);
  static InstallError no_distribution(std::string agent_id, std::string platform);
  static InstallError download(std::string http_error);
  static InstallError unsupported_archive(std::string archive);
  static InstallError extract(std::string text);
  static InstallError npm(std::string text);
  // `text` describes the failure in full; an empty text uses the code's message.
  static InstallError io(std::error_code code, std::string text = {});
  static InstallError zip(std::string text);
  static InstallError no_home_directory();

  Kind kind() const { return kind_; }
  // For Io: the system error (std::errc::invalid_argument for refused ids and paths).
  std::error_code io_code() const { return code_; }
  // The payload's own display text (for two-part payloads, the first part).
  const std::string& detail() const { return first_; }
  std::string to_string() const;
  // The installer's texts already carry the underlying failure, so nothing lies beneath them.
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  bool operator==(const InstallError&) const = default;

private:
  InstallError(Kind kind, std::string first, std::string second = {}, std::error_code code = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), code_(code) {}
  Kind kind_;
  std::string first_;
  std::string second_;
  std::error_code code_;
};

template <class T> using InstallResult = std::expected<T, InstallError>;

// An installation found on disk.
struct ResolvedInstall {
  InstalledAgent agent;
  std::optional<std::string> installed_version;
  // True when the installation is the one the registry entry currently describes.
  bool up_to_date = false;

  bool operator==(const ResolvedInstall&) const = default;
};

// Limits of the work that waits on the network or on npm.
struct InstallOptions {
  // A download or an npm run that makes no progress for this long is stopped and fails.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
};

// ---- agents folder, platform, ids ----

// VARO_HOME/agents when VARO_HOME is set and not empty, else ~/.varo/agents. Not created here.
[[nodiscard]] InstallResult<std::filesystem::path> agents_dir();
// The agent's folder below agents_dir(); refuses an id that is not exactly one folder name
// (empty, ".", "..", containing "/" or NUL) with an Io error of kind invalid-input.
[[nodiscard]] InstallResult<std::filesystem::path> agent_dir(std::string_view agent_id);

// "linux-x86_64", "darwin-aarch64", ...; none on a platform without a known key.
[[nodiscard]] std::optional<std::string> current_platform();
// The key for an operating system and processor as the platform names them ("macos",
// "aarch64"); none for combinations without a key.
[[nodiscard]] std::optional<std::string> platform_key(std::string_view os, std::string_view arch);

// ---- resolution and installation ----

// The installation on disk, if any; never fails (errors read as "not installed").
[[nodiscard]] std::optional<ResolvedInstall> resolve_installed(const registry::Agent& agent);

// The installed agent as it is (even when outdated), else a fresh install.
[[nodiscard]] rt::Task<InstallResult<InstalledAgent>>
resolve_or_install(registry::Agent agent, InstallOptions options = {});

// Installs by the first distribution kind that fits: a binary for this platform, npm, uvx.
[[nodiscard]] rt::Task<InstallResult<InstalledAgent>> install_agent(registry::Agent agent,
                                                                    InstallOptions options = {});

// Downloads, verifies and unpacks `target` into a temporary folder beside the agent folder and
// then moves it into place, so the agent folder is never half-written.
[[nodiscard]] rt::Task<InstallResult<InstalledAgent>>
install_binary(registry::Agent agent, registry::BinaryTarget target, InstallOptions options = {});

// Unpacks `bytes` into `destination` by the suffix of `name` (.tar.gz/.tgz, .tar.bz2/.tbz2,
// .zip, any case). Entries with absolute names or ".." parts, links leading out of the
// destination and special files are skipped and logged. Blocking.
[[nodiscard]] InstallResult<void> extract_archive(std::string_view name, std::string_view bytes,
                                                  const std::filesystem::path& destination);

// Removes the agent's folder; an agent that was never installed is no error.
[[nodiscard]] rt::Task<InstallResult<void>> uninstall_agent(std::string agent_id);

// ---- npm and uvx ----

// The record kept as install.json in an npm install folder.
struct NpmInstallManifest {
  std::string package;
  std::string bin; // executable path relative to the install folder

  bool operator==(const NpmInstallManifest&) const = default;

  // Indented JSON, no trailing newline; fails only for text that is not UTF-8.
  [[nodiscard]] std::expected<std::string, std::string> to_json() const;
  // Both keys required, other keys ignored, only whitespace after the object.
  [[nodiscard]] static std::optional<NpmInstallManifest> from_json(std::string_view text);
};

// Folder name for a package specification: unsafe characters become "-", and leading and
// trailing "-" and "." are dropped ("@scope/agent@1.2.3" -> "scope-agent-1.2.3"). May be empty.
[[nodiscard]] std::string install_key(std::string_view package_spec);
// "<pid>-<nanoseconds of the wall clock>", for temporary folder names.
[[nodiscard]] std::string unique_suffix();
// The version part of a specification ("tool==0.4" -> "0.4", "@s/a@1.2" -> "1.2").
[[nodiscard]] std::optional<std::string_view> package_version(std::string_view package_spec);
// Numeric runs of a version; compare with < (a longer key beats its own prefix).
[[nodiscard]] std::vector<std::uint64_t> version_sort_key(std::string_view version);

// node_modules/.bin/<executable> of the package installed under `prefix`.
[[nodiscard]] InstallResult<std::filesystem::path>
resolve_bin_path(const std::filesystem::path& prefix, std::string_view package_spec);
// The install in `install_dir` when its manifest names `npx.package` and its executable exists.
[[nodiscard]] std::optional<InstalledAgent>
load_npm_install(const registry::Agent& agent, const registry::PackageDistribution& npx,
                 const std::filesystem::path& install_dir);
[[nodiscard]] InstalledAgent npm_installed_agent(const registry::Agent& agent,
                                                 const registry::PackageDistribution& npx,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& bin);

[[nodiscard]] rt::Task<InstallResult<InstalledAgent>>
install_npm(registry::Agent agent, registry::PackageDistribution npx, InstallOptions options = {});
// Runs npm into `target` (a temporary folder), records the manifest and renames `target` to
// the package's own folder (named by install_key).
[[nodiscard]] rt::Task<InstallResult<InstalledAgent>>
install_npm_into(registry::Agent agent, registry::PackageDistribution npx,
                 std::filesystem::path target, InstallOptions options = {});

// Removes the ".tmp-" entries of an agent folder; never fails.
rt::Task<void> remove_stale_tmp_dirs(std::filesystem::path agent_folder);
// Removes every entry of an agent folder except `keep`; never fails, logs what it could not
// remove.
rt::Task<void> remove_stale_installs(std::filesystem::path agent_folder,
                                     std::filesystem::path keep);
[[nodiscard]] rt::Task<InstallResult<void>> write_uvx_marker(std::filesystem::path agent_folder,
                                                             std::string package_spec);

// The current npm install, else the newest older one (not up to date).
[[nodiscard]] std::optional<ResolvedInstall>
resolve_npm_install(const registry::Agent& agent, const registry::PackageDistribution& npx);
// The package named by the uvx marker.
[[nodiscard]] std::optional<ResolvedInstall>
resolve_uvx_install(const registry::Agent& agent, const registry::PackageDistribution& uvx);
// Records the package in the marker; nothing is downloaded or run.
[[nodiscard]] rt::Task<InstallResult<InstalledAgent>>
install_uvx(registry::Agent agent, registry::PackageDistribution uvx);

} // namespace registry::install
