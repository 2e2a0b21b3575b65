pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// One session control: icon (or a spinner), its value and a chevron; a tap opens its choices
// above the button (below when there is no room), and a choice calls `chosen`.
T.AbstractButton {
    id: root
    // The `control` of a ComposerControls row.
    required property var control
    signal chosen(string value)
    readonly property bool open: menu.opened
    readonly property color tint: Theme.tokens.at(control.enabled ? Theme.tokens.text
                                                                  : Theme.tokens.textSecondary, 68)

    objectName: "composerControl"
    enabled: control.enabled === true
    opacity: enabled ? 1 : 0.62
    hoverEnabled: true
    implicitHeight: 28
    implicitWidth: Math.min(180, 16 + 4 + valueText.implicitWidth + 2 + 14 + 12)
    padding: 0
    Accessible.role: Accessible.Button
    Accessible.name: control.title || ""
    onClicked: menu.opened ? menu.close() : menu.open()

    background: Rectangle {
        radius: 8
        color: root.hovered || menu.opened ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent"
    }
    // Beside the background rather than its content item, as the width follows its label.
    Item {
        anchors.fill: parent
        Row {
            x: 6
            width: Math.min(implicitWidth, root.width - 12)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Item {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                VaroActivityIndicator {
                    objectName: "composerControlSpinner"
                    visible: root.control.loading === true
                    size: 16
                    strokeWidth: 1.9
                    color: root.tint
                }
                VaroIcon {
                    visible: root.control.loading !== true
                    anchors.centerIn: parent
                    size: 14
                    icon: root.control.icon || 0
                    color: root.tint
                }
            }
            Item { width: 4; height: 1 }
            Text {
                id: valueText
                objectName: "composerControlLabel"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, root.width - 12 - 16 - 4 - 2 - 14))
                text: root.control.valueLabel !== "" ? root.control.valueLabel : (root.control.title || "")
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.interfaceFamily
                font.pixelSize: 12
                lineHeight: 1.1
                color: root.tint
            }
            Item { width: 2; height: 1 }
            VaroIcon {
                anchors.verticalCenter: parent.verticalCenter
                size: 14
                icon: 0xE06D
                color: root.tint
            }
        }
    }

    T.Popup {
        id: menu
        objectName: "composerControlMenu"
        readonly property real above: -height - 4
        readonly property real below: root.height + 4
        readonly property point inWindow: root.mapToItem(null, 0, 0)
        x: {
            const w = root.Window.window ? root.Window.window.width : 10000
            const left = inWindow.x
            return Math.max(-left, Math.min(0, w - left - width))
        }
        y: inWindow.y + above < 0 ? below : above
        padding: 4
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent
        background: Rectangle {
            radius: 8
            color: Theme.tokens.card
            border.color: Theme.tokens.outline
        }
        // The popup's only child, so the popup takes its implicit size; not its content item, as
        // the options have ids.
        ListView {
            anchors.fill: parent
            implicitWidth: Math.min(320, contentItem.childrenRect.width)
            implicitHeight: Math.min(360, contentHeight)
            clip: true
            model: root.control.options || []
            delegate: T.AbstractButton {
                id: option
                objectName: "composerControlOption"
                required property var modelData
                readonly property bool selected: modelData.value === root.control.selectedValue
                width: Math.max(ListView.view.width, implicitWidth)
                implicitWidth: Math.min(320, implicitContentWidth + 16)
                implicitHeight: implicitContentHeight + 12
                hoverEnabled: true
                onClicked: {
                    menu.close()
                    root.chosen(modelData.value)
                }
                background: Rectangle {
                    radius: 6
                    color: option.selected ? Theme.tokens.selected
                                           : option.hovered ? Theme.tokens.hover : "transparent"
                }
                contentItem: Row {
                    x: 8
                    y: 6
                    spacing: 12
                    VaroIcon {
                        size: 18
                        icon: option.selected ? 0xE06C : 0xE167
                        color: option.selected ? Theme.tokens.text : "transparent"
                    }
                    Column {
                        Text {
                            textFormat: Text.PlainText
                            text: option.modelData.label
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth, 260)
                            font: Theme.tokens.bodyMedium.font
                            color: Theme.tokens.text
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: option.modelData.description !== ""
                            text: option.modelData.description
                            width: Math.min(implicitWidth, 260)
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font.family: Theme.interfaceFamily
                            font.pixelSize: 12
                            color: Theme.tokens.textSecondary
                        }
                    }
                }
            }
        }
    }
}
