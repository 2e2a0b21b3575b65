// The phone controls' enumerations as QML sees them (`VaroMobileTextTone.Muted`); each tone's
// number is its row in the phone tone tables of phone_controls.h.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace client::kit::phone {

// clang-format off
namespace VaroMobileTextTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Normal, Muted, Subtle, Accent, Error, OnError, Inverse, OnTertiaryContainer,
             Disabled };
Q_ENUM_NS(Value)
}
namespace VaroMobileIconTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Normal, Muted, Subtle, Accent, Secondary, Tertiary, Activity, Error, OnError,
             Inverse, OnTertiaryContainer, Disabled };
Q_ENUM_NS(Value)
}
namespace VaroMobileIndicatorTone {
Q_NAMESPACE
QML_ELEMENT
enum Value { Accent, Muted, Activity, Tertiary, Error };
Q_ENUM_NS(Value)
}
namespace VaroButtonVariant {
Q_NAMESPACE
QML_ELEMENT
enum Value { Filled, Tonal, Outlined, Text };
Q_ENUM_NS(Value)
}
namespace VaroIconButtonIconSize {
Q_NAMESPACE
QML_ELEMENT
enum Value { Standard, Compact };
Q_ENUM_NS(Value)
}
namespace VaroPageHeaderStyle {
Q_NAMESPACE
QML_ELEMENT
enum Value { Standard, CompactSurface };
Q_ENUM_NS(Value)
}
namespace VaroListTileInset {
Q_NAMESPACE
QML_ELEMENT
enum Value { Standard, EdgeToEdge };
Q_ENUM_NS(Value)
}
namespace VaroMobileSectionGapSize {
Q_NAMESPACE
QML_ELEMENT
enum Value { Small, Medium, Large, XLarge };
Q_ENUM_NS(Value)
}
namespace VaroChecklistState {
Q_NAMESPACE
QML_ELEMENT
enum Value { Pending, Active, Completed };
Q_ENUM_NS(Value)
}
// clang-format on

} // namespace client::kit::phone
