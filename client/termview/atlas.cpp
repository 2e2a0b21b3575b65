#include "client/termview/atlas.h"

#include <QHashFunctions>

namespace client::termview {

namespace {

constexpr char32_t kFirstAscii = 33;
constexpr char32_t kLastAscii = 126;
// Codepoints below the box-drawing block never have a sprite.
constexpr char32_t kFirstSprite = 0x2500;

// A style the table does not know shares the blank tile of `none`.
std::size_t decorationIndex(vtbind::SgrUnderline style) {
  const auto index = static_cast<std::size_t>(style);
  return index < 6 ? index : 0;
}

} // namespace

std::size_t AtlasConfigHash::operator()(const AtlasConfig& config) const {
  std::size_t h = std::hash<double>{}(config.fontSize);
  h = hashCombine(h, std::hash<int>{}(config.fontWeight));
  h = hashCombine(h, qHash(config.fontFamily));
  h = hashCombine(h,
                  qHashRange(config.fontFamilyFallback.begin(), config.fontFamilyFallback.end()));
  h = hashCombine(h, hashValue(config.cellMetrics));
  return hashCombine(h, std::hash<double>{}(config.devicePixelRatio));
}

std::size_t Atlas::TextEntryKeyHash::operator()(const TextEntryKey& key) const {
  std::size_t h = qHash(key.text);
  h = hashCombine(h,
                  static_cast<std::size_t>(key.bold) << 1 | static_cast<std::size_t>(key.italic));
  h = hashCombine(h, std::hash<int>{}(key.span));
  return hashCombine(h, std::hash<double>{}(key.sourcePadding));
}

std::uint64_t Atlas::codepointKey(char32_t codepoint, bool bold, bool italic, int span) {
  return static_cast<std::uint64_t>(codepoint) << 32 |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(span)) << 2 |
         static_cast<std::uint64_t>(bold) << 1 | static_cast<std::uint64_t>(italic);
}

Atlas::Atlas(AtlasConfig config) : config_(std::move(config)), spriteFace_(builtinSpriteFace()) {
  text_.configure(config_);
  emoji_.configure(config_);
  sprite_.configure(config_);
  decoration_.configure(config_);
  if (config_.cellMetrics.cellWidth > 0 && config_.cellMetrics.cellHeight > 0) {
    preseedCommonEntries();
    ensureImage();
  }
}

void Atlas::preseedCommonEntries() {
  for (char32_t c = kFirstAscii; c <= kLastAscii; ++c) {
    (void)lookupCodepoint(c, false, false, 1);
  }
  using vtbind::SgrUnderline;
  for (SgrUnderline style : {SgrUnderline::single, SgrUnderline::double_, SgrUnderline::curly,
                             SgrUnderline::dotted, SgrUnderline::dashed}) {
    (void)lookupDecoration(style);
  }
}

double Atlas::textSourcePadding(const QString& text, int span) {
  if (span != 1 || text.isEmpty()) {
    return 0;
  }
  const char32_t first = text.at(0).isHighSurrogate() && text.size() > 1
                             ? QChar::surrogateToUcs4(text.at(0), text.at(1))
                             : text.at(0).unicode();
  const qsizetype units = first > 0xFFFF ? 2 : 1;
  if (text.size() != units) {
    return 0;
  }
  return first < 128 ? 0 : 2;
}

template <class Rasterize>
Atlas::Lookup Atlas::rasterizeIn(AtlasEntryLane lane, Rasterize&& rasterize) {
  Lookup entry = rasterize();
  // Only a rectangle that an empty texture could hold is worth starting the lane afresh for.
  if (!entry && !renewing_ && entry.error().requestedWidth + 1 <= AtlasTexture::kMaxSize &&
      entry.error().requestedHeight + 1 <= AtlasTexture::kMaxSize) {
    fullLane_ = lane;
  }
  return entry;
}

template <class Lookup_> Atlas::Lookup Atlas::recovering(Lookup_&& lookup) {
  fullLane_.reset();
  Lookup entry = lookup();
  if (entry || !fullLane_) {
    return entry;
  }
  renewLane(*fullLane_);
  return lookup();
}

