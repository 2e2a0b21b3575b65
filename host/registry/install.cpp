// Resolution, the choice between distribution kinds, binary installation and removal.

#include "registry/install.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "registry/detail/fs.h"
#include "registry/detail/http.h"
#include "registry/log_target.h"
#include "util/encoding.h"
#include "util/env.h"
#include "util/utf8.h"

namespace registry::install {

namespace fs = std::filesystem;
using detail::io_error;
using detail::metadata_readable;
using detail::path_text;

namespace {

// Name of the file in an agent folder that holds the archive URL it was installed from.
// install_binary writes it into the temporary folder before publishing, so a folder moved into
// place already carries it. Later calls compare its text with the record's archive URL to tell a
// current install from an outdated one.
constexpr const char* kMarker = ".installed_url";

#if defined(__linux__)
// The OS and architecture names are the input spellings platform_key expects, not the keys of the
// index: "macos" here becomes "darwin" there. They also appear unchanged in the
// unsupported-platform error, so "unknown" can reach the user.
constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd";
#else
constexpr std::string_view kOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A command inside the agent folder: relative, no ".." part, and naming something.
bool command_path_ok(std::string_view cmd) {
  // The path is later joined to the agent folder. An absolute path would replace the folder in
  // that join, and a NUL would cut the name short in the C calls such as lstat and chmod.
  if (cmd.empty() || cmd.front() == '/' || cmd.find('\0') != std::string_view::npos)
    return false;
  bool names_something = false;
  // Checked part by part rather than by searching for "..", so "bin/a..b" passes while
  // "bin/../agent" is refused. "./agent" passes because of its second part; "." alone names
  // nothing and is refused.
  for (const auto& part : fs::path(cmd)) {
    if (part == "..")
      return false;
    if (!part.empty() && part != ".")
      names_something = true;
  }
  return names_something;
}

InstallError refused_command(std::string_view cmd) {
  return InstallError::io(std::make_error_code(std::errc::invalid_argument),
                          fmt::format("command `{}` is not a relative path inside the agent folder",
                                      util::utf8_lossy(cmd)));
}

// Builds the launch description from the index record alone; nothing is read from disk. Arguments
// and environment therefore follow the record passed in, even when the files in the folder come
// from an earlier archive.
InstalledAgent binary_installed_agent(const registry::Agent& agent,
                                      const registry::BinaryTarget& target, const fs::path& dir) {
  return InstalledAgent{
      .agent_id = agent.id,
      .command = path_text(dir / target.cmd),
      .args = target.args,
      .env = target.env,
      .install_dir = dir,
  };
}

// Finds an install without downloading. An existing command is enough for a result; the marker
// only decides whether it is current. An outdated install is still returned, with up_to_date false
// and no version, because the marker holds a URL and the record's version applies only when that
// URL matches.
std::optional<ResolvedInstall> resolve_binary_install(const registry::Agent& agent,
                                                      const registry::BinaryTarget& target) {
  auto dir = agent_dir(agent.id);
  if (!dir || !command_path_ok(target.cmd))
    return std::nullopt;
  if (!metadata_readable(*dir / target.cmd))
    return std::nullopt;
  const auto marker = detail::read_text_file(*dir / kMarker);
  const bool current = marker && util::trim(*marker) == target.archive;
  return ResolvedInstall{
      .agent = binary_installed_agent(agent, target, *dir),
      .installed_version = current ? std::optional<std::string>(agent.version) : std::nullopt,
      .up_to_date = current,
  };
}

// Stricter than resolve_binary_install: the command must exist and the marker must match the
// archive URL. A changed URL in the index thus makes install_binary download again, as does a
// missing command.
bool binary_already_installed(const fs::path& dir, const registry::BinaryTarget& target) {
  if (!metadata_readable(dir / target.cmd) || !metadata_readable(dir / kMarker))
    return false;
  const auto marker = detail::read_text_file(dir / kMarker);
  return marker && util::trim(*marker) == target.archive;
}

// Temporary folders of one agent's binary installs sit beside the agent folders; the prefix
// hashes the id so that it can never be the prefix of another agent's.
std::string staging_prefix(std::string_view agent_id) {
  return ".tmp-" + util::sha256_hex(agent_id).substr(0, 16) + "-";
}

void remove_staging_leftovers(const fs::path& agents, std::string_view agent_id) {
  // Callers pass the same id that install_binary used for its temporary folder, so only that
  // agent's leftovers match. Cleaning is best effort: if the agents folder can't be opened, the
  // function just returns.
  const std::string prefix = staging_prefix(agent_id);
  std::error_code ec;
  fs::directory_iterator it(agents, ec);
  if (ec)
    return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return;
    if (it->path().filename().native().starts_with(prefix)) {
      // A separate error code keeps a failed removal from being taken for a failed directory step,
      // so the remaining leftovers are still tried.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Makes the command executable, but only when it is a regular file inside the folder, so a
// link in the archive can never redirect the change to a file elsewhere.
std::optional<InstallError> make_command_executable(const registry::Agent& agent,
                                                    const fs::path& staging,
                                                    const std::string& cmd) {
  const fs::path command = staging / cmd;
  // lstat doesn't follow a final link, so S_ISREG below rejects a command that is itself a
  // symbolic link. Links in the parent folders are caught by comparing the canonical paths
  // instead.
  struct stat st {};
  if (::lstat(command.c_str(), &st) != 0)
    return std::nullopt; // a missing command is reported by later resolutions
  std::error_code ec;
  const fs::path real_root = fs::canonical(staging, ec);
  const fs::path real_command = ec ? fs::path() : fs::canonical(command, ec);
  if (ec || !S_ISREG(st.st_mode) || !detail::is_within(real_command, real_root)) {
    LOG_WARN(kTarget, "agent command is not a regular file inside the agent folder; mode unchanged",
             {{"agent_id", agent.id}, {"cmd", cmd}});
    return std::nullopt;
  }
  // Adds permission bits and drops none: 0644 becomes 0755, and 0775 stays 0775.
  if (::chmod(command.c_str(), (st.st_mode & 07777) | 0755) != 0)
    return io_error(std::error_code(errno, std::generic_category()), "chmod", command);
  return std::nullopt;
}

// Moves the filled temporary folder to `dir`; an existing folder is swapped out and removed.
std::error_code publish(const fs::path& staging, const fs::path& dir) {
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  // The plain rename covers a first install, where `dir` is absent, and on POSIX also an empty
  // existing folder. The error codes let through below mean something already occupies the target;
  // any other failure is final.
  if (::rename(staging.c_str(), dir.c_str()) == 0)
    return {};
  if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR)
    return last_error();
#ifdef RENAME_EXCHANGE
  // The exchange swaps both names in one step, so `dir` refers to either the old or the new
  // install at every moment.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove_all(staging, ignored); // now the old install; leftovers are swept next time
    return {};
  }
  // EINVAL and ENOSYS mean the file system or kernel lacks the exchange, which the two-step move
  // below can replace. Other errors would not be cured by it.
  if (errno != EINVAL && errno != ENOSYS)
    return last_error();
#endif
  // No atomic exchange on this file system: move the old folder aside first.
  const fs::path aside = staging.native() + "-old";
  // The name set aside extends the temporary folder's name, so it keeps the agent's prefix. If its
  // removal fails, remove_staging_leftovers finds it on the next install or uninstall.
  if (::rename(dir.c_str(), aside.c_str()) != 0)
    return last_error();
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    // Saved before the old folder is moved back, since that rename may overwrite errno and hide
    // the real cause.
    const std::error_code failure = last_error();
    (void)::rename(aside.c_str(), dir.c_str());
    return failure;
  }
  std::error_code ignored;
  fs::remove_all(aside, ignored);
  return {};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns an error only on a mismatch; a record without a digest passes unchecked. The comparison
// is of exact text, so the expected value is trimmed and lower-cased first and a digest published
// in capitals still matches.
std::optional<InstallError> verify_digest(const registry::BinaryTarget& target,
                                          std::string_view body) {
  if (!target.sha256)
    return std::nullopt;
  const std::string expected = lower_ascii(util::trim(*target.sha256));
  const std::string actual = util::sha256_hex(body);
  if (expected == actual)
    return std::nullopt;
  return InstallError::download(
      fmt::format("sha256 mismatch: expected {}, got {}", util::utf8_lossy(expected), actual));
}

} // namespace

// ---- errors ----

InstallError InstallError::unsupported_platform(std::string os, std::string arch) {
  // The error keeps its details in two unnamed text slots whose meaning depends on the kind. The
  // argument order here must agree with to_string, which prints the first as the OS and the second
  // as the architecture.
  return InstallError(Kind::UnsupportedPlatform, std::move(os), std::move(arch));
}
InstallError InstallError::no_distribution(std::string agent_id, std::string platform) {
  return InstallError(Kind::NoDistribution, std::move(agent_id), std::move(platform));
}
InstallError InstallError::download(std::string http_error) {
  return InstallError(Kind::Download, std::move(http_error));
}
InstallError InstallError::unsupported_archive(std::string archive) {
  return InstallError(Kind::UnsupportedArchive, std::move(archive));
}
InstallError InstallError::extract(std::string text) {
  return InstallError(Kind::Extract, std::move(text));
}
InstallError InstallError::npm(std::string text) {
  return InstallError(Kind::Npm, std::move(text));
}
// The code is kept beside the text. Without a text, the code's own message is used, so to_string
// never prints an empty reason when the code has one.
InstallError InstallError::io(std::error_code code, std::string text) {
  if (text.empty())
    text = code.message();
  return InstallError(Kind::Io, std::move(text), {}, code);
}
InstallError InstallError::zip(std::string text) {
  return InstallError(Kind::Zip, std::move(text));
}
InstallError InstallError::no_home_directory() {
  return InstallError(Kind::NoHomeDirectory, {});
}

std::string InstallError::to_string() const {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind. The return after the switch serves only values outside the enum.
  switch (kind_) {
  case Kind::UnsupportedPlatform:
    return fmt::format("unsupported platform: os={} arch={}", first_, second_);
  case Kind::NoDistribution:
    return fmt::format("no distribution available for agent `{}` on platform `{}`", first_,
                       second_);
  case Kind::Download:
    return fmt::format("download failed: {}", first_);
  case Kind::UnsupportedArchive:
    return fmt::format("unsupported archive format: {}", first_);
  case Kind::Extract:
    return fmt::format("extraction failed: {}", first_);
  case Kind::Npm:
    return fmt::format("npm install failed: {}", first_);
  case Kind::Io:
    return fmt::format("io error: {}", first_);
  case Kind::Zip:
    return fmt::format("zip error: {}", first_);
  case Kind::NoHomeDirectory:
    return "failed to determine home directory";
  }
  return "unknown install error";
}

// ---- folders and platform ----

InstallResult<fs::path> agents_dir() {
  auto data = util::data_dir();
  if (!data)
    return std::unexpected(InstallError::no_home_directory());
  return *data / "agents";
}

// Maps an id to its folder and accepts only a single path component. uninstall_agent deletes the
// result recursively, so this check matters: an empty id would mean the whole agents folder, and
// ".." or "a/b" a folder elsewhere.
InstallResult<fs::path> agent_dir(std::string_view agent_id) {
  if (agent_id.empty() || agent_id == "." || agent_id == ".." ||
      agent_id.find('/') != std::string_view::npos ||
      agent_id.find('\0') != std::string_view::npos) {
    return std::unexpected(InstallError::io(
        std::make_error_code(std::errc::invalid_argument),
        fmt::format("agent id `{}` cannot be used as a folder name", util::utf8_lossy(agent_id))));
  }
  auto agents = agents_dir();
  if (!agents)
    return std::unexpected(agents.error());
  return *agents / fs::path(std::string(agent_id));
}

// Builds the key used to look up binary targets: "macos" and "aarch64" give "darwin-aarch64". Any
// other OS or architecture, such as "freebsd" or "x86", gives no key.
std::optional<std::string> platform_key(std::string_view os, std::string_view arch) {
  std::string_view os_key;
  if (os == "linux")
    os_key = "linux";
  else if (os == "macos")
    os_key = "darwin";
  else if (os == "windows")
    os_key = "windows";
  else
    return std::nullopt;
  if (arch != "x86_64" && arch != "aarch64")
    return std::nullopt;
  return fmt::format("{}-{}", os_key, arch);
}

std::optional<std::string> current_platform() {
  return platform_key(kOs, kArch);
}

// ---- resolution and dispatch ----

std::optional<ResolvedInstall> resolve_installed(const registry::Agent& agent) {
  const auto& dist = agent.distribution;
  if (auto key = current_platform()) {
    // A binary target for this platform settles the answer, even when it isn't installed; the
    // package kinds are not tried then. install_agent uses the same order, so both look at the
    // same kind.
    if (auto it = dist.binary.find(*key); it != dist.binary.end())
      return resolve_binary_install(agent, it->second);
  }
  if (dist.npx)
    return resolve_npm_install(agent, *dist.npx);
  if (dist.uvx)
    return resolve_uvx_install(agent, *dist.uvx);
  return std::nullopt;
}

// Prefers whatever is already on disk, even an outdated binary install, and drops the up_to_date
// flag. To bring a binary up to date, call install_agent, which compares the marker.
rt::Task<InstallResult<InstalledAgent>> resolve_or_install(registry::Agent agent,
                                                           InstallOptions options) {
  if (auto resolved = resolve_installed(agent))
    co_return std::move(resolved->agent);
  co_return co_await install_agent(std::move(agent), options);
}

rt::Task<InstallResult<InstalledAgent>> install_agent(registry::Agent agent,
                                                      InstallOptions options) {
  const auto key = current_platform();
  if (!key)
    co_return std::unexpected(
        InstallError::unsupported_platform(std::string(kOs), std::string(kArch)));
  LOG_INFO(kTarget, "installing agent", {{"agent_id", agent.id}, {"platform", *key}});
  const auto& dist = agent.distribution;
  if (auto it = dist.binary.find(*key); it != dist.binary.end()) {
    LOG_DEBUG(kTarget, "using binary distribution", {{"agent_id", agent.id}});
    // `dist` and `it` point into `agent`, which is moved in the next call. The chosen target is
    // copied out first so that it doesn't depend on the moved-from record; the package branches do
    // the same.
    registry::BinaryTarget target = it->second;
    co_return co_await install_binary(std::move(agent), std::move(target), options);
  }
  if (dist.npx) {
    LOG_DEBUG(kTarget, "using npm distribution",
              {{"agent_id", agent.id}, {"package", dist.npx->package}});
    registry::PackageDistribution npx = *dist.npx;
    co_return co_await install_npm(std::move(agent), std::move(npx), options);
  }
  if (dist.uvx) {
    LOG_DEBUG(kTarget, "using uvx distribution",
              {{"agent_id", agent.id}, {"package", dist.uvx->package}});
    registry::PackageDistribution uvx = *dist.uvx;
    co_return co_await install_uvx(std::move(agent), std::move(uvx));
  }
  co_return std::unexpected(InstallError::no_distribution(agent.id, *key));
}

// ---- binary install ----
// g++ 12 destroys a lambda twice when it is created inside a co_await expression, so every
// blocking job below is a named local moved into spawn_blocking.

rt::Task<InstallResult<InstalledAgent>>
install_binary(registry::Agent agent, registry::BinaryTarget target, InstallOptions options) {
  // Everything that can be refused from the record alone is refused before any folder is created
  // or byte downloaded.
  auto dir_result = agent_dir(agent.id);
  if (!dir_result)
    co_return std::unexpected(dir_result.error());
  const fs::path dir = *dir_result;
  if (!command_path_ok(target.cmd))
    co_return std::unexpected(refused_command(target.cmd));

  if (binary_already_installed(dir, target)) {
    LOG_DEBUG(kTarget, "agent already installed, skipping download", {{"agent_id", agent.id}});
    co_return binary_installed_agent(agent, target, dir);
  }

  const fs::path agents = dir.parent_path();
  auto prepare = [agents, id = agent.id]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(agents, ec);
    if (!ec)
      remove_staging_leftovers(agents, id);
    return ec;
  };
  auto created = co_await rt::spawn_blocking(std::move(prepare));
  // `created` holds an error code, so true means failure.
  if (created)
    co_return std::unexpected(io_error(created, "create folder", agents));

