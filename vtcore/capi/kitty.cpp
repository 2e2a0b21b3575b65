// The C interface of kitty graphics: the image store, its images and an iterator over the
// placements of the active screen.
#include <new>
#include <vector>

#include "vtcore/capi/common.h"
#include "vtcore/kitty.h"

using namespace vtcore;

// Lets C callers look up images in a kitty graphics store and walk over its placements. A caller
// creates an iterator, has it filled from a store, then alternates between stepping and reading
// fields. Filling copies the placements into the iterator, so later field reads do not touch the
// store. The index starts at -1, before the first item, so a read must follow a successful step.
// Image handles, by contrast, are plain pointers to images the store owns, and no function here
// frees them.
struct GhosttyKittyPlacementIteratorImpl {
  std::vector<KittyPlacement> items;
  int index = -1;
};

namespace {
// The handle is the store's address under an opaque type, so the cast is unchecked and callers
// test for null first.
KittyStore* store(GhosttyKittyGraphics g) {
  return reinterpret_cast<KittyStore*>(g);
}
const KittyImage* image_of(GhosttyKittyGraphicsImage i) {
  return reinterpret_cast<const KittyImage*>(i);
}
} // namespace

extern "C" GhosttyResult ghostty_kitty_graphics_get(GhosttyKittyGraphics graphics, uint32_t data,
                                                    void* out) {
  if (!graphics || !out || data != GHOSTTY_KITTY_GRAPHICS_DATA_PLACEMENT_ITERATOR)
    return GHOSTTY_INVALID_VALUE;
  // The out argument is read here, not written: it must point to a handle that already came from
  // the iterator's new function. An uninitialised handle would be dereferenced below.
  auto it = *static_cast<GhosttyKittyGraphicsPlacementIterator*>(out);
  if (!it)
    return GHOSTTY_INVALID_VALUE;
  // Clearing first lets one iterator be filled again and again without piling up old placements.
  it->items.clear();
  for (const KittyPlacement* p : store(graphics)->placements())
    it->items.push_back(*p);
  // Rewinding is part of the fill. Without it a reused iterator would start in the middle of the
  // new list.
  it->index = -1;
  return GHOSTTY_SUCCESS;
}

extern "C" GhosttyKittyGraphicsImage ghostty_kitty_graphics_image(GhosttyKittyGraphics graphics,
                                                                  uint32_t image_id) {
  if (!graphics)
    return nullptr;
  // The handle type has no const, so it is cast away here and image_of puts it back before the
  // image is read. A null from the store comes out as a null handle.
  return reinterpret_cast<GhosttyKittyGraphicsImage>(
      const_cast<KittyImage*>(store(graphics)->image(image_id)));
}

