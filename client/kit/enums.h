// The kit's enumerations as QML sees them (`VaroTextTone.Muted`); each value's number is its
// row in the tone and size tables of tokens.h.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace client::kit {

// clang-format off
// The ten resolved text styles, in the order of the tokens' table.
namespace VaroTextStyle {
Q_NAMESPACE
QML_ELEMENT
enum Value { Headline, TitleLarge, TitleMedium, TitleSmall, Label, BodyLarge, BodyMedium,
             BodySmall, Compact, SmallLabel };
Q_ENUM_NS(Value)
}
namespace VaroTextVariant {
Q_NAMESPACE
QML_ELEMENT
enum Value { HeadlineLarge, TitleLarge, TitleMedium, TitleSmall, Label, BodyLarge, BodyMedium,
             BodySmall, BodyMonospace, Compact, CompactLabel, CompactTitle };
Q_ENUM_NS(Value)
}
namespace VaroTextTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Normal, Muted, Subtle, Faint, Accent, Error, OnError, Inverse, OnTertiaryContainer,
             Disabled };
Q_ENUM_NS(Value)
}
namespace VaroIconTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Normal, Muted, Subtle, Faint, Accent, Secondary, Tertiary, Activity, Error, OnError,
             Inverse, OnTertiaryContainer, Disabled, Transparent };
Q_ENUM_NS(Value)
}
namespace VaroIndicatorTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Accent, Muted, Activity, Tertiary, Error, Positive };
Q_ENUM_NS(Value)
}
namespace VaroGhostButtonTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Neutral, Accent, Danger };
Q_ENUM_NS(Value)
}
namespace VaroIconButtonTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Normal, Accent };
Q_ENUM_NS(Value)
}
namespace VaroDisclosureStatusTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Muted, Activity, Danger };
Q_ENUM_NS(Value)
}
namespace VaroDiffKind {
Q_NAMESPACE
QML_ELEMENT
enum Value { Added, Removed, Context, Gap };
Q_ENUM_NS(Value)
}
namespace VaroDialogSurfaceSize {
Q_NAMESPACE
QML_ELEMENT
enum Value { Standard, Wide };
Q_ENUM_NS(Value)
}
namespace VaroDialogGapSize {
Q_NAMESPACE
QML_ELEMENT
enum Value { Description, Section, Action };
Q_ENUM_NS(Value)
}
namespace VaroDesktopSectionGapSize {
Q_NAMESPACE
QML_ELEMENT
enum Value { Small, Medium, Large };
Q_ENUM_NS(Value)
}
namespace VaroDesktopContentWidth {
Q_NAMESPACE
QML_ELEMENT
enum Value { Regular, Creation, Settings };
Q_ENUM_NS(Value)
}
namespace VaroDesktopContentPlacement {
Q_NAMESPACE
QML_ELEMENT
enum Value { Center, Raised };
Q_ENUM_NS(Value)
}
// clang-format on

} // namespace client::kit