  LOG_INFO(kTarget, "downloading agent binary", {{"agent_id", agent.id}, {"url", target.archive}});
  // No total limit is set, so a large archive may take as long as it needs; only the caller's
  // stall limit is passed on.
  const registry::detail::HttpLimits limits{.total = std::nullopt, .stall = options.stall_limit};
  auto download = [url = target.archive, limits] {
    return registry::detail::http_get(url, limits);
  };
  auto response = co_await rt::spawn_blocking(std::move(download));
  if (!response)
    co_return std::unexpected(InstallError::download(std::move(response.error())));
  // A completed request can still carry an error page, whose body must not be unpacked as an
  // archive.
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        InstallError::download(fmt::format("HTTP status {}", response->status)));
  LOG_DEBUG(kTarget, "download complete, extracting",
            {{"agent_id", agent.id}, {"bytes", response->body.size()}});
  // The digest is checked on the body in memory, before any of it is written to disk.
  if (auto mismatch = verify_digest(target, response->body))
    co_return std::unexpected(std::move(*mismatch));

  // The temporary folder shares its parent with the final one, because rename can't move a folder
  // across file systems.
  const fs::path staging = agents / (staging_prefix(agent.id) + unique_suffix());
  auto unpack = [agent, target, staging, dir,
                 body = std::move(response->body)]() -> std::optional<InstallError> {
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists. That case
    // becomes file_exists, and it returns without the cleanup in `fail`, as this call didn't
    // create the folder.
    if (!fs::create_directory(staging, ec) || ec)
      return io_error(ec ? ec : std::make_error_code(std::errc::file_exists), "create folder",
                      staging);
    auto fail = [&](InstallError e) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return std::optional<InstallError>(std::move(e));
    };
    // Every step before publish works in the temporary folder, so a failure there leaves an
    // earlier install untouched. The mode and marker must be in place before the move, since
    // resolution may use the folder right afterwards.
    if (auto extracted = extract_archive(target.archive, body, staging); !extracted)
      return fail(extracted.error());
    if (auto e = make_command_executable(agent, staging, target.cmd))
      return fail(std::move(*e));
    if (auto e = detail::write_file(staging / kMarker, target.archive))
      return fail(io_error(e, "write", staging / kMarker));
    if (auto e = publish(staging, dir))
      return fail(io_error(e, "move into place", dir));
    return std::nullopt;
  };
  auto installed = co_await rt::spawn_blocking(std::move(unpack));
  // As with `created`, a value here is the error; an empty optional means success.
  if (installed)
    co_return std::unexpected(std::move(*installed));
  LOG_INFO(kTarget, "binary agent installed",
           {{"agent_id", agent.id}, {"install_dir", path_text(dir)}});
  co_return binary_installed_agent(agent, target, dir);
}

