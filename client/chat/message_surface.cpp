/*
 * Computes bubble and picture bounds in free functions without state; the MessageSurface methods
 * map QML's phone flag to a layout and forward to them.
 */
#include "client/chat/message_surface.h"

#include <algorithm>

#include "client/chat/tool_call_block_data.h"

namespace client::chat {
namespace {

MessageLayout layout_of(bool phone) {
  return phone ? MessageLayout::phone : MessageLayout::desktop;
}

} // namespace

double user_bubble_max_width(MessageLayout layout, double screen_width) {
  if (layout == MessageLayout::desktop)
    return kUserBubbleMaxWidth;
  // A 900 px wide screen would give 738 and is capped at 720; a negative width counts as 0.
  return std::min(kPhoneUserBubbleScreenShare * std::max(0.0, screen_width),
                  kPhoneUserBubbleMaxWidth);
}

double image_max_height(MessageLayout layout) {
  return layout == MessageLayout::phone ? kPhoneImageMaxHeight : kMaxImageHeight;
}

QSizeF fitted_image_size(QSizeF natural, double max_width, double max_height) {
  if (natural.width() <= 0 || natural.height() <= 0)
    return {};
  // The smallest ratio wins, and 1.0 prevents enlarging: 400 x 560 within 300 x 280 has ratios
  // 0.75 and 0.5, so it becomes 200 x 280.
  const double scale = std::min({1.0, std::max(0.0, max_width) / natural.width(),
                                 std::max(0.0, max_height) / natural.height()});
  return natural * scale;
}

double MessageSurface::userBubbleMaxWidth(bool phone, double screenWidth) const {
  return user_bubble_max_width(layout_of(phone), screenWidth);
}

QSizeF MessageSurface::imageSize(QSizeF natural, double maxWidth, bool phone) const {
  return fitted_image_size(natural, maxWidth, image_max_height(layout_of(phone)));
}

} // namespace client::chat
#include "moc_message_surface.cpp"
