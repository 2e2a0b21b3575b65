import QtQuick
import Varo.Kit.Phone

// A sheet's body: 24 of padding all round when roomy, else 16 at the sides, 8 above, 16 below.
// Children are stacked and stretched to the full width; the keyboard's height and 12 more stay
// free below them while the keyboard shows. Shown by VaroSheets, it gets its host as `sheet`:
// `sheet.done(value)` closes it with a value.
Item {
    id: root
    property VaroSheetHost sheet: null
    property bool roomy: false
    property real keyboardInset: PhoneStyle.keyboardInset
    default property alias content: column.data
    implicitHeight: column.implicitHeight + (roomy ? 48 : 24) + keyboardInset
    implicitWidth: 360
    Column {
        id: column
        x: root.roomy ? 24 : 16
        y: root.roomy ? 24 : 8
        width: root.width - 2 * x
        spacing: 0
    }
}