void Atlas::renewLane(AtlasEntryLane lane) {
  renewing_ = true;
  ++generation_;
  laneFor(lane).clear();
  switch (lane) {
  case AtlasEntryLane::text:
    textEntries_.clear();
    codepointEntries_.clear();
    asciiEntries_.fill(std::nullopt);
    break;
  case AtlasEntryLane::emoji:
    emojiEntries_.clear();
    break;
  case AtlasEntryLane::sprite:
    spriteEntries_.clear();
    break;
  case AtlasEntryLane::decoration:
    decorationEntries_.fill(std::nullopt);
    break;
  }
  // Seeding only adds what is missing, so it refills just the renewed lane.
  preseedCommonEntries();
  renewing_ = false;
}

Atlas::Lookup Atlas::addCodepoint(char32_t codepoint, bool bold, bool italic, int span) {
  return recovering([&] { return lookupCodepoint(codepoint, bold, italic, span); });
}

Atlas::Lookup Atlas::add(const TextKey& key, bool emoji, int span) {
  return recovering([&] { return emoji ? addEmoji(key, span) : addText(key, span); });
}

Atlas::Lookup Atlas::addDecoration(vtbind::SgrUnderline style) {
  return recovering([&] { return lookupDecoration(style); });
}

Atlas::Lookup Atlas::lookupCodepoint(char32_t codepoint, bool bold, bool italic, int span) {
  if (span == 1 && !bold && !italic && codepoint >= kFirstAscii && codepoint <= kLastAscii) {
    std::optional<AtlasEntry>& slot = asciiEntries_[codepoint - kFirstAscii];
    if (slot) {
      return *slot;
    }
    Lookup entry = addText(TextKey{false, false, QString(QChar(codepoint))}, 1);
    if (entry) {
      asciiEntries_[codepoint - kFirstAscii] = *entry;
    }
    return entry;
  }
  if (codepoint >= kFirstSprite) {
    if (std::optional<Lookup> sprite = addSpriteCodepoint(codepoint, span)) {
      return *sprite;
    }
  }
  const std::uint64_t key = codepointKey(codepoint, bold, italic, span);
  if (const auto it = codepointEntries_.find(key); it != codepointEntries_.end()) {
    return it->second;
  }
  const char32_t ucs4[] = {codepoint};
  Lookup entry = addText(TextKey{bold, italic, QString::fromUcs4(ucs4, 1)}, span);
  if (entry) {
    codepointEntries_.insert_or_assign(key, *entry);
  }
  return entry;
}

std::optional<Atlas::Lookup> Atlas::addSpriteCodepoint(char32_t codepoint, int span) {
  const std::uint64_t key = codepointKey(codepoint, false, false, span);
  if (const auto it = spriteEntries_.find(key); it != spriteEntries_.end()) {
    return it->second;
  }
  const SpriteGlyph* glyph = spriteFace_.glyphFor(codepoint);
  if (glyph == nullptr) {
    return std::nullopt;
  }
  Lookup entry =
      rasterizeIn(AtlasEntryLane::sprite, [&] { return sprite_.rasterizeSprite(*glyph, span); });
  if (entry) {
    spriteEntries_.emplace(key, *entry);
  }
  return entry;
}

Atlas::Lookup Atlas::addText(const TextKey& key, int span) {
  TextEntryKey full{key.bold, key.italic, textSourcePadding(key.text, span), span, key.text};
  if (const auto it = textEntries_.find(full); it != textEntries_.end()) {
    return it->second;
  }
  Lookup entry = rasterizeIn(AtlasEntryLane::text, [&] {
    return text_.rasterizeText(key.text, key.bold, key.italic, span, full.sourcePadding);
  });
  if (entry) {
    textEntries_.insert_or_assign(std::move(full), *entry);
  }
  return entry;
}

Atlas::Lookup Atlas::addEmoji(const TextKey& key, int span) {
  TextEntryKey full{key.bold, key.italic, 0, span, key.text};
  if (const auto it = emojiEntries_.find(full); it != emojiEntries_.end()) {
    return it->second;
  }
  Lookup entry = rasterizeIn(AtlasEntryLane::emoji, [&] {
    return emoji_.rasterizeEmoji(key.text, key.bold, key.italic, span);
  });
  if (entry) {
    emojiEntries_.insert_or_assign(std::move(full), *entry);
  }
  return entry;
}

