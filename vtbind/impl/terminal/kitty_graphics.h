// Read-only access to a terminal's kitty image store, for drawing.
//
//   if (auto store = KittyGraphics::of(terminal)) {
//     for (const Placement& p : store->placements()) {
//       if (auto image = store->image(p.imageId)) draw(p, image->pixelData());
//     }
//   }
//
// Both objects borrow their handles from the terminal: take them afresh for each frame.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/terminal/terminal_core.h"

namespace vtbind {

class Terminal;

class KittyImage {
public:
  KittyImage(NativeBindings& bindings, Handle handle) : bindings_(&bindings), handle_(handle) {}

  [[nodiscard]] std::uint32_t id() const;
  [[nodiscard]] std::uint32_t width() const;
  [[nodiscard]] std::uint32_t height() const;
  [[nodiscard]] KittyImageFormat format() const;
  [[nodiscard]] KittyImageCompression compression() const;
  // A copy of the stored bytes, laid out as format and compression say.
  [[nodiscard]] Bytes pixelData() const;
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  [[nodiscard]] NativeBindings& b() const;

  NativeBindings* bindings_;
  Handle handle_;
};

class KittyGraphics {
public:
  // None when the terminal's store cannot be read; never throws for that.
  static std::optional<KittyGraphics> of(const Terminal& terminal);

  // In the native iterator's order. A placement whose image is gone, or whose render info
  // fails, is listed with the empty RenderInfo.
  [[nodiscard]] std::vector<Placement> placements() const;
  [[nodiscard]] std::optional<KittyImage> image(std::uint32_t id) const;

private:
  KittyGraphics(Handle handle, std::shared_ptr<detail::TerminalCore> terminal)
      : handle_(handle), terminal_(std::move(terminal)) {}
  [[nodiscard]] NativeBindings& b() const;

  Handle handle_;
  std::shared_ptr<detail::TerminalCore> terminal_;
};

} // namespace vtbind
