/*
 * Reads a terminal's image store through borrowed native handles. KittyGraphics::of obtains the
 * store, placements walks it with a temporary native iterator, and image looks up one entry that
 * KittyImage then queries property by property. The store object shares the TerminalCore, while a
 * KittyImage holds just a bindings pointer and a handle, so it keeps no terminal state alive.
 */
#include "vtbind/impl/terminal/kitty_graphics.h"

#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

NativeBindings& KittyImage::b() const {
  assertBindingsThread();
  return *bindings_;
}

std::uint32_t KittyImage::id() const {
  return check(b().kittyGraphicsImageGetId(handle_));
}
std::uint32_t KittyImage::width() const {
  return check(b().kittyGraphicsImageGetWidth(handle_));
}
std::uint32_t KittyImage::height() const {
  return check(b().kittyGraphicsImageGetHeight(handle_));
}
KittyImageFormat KittyImage::format() const {
  return fromValue<KittyImageFormat>(check(b().kittyGraphicsImageGetFormat(handle_)));
}
KittyImageCompression KittyImage::compression() const {
  return fromValue<KittyImageCompression>(check(b().kittyGraphicsImageGetCompression(handle_)));
}
Bytes KittyImage::pixelData() const {
  return check(b().kittyGraphicsImageGetPixelData(handle_));
}

std::optional<KittyGraphics> KittyGraphics::of(const Terminal& terminal) {
  assertBindingsThread();
  Handle handle = terminal.core()->bindings->kittyGraphicsGet(terminal.handle());
  // Handle 0 stands for no store and becomes none, without going through check.
  if (handle == 0) {
    return std::nullopt;
  }
  return KittyGraphics(handle, terminal.core());
}

NativeBindings& KittyGraphics::b() const {
  assertBindingsThread();
  return *terminal_->bindings;
}

std::vector<Placement> KittyGraphics::placements() const {
  NativeBindings& bindings = b();
  Handle iterator = check(bindings.kittyGraphicsPlacementIteratorNew());
  // Released on every path, also when a step below throws.
  struct FreeIterator {
    NativeBindings& b;
    Handle h;
    ~FreeIterator() { b.kittyGraphicsPlacementIteratorFree(h); }
  } freeIterator{bindings, iterator};

  // Binds the new iterator to this store, which has to happen before the first step of the loop.
  check(bindings.kittyGraphicsGetPlacements(handle_, iterator));
  std::vector<Placement> out;
  while (iterator != 0 && bindings.kittyGraphicsPlacementNext(iterator)) {
    PlacementValues v = check(bindings.kittyGraphicsPlacementGet(iterator));
    Handle image = bindings.kittyGraphicsImage(handle_, v.imageId);
    RenderInfo info;
    // Without an image there is nothing to ask render info for, so info keeps its default values.
    if (image != 0) {
      auto [result, read] =
          bindings.kittyGraphicsPlacementRenderInfo(iterator, image, terminal_->handle);
      // The result is compared here instead of going through check, so one failing placement does
      // not end the whole listing.
      if (result == Result::success) {
        info = read;
      }
    }
    out.push_back(Placement{v.imageId, v.xOffset, v.yOffset, v.z, info});
  }
  return out;
}

std::optional<KittyImage> KittyGraphics::image(std::uint32_t id) const {
  Handle image = b().kittyGraphicsImage(handle_, id);
  if (image == 0) {
    return std::nullopt;
  }
  return KittyImage(*terminal_->bindings, image);
}

} // namespace vtbind
