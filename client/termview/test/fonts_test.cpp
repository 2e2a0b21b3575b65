// Font table parsing, the font folder search and the resolver's cache.
#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/termview/fonts.h"
#include "test_support/temp_dir.h"

namespace client::termview {
namespace {

namespace fs = std::filesystem;

// An sfnt file made of the given tables, each at the offset the directory names.
class FontBuilder {
public:
  FontBuilder& table(std::string tag, std::vector<std::uint8_t> body,
                     std::optional<std::uint32_t> offsetOverride = std::nullopt) {
    tables_.push_back({std::move(tag), std::move(body), offsetOverride});
    return *this;
  }

  [[nodiscard]] std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out(12 + 16 * tables_.size(), 0);
    put16(out, 4, static_cast<std::uint16_t>(tables_.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const auto& t = tables_[i];
      const std::size_t record = 12 + 16 * i;
      std::copy(t.tag.begin(), t.tag.end(), out.begin() + record);
      put32(out, record + 8, t.offsetOverride.value_or(offset));
      put32(out, record + 12, static_cast<std::uint32_t>(t.body.size()));
      offset += static_cast<std::uint32_t>(t.body.size());
    }
    for (const auto& t : tables_) {
      out.insert(out.end(), t.body.begin(), t.body.end());
    }
    return out;
  }

  static void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t value) {
    v[at] = value >> 8;
    v[at + 1] = value & 0xff;
  }
  static void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
    put16(v, at, value >> 16);
    put16(v, at + 2, value & 0xffff);
  }

private:
  struct Table {
    std::string tag;
    std::vector<std::uint8_t> body;
    std::optional<std::uint32_t> offsetOverride;
  };
  std::vector<Table> tables_;
};

std::vector<std::uint8_t> head(std::uint16_t unitsPerEm, std::size_t length = 54) {
  std::vector<std::uint8_t> body(std::max<std::size_t>(length, 20), 0);
  FontBuilder::put16(body, 18, unitsPerEm);
  body.resize(length);
  return body;
}

std::vector<std::uint8_t> post(std::int16_t position, std::int16_t thickness,
                               std::size_t length = 32) {
  std::vector<std::uint8_t> body(std::max<std::size_t>(length, 12), 0);
  FontBuilder::put16(body, 8, static_cast<std::uint16_t>(position));
  FontBuilder::put16(body, 10, static_cast<std::uint16_t>(thickness));
  body.resize(length);
  return body;
}

std::vector<std::uint8_t> os2(std::uint16_t version, std::int16_t size, std::int16_t pos,
                              std::int16_t xHeight, std::int16_t capHeight,
                              std::size_t length = 96) {
  std::vector<std::uint8_t> body(length, 0);
  FontBuilder::put16(body, 0, version);
  FontBuilder::put16(body, 26, static_cast<std::uint16_t>(size));
  FontBuilder::put16(body, 28, static_cast<std::uint16_t>(pos));
  if (length >= 90) {
    FontBuilder::put16(body, 86, static_cast<std::uint16_t>(xHeight));
    FontBuilder::put16(body, 88, static_cast<std::uint16_t>(capHeight));
  }
  return body;
}

const std::vector<std::uint8_t> kHhea(36, 0);

struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> data;
  std::optional<FontTableMetrics> expected;
};

