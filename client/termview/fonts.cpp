/*
 * Finds the font file of one family and reads the few metric values the view needs from its bytes.
 * The resolver tries the resource loader first, then the system folders, and stores the outcome
 * under the family name, so a second call does no lookup. The folder search and the table parser
 * are separate: bytes come back unparsed, and a caller hands them to the parser itself. The parser
 * keeps no state between calls.
 */
#include "client/termview/fonts.h"

#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "util/env.h"

namespace client::termview {
namespace {

// Big-endian reads, each checked against the end of the data.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::size_t size() const { return data_.size(); }

  [[nodiscard]] std::optional<std::uint32_t> unsignedAt(std::size_t offset,
                                                        std::size_t width) const {
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end. With 10 bytes, offset 9 and width 2, 10 - 9 = 1 is less than 2, so the
    // read gives none.
    if (offset > data_.size() || data_.size() - offset < width) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | data_[offset + i];
    }
    return value;
  }
  [[nodiscard]] std::optional<std::uint16_t> u16(std::size_t offset) const {
    auto v = unsignedAt(offset, 2);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  }
  [[nodiscard]] std::optional<std::int16_t> i16(std::size_t offset) const {
    auto v = u16(offset);
    // The cast reads the same 16 bits as two's complement: 0xFF9C arrives as 65436 and becomes
    // -100.
    return v ? std::optional<std::int16_t>(static_cast<std::int16_t>(*v)) : std::nullopt;
  }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t offset) const {
    return unsignedAt(offset, 4);
  }

private:
  std::span<const std::uint8_t> data_;
};

struct TableRecord {
  std::size_t offset = 0;
  std::size_t length = 0;
};

std::optional<int> unlessZero(int value) {
  return value == 0 ? std::nullopt : std::optional<int>(value);
}

std::optional<int> positiveOnly(int value) {
  return value <= 0 ? std::nullopt : std::optional<int>(value);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

std::optional<QByteArray> readWhole(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  QByteArray bytes = file.readAll();
  // readAll returns whatever it got before an error, so the error state is checked afterwards to
  // keep a partial file from passing as a whole one.
  if (file.error() != QFileDevice::NoError) {
    return std::nullopt;
  }
  return bytes;
}

// The key must already be lower case and without spaces; only the file name is lowered here. For
// the key "jetbrainsmono", "JetBrainsMono-Regular.ttf" matches, while
// "JetBrainsMono-BoldItalic.ttf" is refused because its stem contains "bold".
bool matchesFamily(const std::filesystem::path& file, const std::string& key) {
  static const std::array<std::string, 9> kStyleWords = {
      "bold", "italic", "oblique", "light", "thin", "medium", "semibold", "extrabold", "black"};
  const std::string name = lower(file.filename().string());
  if (name.size() < 4 || (!name.ends_with(".ttf") && !name.ends_with(".otf"))) {
    return false;
  }
  const std::string stem = name.substr(0, name.size() - 4);
  if (stem.find(key) == std::string::npos) {
    return false;
  }
  return std::none_of(kStyleWords.begin(), kStyleWords.end(), [&](const std::string& word) {
    return stem.find(word) != std::string::npos;
  });
}

struct FolderSearch {
  const std::string& key;
  // Folders already listed, by device and inode: a link back up the tree is not followed again.
  std::set<std::pair<dev_t, ino_t>> visited;
  // Tells a walk that was cut short from one that found nothing. Once set, every level of the
  // recursion returns, and the caller drops the result for that root.
  bool failed = false;

  std::optional<std::filesystem::path> find(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      failed = true;
      return std::nullopt;
    }
    // Marked before the entries are walked, so a link to a folder still being searched ends here.
    // stat follows links, which gives a link and its target the same pair.
    if (!visited.insert({st.st_dev, st.st_ino}).second) {
      return std::nullopt;
    }
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    // Errors from opening the folder and from stepping through it both end the loop and arrive
    // here, so a partial listing is not searched.
    if (ec) {
      failed = true;
      return std::nullopt;
    }
    // Directory order is unspecified; sorting makes the same tree give the same file each time.
    // Files and subfolders share one order, so a subfolder "a" is searched before a file "b.ttf".
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      std::error_code kindError;
      if (entry.is_directory(kindError)) {
        if (auto found = find(entry.path()); found || failed) {
          return found;
        }
      } else if (entry.is_regular_file(kindError) && matchesFamily(entry.path(), key)) {
        return entry.path();
      }
    }
    return std::nullopt;
  }
};

} // namespace

