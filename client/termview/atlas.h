// The shared glyph atlas: text, emoji, sprite and underline glyphs rasterised once into four
// growing textures and found again by key.
//
//   TerminalRenderCache cache;
//   TerminalAtlasHandle handle = cache.acquireAtlas(config);
//   auto entry = handle.atlas().addCodepoint(U'A');   // source rectangle and bearings
//   handle.atlas().ensureImage();                      // once per frame, after the lookups
//
// A lane that fills up starts a fresh generation (emptied and seeded again) instead of refusing
// glyphs; entries from the old generation are then stale, and `generation()` tells a frame
// builder to rebuild every row.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "client/termview/atlas_lanes.h"
#include "client/termview/sprite_registry.h"

namespace client::termview {

// A glyph of a cell's text (one grapheme) in one style.
struct TextKey {
  bool bold = false;
  bool italic = false;
  QString text;
};

class Atlas {
public:
  explicit Atlas(AtlasConfig config);
  Atlas(const Atlas&) = delete;
  Atlas& operator=(const Atlas&) = delete;

  using Lookup = std::expected<AtlasEntry, AtlasFull>;

  Lookup addCodepoint(char32_t codepoint, bool bold = false, bool italic = false, int span = 1);
  // An emoji cell goes to the emoji lane, any other to the text lane.
  Lookup add(const TextKey& key, bool emoji, int span = 1);
  Lookup addDecoration(vtbind::SgrUnderline style);
  bool hasSprite(char32_t codepoint) const { return spriteFace_.hasCodepoint(codepoint); }

  // Paints every lane's queued glyphs; once per frame, after all lookups of the frame.
  void ensureImage();

  // A null image for a lane that has none yet.
  const QImage& imageFor(const AtlasEntry& entry) const;
  const QImage& textImage() const { return text_.image(); }
  const QImage& emojiImage() const { return emoji_.image(); }
  const QImage& spriteImage() const { return sprite_.image(); }
  const QImage& decorationImage() const { return decoration_.image(); }

  // Counts the lanes started afresh; entries handed out before a change may be stale.
  std::uint64_t generation() const { return generation_; }
  const AtlasConfig& config() const { return config_; }
  const AtlasLane& lane(AtlasEntryLane lane) const;
  const TextLane& textLane() const { return text_; }
  const EmojiLane& emojiLane() const { return emoji_; }
  const SpriteLane& spriteLane() const { return sprite_; }
  const DecorationLane& decorationLane() const { return decoration_; }

  // The margin a text glyph's rectangle gets on every side: room for a non-ASCII glyph to
  // reach past its cell.
  static double textSourcePadding(const QString& text, int span);

private:
  struct TextEntryKey {
    bool bold;
    bool italic;
    double sourcePadding;
    int span;
    QString text;
    bool operator==(const TextEntryKey&) const = default;
  };
  struct TextEntryKeyHash {
    std::size_t operator()(const TextEntryKey& key) const;
  };

  void preseedCommonEntries();
  Lookup lookupCodepoint(char32_t codepoint, bool bold, bool italic, int span);
  Lookup lookupDecoration(vtbind::SgrUnderline style);
  Lookup addText(const TextKey& key, int span);
  Lookup addEmoji(const TextKey& key, int span);
  std::optional<Lookup> addSpriteCodepoint(char32_t codepoint, int span);
  // Runs a lane's rasterising and notes the lane when it is full.
  template <class Rasterize> Lookup rasterizeIn(AtlasEntryLane lane, Rasterize&& rasterize);
  // Runs a lookup; when it found a lane full, starts that lane afresh and looks up once more.
  template <class Lookup_> Lookup recovering(Lookup_&& lookup);
  void renewLane(AtlasEntryLane lane);
  // Puts the narrowed entries of one lane's newly painted glyphs in place of their full boxes.
  void narrowEntries(const std::vector<std::pair<AtlasEntry, AtlasEntry>>& narrowed);
  AtlasLane& laneFor(AtlasEntryLane lane);

  static std::uint64_t codepointKey(char32_t codepoint, bool bold, bool italic, int span);

  AtlasConfig config_;
  TextLane text_;
  EmojiLane emoji_;
  SpriteLane sprite_;
  DecorationLane decoration_;
  const SpriteFace& spriteFace_;
  std::unordered_map<TextEntryKey, AtlasEntry, TextEntryKeyHash> textEntries_;
  std::unordered_map<TextEntryKey, AtlasEntry, TextEntryKeyHash> emojiEntries_;
  std::unordered_map<std::uint64_t, AtlasEntry> spriteEntries_;
  std::unordered_map<std::uint64_t, AtlasEntry> codepointEntries_;
  std::array<std::optional<AtlasEntry>, 6> decorationEntries_;
  std::array<std::optional<AtlasEntry>, 94> asciiEntries_;
  std::uint64_t generation_ = 0;
  bool renewing_ = false;
  std::optional<AtlasEntryLane> fullLane_;
};

class TerminalAtlasHandle;

// One atlas per distinct configuration, shared by reference count among the views of a scope.
// An atlas is freed with its last handle; handles that outlive the cache keep their atlas and
// release nothing.
class TerminalRenderCache {
public:
  TerminalRenderCache();
  TerminalRenderCache(const TerminalRenderCache&) = delete;
  TerminalRenderCache& operator=(const TerminalRenderCache&) = delete;

  TerminalAtlasHandle acquireAtlas(const AtlasConfig& config);
  // How many handles hold the atlas of that configuration; 0 when there is none.
  int refCount(const AtlasConfig& config) const;

private:
  friend class TerminalAtlasHandle;
  struct CachedAtlas {
    explicit CachedAtlas(const AtlasConfig& config) : atlas(config) {}
    Atlas atlas;
    int refCount = 0;
  };
  using Map = std::unordered_map<AtlasConfig, std::shared_ptr<CachedAtlas>, AtlasConfigHash>;
  static void releaseAtlas(Map& atlases, const AtlasConfig& config,
                           const std::shared_ptr<CachedAtlas>& cached);

  std::shared_ptr<Map> atlases_;
};

class TerminalAtlasHandle {
public:
  TerminalAtlasHandle(TerminalAtlasHandle&& other) noexcept;
  TerminalAtlasHandle& operator=(TerminalAtlasHandle&& other) noexcept;
  ~TerminalAtlasHandle() { release(); }

  // Only until the handle is released.
  Atlas& atlas() const { return held_->atlas; }
  const AtlasConfig& config() const { return config_; }
  // Twice, or after the cache went: nothing.
  void release();
  bool released() const { return released_; }

private:
  friend class TerminalRenderCache;
  TerminalAtlasHandle(std::weak_ptr<TerminalRenderCache::Map> cache, AtlasConfig config,
                      std::shared_ptr<TerminalRenderCache::CachedAtlas> held)
      : cache_(std::move(cache)), config_(std::move(config)), held_(std::move(held)) {}

  std::weak_ptr<TerminalRenderCache::Map> cache_;
  AtlasConfig config_;
  std::shared_ptr<TerminalRenderCache::CachedAtlas> held_;
  bool released_ = false;
};

} // namespace client::termview
