import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// The round button that attaches images.
T.AbstractButton {
    id: root
    property real size: 28
    objectName: "attachButton"
    implicitWidth: size
    implicitHeight: size
    hoverEnabled: true
    padding: 0
    Accessible.role: Accessible.Button
    Accessible.name: "Attach image"
    background: Rectangle {
        radius: root.size / 2
        color: root.enabled && root.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent"
    }
    contentItem: Item {
        VaroIcon {
            objectName: "attachIcon"
            anchors.centerIn: parent
            size: 14
            icon: 0xE13E
            color: root.enabled ? Theme.tokens.textSecondary
                                : Theme.tokens.at(Theme.tokens.textSecondary, 38)
        }
    }
}