std::optional<FontTableMetrics> parseFontTableMetrics(std::span<const std::uint8_t> data) {
  const Reader in(data);
  if (in.size() < 12) {
    return std::nullopt;
  }
  const std::size_t numTables = *in.u16(4);
  // The header takes 12 bytes and each table record 16, so 10 tables need 172 bytes. The unchecked
  // dereferences in the loop below rely on this test.
  if (in.size() < 12 + 16 * numTables) {
    return std::nullopt;
  }
  std::optional<TableRecord> head, hhea, post, os2;
  for (std::size_t i = 0; i < numTables; ++i) {
    const std::size_t record = 12 + 16 * i;
    const std::string tag(reinterpret_cast<const char*>(data.data() + record), 4);
    // Offset and length are taken as the file states them; the reads through the Reader catch a
    // table that points past the end. If a tag occurs twice, the later record wins.
    const TableRecord table{*in.u32(record + 8), *in.u32(record + 12)};
    if (tag == "head") {
      head = table;
    } else if (tag == "hhea") {
      hhea = table;
    } else if (tag == "post") {
      post = table;
    } else if (tag == "OS/2") {
      os2 = table;
    }
  }
  if (!head || !hhea || head->length < 20 || hhea->length < 10) {
    return std::nullopt;
  }
  FontTableMetrics metrics;
  const auto unitsPerEm = in.u16(head->offset + 18);
  if (!unitsPerEm || *unitsPerEm == 0) {
    return std::nullopt;
  }
  metrics.unitsPerEm = *unitsPerEm;
  // The last field read ends at byte 12. A shorter table counts as absent, but one that claims the
  // length and runs past the data fails the whole parse.
  if (post && post->length >= 12) {
    const auto p = in.i16(post->offset + 8);
    const auto t = in.i16(post->offset + 10);
    if (!p || !t) {
      return std::nullopt;
    }
    // A position of 0 is a real value when a thickness comes with it; only 0 for both counts as
    // not given. Position 0 with thickness 50 keeps both, and -100 with 0 keeps the position
    // alone.
    if (*p != 0 || *t != 0) {
      metrics.underlinePosition = *p;
    }
    metrics.underlineThickness = unlessZero(*t);
  }
  if (os2 && os2->length >= 30) {
    const auto version = in.u16(os2->offset);
    const auto size = in.i16(os2->offset + 26);
    const auto pos = in.i16(os2->offset + 28);
    if (!version || !size || !pos) {
      return std::nullopt;
    }
    if (*size != 0 || *pos != 0) {
      metrics.strikeoutPosition = *pos;
    }
    metrics.strikeoutSize = unlessZero(*size);
    // The two heights exist only from version 2 of this table on, and the second ends at byte 90.
    if (*version >= 2 && os2->length >= 90) {
      const auto xHeight = in.i16(os2->offset + 86);
      const auto capHeight = in.i16(os2->offset + 88);
      if (!xHeight || !capHeight) {
        return std::nullopt;
      }
      metrics.xHeight = positiveOnly(*xHeight);
      metrics.capHeight = positiveOnly(*capHeight);
    }
  }
  return metrics;
}

std::optional<FontTableMetrics> parseFontTableMetrics(const QByteArray& data) {
  return parseFontTableMetrics(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                         static_cast<std::size_t>(data.size())));
}

