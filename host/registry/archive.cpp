// Archive unpacking through libarchive. Archives come from the network, so every entry name
// and link is checked before anything is written: nothing may land outside the destination.

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "log/log.h"
#include "registry/detail/fs.h"
#include "registry/install.h"
#include "registry/log_target.h"
#include "util/files.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace registry::install {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteDeleter>;

std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? util::utf8_lossy(text) : std::string("unknown archive error");
}

void log_skipped(std::string_view name, std::string_view why) {
  LOG_WARN(kTarget, "skipping archive entry", {{"entry", logging::outside(name)}, {"reason", why}});
}

// The entry's name as a path relative to the destination, or none when it is absolute or
// has a ".." part. "." parts and repeated separators vanish; an empty result means the
// destination itself.
std::optional<fs::path> relative_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..")
      return std::nullopt;
    if (part.empty() || part == ".")
      continue;
    out /= part;
  }
  return out;
}

// An entry's name as stored, and its path relative to the destination.
struct EntryName {
  std::string name;
  fs::path rel;
};

// The entry's checked name, or none (the skip logged) when the entry must not be unpacked.
std::optional<EntryName> checked_entry_name(archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  std::string name = raw_name != nullptr ? raw_name : "";
  auto rel = relative_entry_path(name);
  if (!rel) {
    log_skipped(name, raw_name != nullptr ? "name leads outside" : "unreadable name");
    return std::nullopt;
  }
  return EntryName{std::move(name), std::move(*rel)};
}

// A symbolic link whose target, read from the link's own folder, stays inside the
// destination. Links through other links are checked again after unpacking.
bool link_target_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/')
    return false;
  int depth = 0;
  for (const auto& part : entry.parent_path())
    if (!part.empty() && part != ".")
      ++depth;
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0)
        return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// Removes links whose resolved target leaves `root` (a chain of links inside can lead out
// where each link on its own looks harmless).
void remove_escaping_links(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_symlink(status_ec))
      continue;
    std::error_code resolve_ec;
    const fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
    if (!resolve_ec && detail::is_within(resolved, root))
      continue;
    log_skipped(fs::relative(it->path(), root, resolve_ec).native(), "link leads outside");
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

enum class Filter { Gzip, Bzip2 };

InstallResult<void> extract_tar(std::string_view bytes, const fs::path& destination, Filter filter,
                                std::string_view prefix) {
  auto fail = [prefix](std::string text) {
    return std::unexpected(InstallError::extract(fmt::format("{}{}", prefix, text)));
  };
  std::error_code ec;
  fs::create_directories(destination, ec);
  // Entries are written by absolute path below the real destination, which must contain no
  // links of its own for the link check of the writer to pass.
  const fs::path root = ec ? fs::path() : fs::canonical(destination, ec);
  if (ec)
    return fail(fmt::format("{}: {}", detail::path_text(destination), ec.message()));
  // On every way out, a failed extraction included: what was written may be kept by the caller.
  struct LinkSweep {
    const fs::path& root;
    ~LinkSweep() { remove_escaping_links(root); }
  } sweep{root};

  ReadArchive reader(archive_read_new());
  WriteArchive writer(archive_write_disk_new());
  if (!reader || !writer)
    return fail("cannot create the archive reader");
  if (filter == Filter::Gzip)
    archive_read_support_filter_gzip(reader.get());
  else
    archive_read_support_filter_bzip2(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(archive_message(reader.get()));

  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF)
      break;
    if (r < ARCHIVE_WARN)
      return fail(archive_message(reader.get()));
    const auto checked = checked_entry_name(entry);
    if (!checked)
      continue;
    const std::string& name = checked->name;
    const fs::path& rel = checked->rel;
    if (rel.empty())
      continue; // the destination itself ("./")
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      const auto link_rel = relative_entry_path(hardlink);
      if (!link_rel || link_rel->empty()) {
        log_skipped(name, "hard link leads outside");
        continue;
      }
      archive_entry_set_hardlink(entry, (root / *link_rel).c_str());
    } else {
      const auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_target_inside(rel, target)) {
          log_skipped(name, "link leads outside");
          continue;
        }
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        log_skipped(name, "special file");
        continue;
      }
    }
    archive_entry_set_pathname(entry, (root / rel).c_str());
    const int w = archive_write_header(writer.get(), entry);
    if (w == ARCHIVE_FATAL)
      return fail(archive_message(writer.get()));
    if (w < ARCHIVE_WARN) {
      // Refused by the writer's own checks, such as a path through a link.
      log_skipped(name, archive_message(writer.get()));
      continue;
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF)
          break;
        if (d < ARCHIVE_WARN)
          return fail(archive_message(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_message(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return fail(archive_message(writer.get()));
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    return fail(archive_message(writer.get()));
  return {};
}

InstallResult<void> write_zip_file(archive* reader, const fs::path& target, mode_t perm,
                                   bool has_perm) {
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(
        detail::io_error(std::error_code(errno, std::generic_category()), "create", target));
  const util::UniqueFd closer(fd);
  char buffer[64 * 1024];
  while (true) {
    const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0)
      return std::unexpected(InstallError::zip(archive_message(reader)));
    if (auto written = util::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(detail::io_error(written.error(), "write", target));
  }
  if (has_perm && ::fchmod(fd, perm) != 0)
    return std::unexpected(
        detail::io_error(std::error_code(errno, std::generic_category()), "chmod", target));
  return {};
}

InstallResult<void> extract_zip(std::string_view bytes, const fs::path& destination) {
  ReadArchive reader(archive_read_new());
  if (!reader)
    return std::unexpected(InstallError::zip("cannot create the archive reader"));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(InstallError::zip(archive_message(reader.get())));
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF)
      return {};
    if (r < ARCHIVE_WARN)
      return std::unexpected(InstallError::zip(archive_message(reader.get())));
    const auto checked = checked_entry_name(entry);
    if (!checked)
      continue;
    const std::string& name = checked->name;
    const fs::path& rel = checked->rel;
    const fs::path target = destination / rel;
    std::error_code ec;
    const bool is_folder = name.ends_with('/') || name.ends_with('\\') || rel.empty() ||
                           archive_entry_filetype(entry) == AE_IFDIR;
    if (is_folder) {
      fs::create_directories(target, ec);
      if (ec)
        return std::unexpected(detail::io_error(ec, "create folder", target));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return std::unexpected(detail::io_error(ec, "create folder", target.parent_path()));
    // Every other entry, links included, becomes a plain file holding the entry's data.
    const mode_t perm = archive_entry_perm(entry) & 07777;
    if (auto written = write_zip_file(reader.get(), target, perm, perm != 0); !written)
      return written;
  }
}

} // namespace

InstallResult<void> extract_archive(std::string_view name, std::string_view bytes,
                                    const fs::path& destination) {
  // The suffixes are ASCII, and no non-ASCII character lower-cases into a form that could
  // complete one of them, so ASCII folding decides as full Unicode lower-casing would.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz"))
    return extract_tar(bytes, destination, Filter::Gzip, "tar.gz extraction failed: ");
  if (lower.ends_with(".tar.bz2") || lower.ends_with(".tbz2"))
    return extract_tar(bytes, destination, Filter::Bzip2, "tar.bz2 extraction failed: ");
  if (lower.ends_with(".zip"))
    return extract_zip(bytes, destination);
  return std::unexpected(InstallError::unsupported_archive(std::string(name)));
}

} // namespace registry::install