Atlas::Lookup Atlas::lookupDecoration(vtbind::SgrUnderline style) {
  const std::size_t index = decorationIndex(style);
  if (decorationEntries_[index]) {
    return *decorationEntries_[index];
  }
  Lookup entry = rasterizeIn(AtlasEntryLane::decoration,
                             [&] { return decoration_.rasterizeDecoration(style); });
  if (entry) {
    decorationEntries_[index] = *entry;
  }
  return entry;
}

void Atlas::ensureImage() {
  narrowEntries(text_.paintNarrowed());
  emoji_.ensureImage();
  narrowEntries(sprite_.paintNarrowed());
  decoration_.ensureImage();
}

void Atlas::narrowEntries(const std::vector<std::pair<AtlasEntry, AtlasEntry>>& narrowed) {
  if (narrowed.empty()) {
    return;
  }
  // A lane's entries never share a corner: each was given its own rectangle.
  auto corner = [](const AtlasEntry& entry) {
    return static_cast<std::uint64_t>(entry.left) << 32 | static_cast<std::uint64_t>(entry.top);
  };
  std::unordered_map<std::uint64_t, const std::pair<AtlasEntry, AtlasEntry>*> byCorner;
  byCorner.reserve(narrowed.size());
  for (const auto& pair : narrowed) {
    byCorner.emplace(corner(pair.first), &pair);
  }
  auto narrow = [&](AtlasEntry& entry) {
    if (const auto it = byCorner.find(corner(entry));
        it != byCorner.end() && it->second->first == entry) {
      entry = it->second->second;
    }
  };
  if (narrowed.front().first.lane == AtlasEntryLane::sprite) {
    for (auto& [key, entry] : spriteEntries_) {
      narrow(entry);
    }
    return;
  }
  for (auto& slot : asciiEntries_) {
    if (slot) {
      narrow(*slot);
    }
  }
  for (auto& [key, entry] : textEntries_) {
    narrow(entry);
  }
  for (auto& [key, entry] : codepointEntries_) {
    narrow(entry);
  }
}

AtlasLane& Atlas::laneFor(AtlasEntryLane lane) {
  switch (lane) {
  case AtlasEntryLane::text:
    return text_;
  case AtlasEntryLane::emoji:
    return emoji_;
  case AtlasEntryLane::sprite:
    return sprite_;
  case AtlasEntryLane::decoration:
    return decoration_;
  }
  return text_;
}

const AtlasLane& Atlas::lane(AtlasEntryLane lane) const {
  return const_cast<Atlas*>(this)->laneFor(lane);
}

const QImage& Atlas::imageFor(const AtlasEntry& entry) const {
  return lane(entry.lane).image();
}

TerminalRenderCache::TerminalRenderCache() : atlases_(std::make_shared<Map>()) {}

TerminalAtlasHandle TerminalRenderCache::acquireAtlas(const AtlasConfig& config) {
  auto [it, inserted] = atlases_->try_emplace(config);
  if (inserted) {
    it->second = std::make_shared<CachedAtlas>(config);
  }
  ++it->second->refCount;
  return TerminalAtlasHandle(atlases_, config, it->second);
}

void TerminalRenderCache::releaseAtlas(Map& atlases, const AtlasConfig& config,
                                       const std::shared_ptr<CachedAtlas>& cached) {
  if (--cached->refCount <= 0) {
    atlases.erase(config);
  }
}

int TerminalRenderCache::refCount(const AtlasConfig& config) const {
  const auto it = atlases_->find(config);
  return it == atlases_->end() ? 0 : it->second->refCount;
}

TerminalAtlasHandle::TerminalAtlasHandle(TerminalAtlasHandle&& other) noexcept
    : cache_(std::move(other.cache_)), config_(std::move(other.config_)),
      held_(std::move(other.held_)), released_(other.released_) {
  other.released_ = true;
}

TerminalAtlasHandle& TerminalAtlasHandle::operator=(TerminalAtlasHandle&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::move(other.cache_);
    config_ = std::move(other.config_);
    held_ = std::move(other.held_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void TerminalAtlasHandle::release() {
  if (released_) {
    return;
  }
  released_ = true;
  if (auto atlases = cache_.lock()) {
    TerminalRenderCache::releaseAtlas(*atlases, config_, held_);
  }
  held_.reset();
}

} // namespace client::termview
