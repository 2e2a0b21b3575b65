#include "kitty.h"

#include "terminal.h"

namespace vtcore {

void KittyStore::command(std::string_view) {}
void KittyStore::set_storage_limit(uint64_t bytes) {
  limit_ = bytes;
}
const KittyImage* KittyStore::image(uint32_t id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : &it->second;
}
std::vector<const KittyPlacement*> KittyStore::placements() const {
  return {};
}
bool KittyStore::render_info(const KittyPlacement&, const KittyImage&, RenderInfo&) const {
  return false;
}
void KittyStore::clear_visible() {}
void KittyStore::clear_all() {}
void KittyStore::collect_pins(bool, std::vector<Grid::Pos>&) const {}
void KittyStore::apply_pins(bool, const std::vector<Grid::Pos>&, size_t) {}

} // namespace vtcore
