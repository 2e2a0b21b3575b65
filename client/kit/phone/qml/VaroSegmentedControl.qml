pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// One segment per entry ({value, label, icon}); exactly one selected. Choosing another segment
// calls `changed` with its value.
Rectangle {
    id: root
    property var value
    property var segments: []
    signal changed(var value)

    implicitWidth: 320
    implicitHeight: 40
    radius: height / 2
    color: "transparent"
    border.color: Kit.Theme.tokens.outline
    Row {
        anchors.fill: parent
        Repeater {
            model: root.segments
            delegate: Rectangle {
                id: segment
                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === root.value
                objectName: "segment-" + modelData.label
                width: root.width / root.segments.length
                height: root.height
                radius: root.radius
                color: segment.selected ? Kit.Theme.tokens.accentContainer : "transparent"
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checked: selected
                Row {
                    anchors.centerIn: parent
                    spacing: 6
                    VaroMobileIcon {
                        iconCode: segment.selected ? 0xE06C : segment.modelData.iconCode
                        size: 18
                        color: segment.selected ? Kit.Theme.tokens.onAccentContainer : Kit.Theme.tokens.text
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    VaroMobileText {
                        text: segment.modelData.label
                        variant: Kit.VaroTextVariant.Label
                        fontWeight: 500
                        color: segment.selected ? Kit.Theme.tokens.onAccentContainer : Kit.Theme.tokens.text
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: if (!segment.selected) root.changed(segment.modelData.value) }
            }
        }
    }
}