TEST(FontTablesTest, ParsesTheFieldsOrGivesNoRecord) {
  using M = FontTableMetrics;
  std::vector<std::uint8_t> truncated =
      FontBuilder().table("head", head(1000)).table("hhea", kHhea).build();
  FontBuilder::put16(truncated, 4, 40); // more records than the data holds
  const std::vector<ParseCase> cases = {
      {"shorter than a header", std::vector<std::uint8_t>(11, 0), std::nullopt},
      {"directory past the end", truncated, std::nullopt},
      {"no hhea", FontBuilder().table("head", head(1000)).build(), std::nullopt},
      {"short head", FontBuilder().table("head", head(1000, 19)).table("hhea", kHhea).build(),
       std::nullopt},
      {"zero units per em", FontBuilder().table("head", head(0)).table("hhea", kHhea).build(),
       std::nullopt},
      {"head only", FontBuilder().table("head", head(2048)).table("hhea", kHhea).build(),
       M{2048, {}, {}, {}, {}, {}, {}}},
      {"post",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("post", post(-100, 50))
           .build(),
       M{1000, -100, 50, {}, {}, {}, {}}},
      {"post zero and zero",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("post", post(0, 0))
           .build(),
       M{1000, {}, {}, {}, {}, {}, {}}},
      {"post zero position",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("post", post(0, 40))
           .build(),
       M{1000, 0, 40, {}, {}, {}, {}}},
      {"post too short",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("post", post(-100, 50, 11))
           .build(),
       M{1000, {}, {}, {}, {}, {}, {}}},
      {"OS/2 version 2",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("OS/2", os2(2, 50, 250, 500, 700))
           .build(),
       M{1000, {}, {}, 250, 50, 700, 500}},
      {"OS/2 version 1",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("OS/2", os2(1, 50, 250, 500, 700))
           .build(),
       M{1000, {}, {}, 250, 50, {}, {}}},
      {"OS/2 version 2 short",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("OS/2", os2(2, 50, 250, 0, 0, 60))
           .build(),
       M{1000, {}, {}, 250, 50, {}, {}}},
      {"OS/2 non-positive heights",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("OS/2", os2(4, 0, 0, -5, 0))
           .build(),
       M{1000, {}, {}, {}, {}, {}, {}}},
      {"later record wins",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("head", head(512))
           .build(),
       M{512, {}, {}, {}, {}, {}, {}}},
      {"table offset past the end",
       FontBuilder().table("head", head(1000), 0x7fff0000).table("hhea", kHhea).build(),
       std::nullopt},
      {"OS/2 offset past the end",
       FontBuilder()
           .table("head", head(1000))
           .table("hhea", kHhea)
           .table("OS/2", os2(2, 1, 1, 1, 1), 0xfffffff0)
           .build(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseFontTableMetrics(c.data), c.expected);
  }
}

TEST(FontTablesTest, TheInstalledTerminalFontParses) {
  auto data = trySystemFonts(systemFontDirs(), "JetBrains Mono");
  ASSERT_TRUE(data.has_value()) << "fonts-jetbrains-mono is installed by scripts/install-deps";
  auto table = parseFontTableMetrics(*data);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->unitsPerEm, 1000);
  EXPECT_TRUE(table->underlinePosition.has_value());
  EXPECT_TRUE(table->xHeight.has_value());
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST(FontFoldersTest, CandidateNamesComeFirstThenTheListingSkipsStyles) {
  EXPECT_EQ(FontDataResolver::candidates("JetBrains Mono"),
            (std::vector<std::string>{"JetBrainsMono-Regular.ttf", "JetBrainsMono-Regular.otf",
                                      "JetBrainsMono.ttf", "JetBrainsMono.otf",
                                      "JetBrains Mono-Regular.ttf", "JetBrains Mono.ttf"}));
  test_support::TempDir tmp("varo-fonts");
  writeFile(tmp.path() / "a" / "mono" / "JetBrainsMono-Bold.ttf", "bold");
  writeFile(tmp.path() / "a" / "mono" / "JetBrainsMonoNL-Regular.ttf", "nl");
  writeFile(tmp.path() / "a" / "mono" / "JetBrainsMonoNL-Regular.woff", "woff");
  EXPECT_EQ(trySystemFonts({tmp.path() / "a"}, "JetBrains Mono"), QByteArray("nl"));
  writeFile(tmp.path() / "b" / "JetBrainsMono.otf", "direct");
  writeFile(tmp.path() / "b" / "aaa" / "jetbrainsmono-x.ttf", "listed");
  EXPECT_EQ(trySystemFonts({tmp.path() / "missing", tmp.path() / "b", tmp.path() / "a"},
                           "JetBrains Mono"),
            QByteArray("direct"));
  writeFile(tmp.path() / "c" / "OnlyBold-Bold.ttf", "x");
  EXPECT_EQ(trySystemFonts({tmp.path() / "c"}, "JetBrains Mono"), std::nullopt);
}

TEST(FontFoldersTest, LinkCyclesAreListedOnce) {
  test_support::TempDir tmp("varo-fonts");
  fs::create_directories(tmp.path() / "root" / "sub");
  fs::create_directory_symlink(tmp.path() / "root", tmp.path() / "root" / "sub" / "up");
  fs::create_directory_symlink(tmp.path() / "root" / "sub", tmp.path() / "root" / "again");
  writeFile(tmp.path() / "root" / "zzz" / "Other.ttf", "other");
  EXPECT_EQ(trySystemFonts({tmp.path() / "root"}, "JetBrains Mono"), std::nullopt);
  writeFile(tmp.path() / "root" / "zzz" / "JetBrainsMonoNerd.ttf", "found");
  EXPECT_EQ(trySystemFonts({tmp.path() / "root"}, "JetBrains Mono"), QByteArray("found"));
}

TEST(FontResolverTest, AssetsComeFirstAndAMissIsCached) {
  std::vector<QString> asked;
  FontDataResolver assets({[&](const QString& name) -> std::optional<QByteArray> {
                             asked.push_back(name);
                             if (name == "fonts/JetBrainsMono.ttf") {
                               return QByteArray("asset");
                             }
                             return std::nullopt;
                           },
                           {}});
  EXPECT_EQ(assets.resolve(), QByteArray("asset"));
  ASSERT_EQ(asked.size(), 9u); // all six under "assets/fonts/", then three under "fonts/"
  EXPECT_EQ(asked.front(), "assets/fonts/JetBrainsMono-Regular.ttf");

  test_support::TempDir tmp("varo-fonts");
  int loads = 0;
  FontDataResolver missing({[&](const QString&) -> std::optional<QByteArray> {
                              ++loads;
                              return std::nullopt;
                            },
                            {tmp.path()}});
  EXPECT_EQ(missing.resolve(), std::nullopt);
  EXPECT_EQ(loads, 24);
  writeFile(tmp.path() / "JetBrainsMono-Regular.ttf", "late");
  EXPECT_EQ(missing.resolve(), std::nullopt); // answered from the cache
  EXPECT_EQ(loads, 24);
}

} // namespace
} // namespace client::termview