extern "C" GhosttyResult ghostty_kitty_graphics_image_get(GhosttyKittyGraphicsImage image,
                                                          uint32_t data, void* out) {
  const KittyImage* img = image_of(image);
  if (!img || !out)
    return GHOSTTY_INVALID_VALUE;
  // Writes through out as 32 bits, so the caller's variable must be that wide for the fields that
  // go through it.
  auto u32 = [&](uint32_t v) {
    *static_cast<uint32_t*>(out) = v;
    return GHOSTTY_SUCCESS;
  };
  switch (data) {
  case GHOSTTY_KITTY_IMAGE_DATA_ID:
    return u32(img->id);
  case GHOSTTY_KITTY_IMAGE_DATA_NUMBER:
    return u32(img->number);
  case GHOSTTY_KITTY_IMAGE_DATA_WIDTH:
    return u32(img->width);
  case GHOSTTY_KITTY_IMAGE_DATA_HEIGHT:
    return u32(img->height);
  case GHOSTTY_KITTY_IMAGE_DATA_FORMAT:
    return u32(img->format);
  case GHOSTTY_KITTY_IMAGE_DATA_COMPRESSION:
    return u32(GHOSTTY_KITTY_IMAGE_COMPRESSION_NONE);
  // Hands out a pointer into the image's own bytes, not a copy. It holds just as long as the image
  // keeps that buffer, and the length comes from a separate query.
  case GHOSTTY_KITTY_IMAGE_DATA_DATA_PTR:
    *static_cast<const uint8_t**>(out) = img->data.data();
    return GHOSTTY_SUCCESS;
  case GHOSTTY_KITTY_IMAGE_DATA_DATA_LEN:
    *static_cast<size_t*>(out) = img->data.size();
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult
ghostty_kitty_graphics_placement_iterator_new(const GhosttyAllocator*,
                                              GhosttyKittyGraphicsPlacementIterator* out) {
  if (!out)
    return GHOSTTY_INVALID_VALUE;
  *out = new (std::nothrow) GhosttyKittyPlacementIteratorImpl();
  return *out ? GHOSTTY_SUCCESS : GHOSTTY_OUT_OF_MEMORY;
}

extern "C" void
ghostty_kitty_graphics_placement_iterator_free(GhosttyKittyGraphicsPlacementIterator it) {
  delete it;
}

extern "C" bool ghostty_kitty_graphics_placement_next(GhosttyKittyGraphicsPlacementIterator it) {
  // With no items, -1 + 1 >= 0 stops at once. At the end the index stays on the last item, so a
  // read after a false return still yields that placement.
  if (!it || it->index + 1 >= int(it->items.size()))
    return false;
  ++it->index;
  return true;
}

extern "C" GhosttyResult
ghostty_kitty_graphics_placement_get(GhosttyKittyGraphicsPlacementIterator it, uint32_t data,
                                     void* out) {
  if (!it || !out || it->index < 0 || it->index >= int(it->items.size()))
    return GHOSTTY_INVALID_VALUE;
  const KittyPlacement& p = it->items[size_t(it->index)];
  auto u32 = [&](uint32_t v) {
    *static_cast<uint32_t*>(out) = v;
    return GHOSTTY_SUCCESS;
  };
  switch (data) {
  case GHOSTTY_KITTY_PLACEMENT_DATA_IMAGE_ID:
    return u32(p.image_id);
  case GHOSTTY_KITTY_PLACEMENT_DATA_PLACEMENT_ID:
    return u32(p.placement_id);
  case GHOSTTY_KITTY_PLACEMENT_DATA_IS_VIRTUAL:
    *static_cast<bool*>(out) = p.is_virtual;
    return GHOSTTY_SUCCESS;
  case GHOSTTY_KITTY_PLACEMENT_DATA_X_OFFSET:
    return u32(p.x_offset);
  case GHOSTTY_KITTY_PLACEMENT_DATA_Y_OFFSET:
    return u32(p.y_offset);
  case GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_X:
    return u32(p.source_x);
  case GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_Y:
    return u32(p.source_y);
  case GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_WIDTH:
    return u32(p.source_w);
  case GHOSTTY_KITTY_PLACEMENT_DATA_SOURCE_HEIGHT:
    return u32(p.source_h);
  case GHOSTTY_KITTY_PLACEMENT_DATA_COLUMNS:
    return u32(p.columns);
  case GHOSTTY_KITTY_PLACEMENT_DATA_ROWS:
    return u32(p.rows);
  case GHOSTTY_KITTY_PLACEMENT_DATA_Z:
    *static_cast<int32_t*>(out) = p.z;
    return GHOSTTY_SUCCESS;
  default:
    return GHOSTTY_INVALID_VALUE;
  }
}

extern "C" GhosttyResult ghostty_kitty_graphics_placement_render_info(
    GhosttyKittyGraphicsPlacementIterator it, GhosttyKittyGraphicsImage image,
    GhosttyTerminal terminal, GhosttyKittyGraphicsPlacementRenderInfo* out) {
  // The index must be on a placement, exactly as for a field read, since the geometry is worked
  // out for the current item.
  if (!it || !image || !terminal || !capi::sized(out) || it->index < 0 ||
      it->index >= int(it->items.size()))
    return GHOSTTY_INVALID_VALUE;
  const KittyPlacement& p = it->items[size_t(it->index)];
  KittyStore::RenderInfo info{};
  // The iterator holds no terminal, so the caller names the one whose kitty state does the
  // calculation. On failure out is left as it was.
  if (!capi::term(terminal)->kitty().render_info(p, *image_of(image), info))
    return GHOSTTY_NO_VALUE;
  out->pixel_width = info.pixel_width;
  out->pixel_height = info.pixel_height;
  out->grid_cols = info.grid_cols;
  out->grid_rows = info.grid_rows;
  out->viewport_col = info.viewport_col;
  out->viewport_row = info.viewport_row;
  out->viewport_visible = info.visible;
  out->source_x = info.source_x;
  out->source_y = info.source_y;
  out->source_width = info.source_w;
  out->source_height = info.source_h;
  return GHOSTTY_SUCCESS;
}
