import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone

// A round icon button with a tooltip; 24-pt icon (standard) or 20-pt (compact).
T.Button {
    id: control
    property int iconCode: 0
    property string tooltip: ""
    property var handler: null
    property int iconSize: VaroIconButtonIconSize.Standard
    property int tone: VaroMobileIconTone.Normal

    enabled: handler !== null
    onClicked: if (handler) handler.call(null)
    implicitWidth: 48
    implicitHeight: 48
    Accessible.name: tooltip
    Accessible.role: Accessible.Button
    background: Rectangle {
        anchors.centerIn: parent
        width: 40
        height: 40
        radius: 20
        color: Kit.Theme.tokens.text
        opacity: control.down ? 0.12 : 0
    }
    contentItem: VaroMobileIcon {
        iconCode: control.iconCode
        size: control.iconSize === VaroIconButtonIconSize.Compact ? 20 : 24
        tone: control.enabled ? control.tone : VaroMobileIconTone.Disabled
    }
}
