import QtQuick
import Varo.Kit

// A dialog's card: centred, at most 420 (standard) or 460 (wide) wide.
Rectangle {
    id: root
    property int size: VaroDialogSurfaceSize.Standard
    default property alias content: column.data
    readonly property real maxWidth: Theme.dialogWidth(size)

    implicitWidth: maxWidth
    implicitHeight: column.implicitHeight + 40
    width: parent ? Math.min(maxWidth, parent.width - 32) : maxWidth
    color: Theme.tokens.card
    border.color: Theme.tokens.input
    radius: 12

    Column {
        id: column
        x: 20
        y: 20
        width: root.width - 40
    }
}