// ---- uninstall ----

rt::Task<InstallResult<void>> uninstall_agent(std::string agent_id) {
  auto dir_result = agent_dir(agent_id);
  if (!dir_result)
    co_return std::unexpected(dir_result.error());
  const fs::path dir = *dir_result;
  struct Removal {
    std::uintmax_t count = 0;
    std::error_code ec;
  };
  auto remove_folder = [dir, agent_id] {
    Removal r;
    r.count = fs::remove_all(dir, r.ec);
    // Runs even if removing the agent folder failed, so leftovers of interrupted installs go too.
    remove_staging_leftovers(dir.parent_path(), agent_id);
    return r;
  };
  const Removal removal = co_await rt::spawn_blocking(std::move(remove_folder));
  // Uninstalling an agent with no folder succeeds. The error is tested before the count because
  // remove_all returns the largest integer on failure, which would otherwise look like many
  // removed files.
  if (removal.ec && removal.ec != std::errc::no_such_file_or_directory)
    co_return std::unexpected(io_error(removal.ec, "remove", dir));
  if (!removal.ec && removal.count > 0)
    LOG_INFO(kTarget, "agent uninstalled",
             {{"agent_id", agent_id}, {"install_dir", path_text(dir)}});
  co_return InstallResult<void>{};
}

} // namespace registry::install
