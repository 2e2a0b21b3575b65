// The terminal font's file and the few sfnt table values the cell metrics need.
//
//   std::optional<QByteArray> data = FontDataResolver::shared().resolve();   // cached per family
//   std::optional<FontTableMetrics> table = parseFontTableMetrics(*data);    // none if malformed
//
// The file is looked for in the application's resources, then in the XDG font folders; a miss is
// remembered too, so a family that is not installed is searched for once per process.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace client::termview {

struct FontTableMetrics {
  // Never 0 in a record that exists.
  int unitsPerEm = 0;
  // Design units, positive above the baseline.
  std::optional<int> underlinePosition;
  std::optional<int> underlineThickness;
  std::optional<int> strikeoutPosition;
  std::optional<int> strikeoutSize;
  std::optional<int> capHeight;
  std::optional<int> xHeight;
  bool operator==(const FontTableMetrics&) const = default;
};

// Reads head, post and OS/2 (and checks that hhea is there). Malformed data of any kind, a read
// past the end included, gives none: a bad font file never stops the view from being set up.
std::optional<FontTableMetrics> parseFontTableMetrics(std::span<const std::uint8_t> data);
std::optional<FontTableMetrics> parseFontTableMetrics(const QByteArray& data);

// The XDG font folders that exist: the user's data folder's fonts, ~/.fonts, then the system
// data folders' fonts.
std::vector<std::filesystem::path> systemFontDirs();

// The first file in `dirs` that holds `family`'s regular face: a candidate name directly in a
// folder, else any .ttf/.otf below it (links followed, each folder visited once) whose name
// contains the family without spaces and no style word. A folder that cannot be listed or read
// is skipped.
std::optional<QByteArray> trySystemFonts(const std::vector<std::filesystem::path>& dirs,
                                         const std::string& family);

class FontDataResolver {
public:
  struct Sources {
    // Loads one resource by name; none when it is not there.
    std::function<std::optional<QByteArray>(const QString& name)> loadAsset;
    std::vector<std::filesystem::path> systemDirs;
  };

  explicit FontDataResolver(Sources sources, std::string family = "JetBrains Mono");

  // The process-wide resolver over the Qt resources (":/") and the XDG font folders.
  static FontDataResolver& shared();

  // The family's font file, or none; searched for once, later calls answer from the cache.
  std::optional<QByteArray> resolve();

  // The six file names tried for a family, in order.
  static std::vector<std::string> candidates(const std::string& family);

private:
  std::optional<QByteArray> tryAssetBundle() const;

  Sources sources_;
  std::string family_;
  std::map<std::string, std::optional<QByteArray>> cache_;
};

} // namespace client::termview
