// The sizes of a message's surface and pictures in the desktop and the phone layout: how wide a
// user's bubble may grow and how a picture is scaled to fit a message.
//
//   user_bubble_max_width(MessageLayout::phone, 390);         // 319.8: 82 % of the screen
//   fitted_image_size({1200, 900}, 350, image_max_height(MessageLayout::phone)); // 320 x 240
//   QML: VaroMessageSurface.userBubbleMaxWidth(true, Window.width)
#pragma once

#include <QObject>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

namespace client::chat {

enum class MessageLayout { desktop, phone };

inline constexpr double kUserBubbleMaxWidth = 544;
inline constexpr double kPhoneUserBubbleMaxWidth = 720;
inline constexpr double kPhoneUserBubbleScreenShare = 0.82;
// The desktop's pictures are decoded at most kMaxImageHeight (280 px) high.
inline constexpr double kPhoneImageMaxHeight = 240;

// The desktop's fixed bound; on the phone a share of the screen, never past 720 px.
[[nodiscard]] double user_bubble_max_width(MessageLayout layout, double screen_width);
[[nodiscard]] double image_max_height(MessageLayout layout);
// `natural` scaled down (never up), keeping its proportions, to fit within both bounds; an empty
// size for a picture without one.
[[nodiscard]] QSizeF fitted_image_size(QSizeF natural, double max_width, double max_height);

class MessageSurface : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroMessageSurface)
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE [[nodiscard]] double userBubbleMaxWidth(bool phone, double screenWidth) const;
  // A message's picture of `natural` size in `maxWidth`, as high as the layout allows.
  Q_INVOKABLE [[nodiscard]] QSizeF imageSize(QSizeF natural, double maxWidth, bool phone) const;
};

} // namespace client::chat