std::vector<std::filesystem::path> systemFontDirs() {
  std::vector<std::filesystem::path> dirs;
  const std::string home = util::env_nonempty("HOME").value_or("");
  const std::string dataHome = util::env_nonempty("XDG_DATA_HOME").value_or("");
  if (!dataHome.empty()) {
    dirs.emplace_back(dataHome + "/fonts");
  } else if (!home.empty()) {
    dirs.emplace_back(home + "/.local/share/fonts");
  }
  if (!home.empty()) {
    dirs.emplace_back(home + "/.fonts");
  }
  std::string dataDirs = util::env_nonempty("XDG_DATA_DIRS").value_or("");
  if (dataDirs.empty()) {
    dataDirs = "/usr/local/share:/usr/share";
  }
  // A missing colon clamps to the string's size, and the next start then lies past it and ends the
  // loop. "/a::/b" gives "/a/fonts" and "/b/fonts"; the empty part is skipped.
  for (std::size_t start = 0; start <= dataDirs.size();) {
    const std::size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
    if (end > start) {
      dirs.emplace_back(dataDirs.substr(start, end - start) + "/fonts");
    }
    start = end + 1;
  }
  std::erase_if(dirs, [](const std::filesystem::path& dir) {
    std::error_code ec;
    return !std::filesystem::is_directory(dir, ec);
  });
  return dirs;
}

std::optional<QByteArray> trySystemFonts(const std::vector<std::filesystem::path>& dirs,
                                         const std::string& family) {
  const std::string key = lower(withoutSpaces(family));
  const auto names = FontDataResolver::candidates(family);
  // Folder order outranks name quality: a loose match below an earlier folder wins over an exact
  // candidate name in a later one.
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::error_code ec;
      if (std::filesystem::exists(dir / name, ec)) {
        // A file that exists but cannot be read does not end the search; the next name is tried.
        if (auto bytes = readWhole(dir / name)) {
          return bytes;
        }
      }
    }
    FolderSearch search{key, {}};
    if (auto found = search.find(dir); found && !search.failed) {
      if (auto bytes = readWhole(*found)) {
        return bytes;
      }
    }
  }
  return std::nullopt;
}

FontDataResolver::FontDataResolver(Sources sources, std::string family)
    : sources_(std::move(sources)), family_(std::move(family)) {}

FontDataResolver& FontDataResolver::shared() {
  // Built at the first call, which is also when the environment is read and the folder list fixed
  // for the rest of the process.
  static FontDataResolver resolver(Sources{[](const QString& name) -> std::optional<QByteArray> {
                                             QFile file(QStringLiteral(":/") + name);
                                             if (!file.open(QIODevice::ReadOnly)) {
                                               return std::nullopt;
                                             }
                                             return file.readAll();
                                           },
                                           systemFontDirs()});
  return resolver;
}

std::vector<std::string> FontDataResolver::candidates(const std::string& family) {
  const std::string compact = withoutSpaces(family);
  return {compact + "-Regular.ttf", compact + "-Regular.otf", compact + ".ttf",
          compact + ".otf",         family + "-Regular.ttf",  family + ".ttf"};
}

std::optional<QByteArray> FontDataResolver::tryAssetBundle() const {
  // Calling an empty std::function throws, so this check lets a resolver work with system folders
  // alone.
  if (!sources_.loadAsset) {
    return std::nullopt;
  }
  // All the names are tried under one prefix before the next prefix, and the empty prefix comes
  // last.
  for (const char* prefix : {"assets/fonts/", "fonts/", "assets/", ""}) {
    for (const auto& name : candidates(family_)) {
      if (auto bytes = sources_.loadAsset(QString::fromStdString(prefix + name))) {
        return bytes;
      }
    }
  }
  return std::nullopt;
}

std::optional<QByteArray> FontDataResolver::resolve() {
  // The cached value is itself optional: a found entry holding none is a remembered miss, unlike a
  // family with no entry yet.
  if (auto cached = cache_.find(family_); cached != cache_.end()) {
    return cached->second;
  }
  std::optional<QByteArray> bytes = tryAssetBundle();
  if (!bytes) {
    bytes = trySystemFonts(sources_.systemDirs, family_);
  }
  cache_[family_] = bytes;
  return bytes;
}

} // namespace client::termview
