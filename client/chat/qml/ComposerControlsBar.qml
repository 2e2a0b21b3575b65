pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit
import Varo.Chat

// The session controls under the input: up to three inline when a narrow bar holds more, the
// rest behind "More controls" in a panel at the window's bottom.
Item {
    id: root
    // A ComposerControls.
    property var source: null
    readonly property var controls: source ? source.controls : []
    readonly property int shown: ComposerRules.inlineControls(controls.length, width)
    // Inline buttons share what the overflow button leaves, each at most its own width.
    readonly property real buttonRoom: shown > 0
        ? (width - (shown < controls.length ? 34 : 0)) / shown - 6 : 0
    objectName: "composerControlsBar"
    implicitHeight: 28
    clip: true

    Row {
        spacing: 6
        Repeater {
            model: root.controls.slice(0, root.shown)
            delegate: VaroCompactMenuButton {
                required property var modelData
                width: Math.max(40, Math.min(implicitWidth, root.buttonRoom))
                control: modelData
                onChosen: (value) => root.source.choose(modelData.key, value)
            }
        }
        T.AbstractButton {
            id: more
            objectName: "moreComposerControls"
            visible: root.shown < root.controls.length
            implicitWidth: 28
            implicitHeight: 28
            hoverEnabled: true
            Accessible.role: Accessible.Button
            Accessible.name: "More controls"
            onClicked: overflow.open()
            background: Rectangle {
                radius: 14
                color: more.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent"
            }
            contentItem: Item {
                VaroIcon { anchors.centerIn: parent; size: 14; icon: 0xE29A; color: Theme.tokens.textSecondary }
            }
        }
    }

    T.Popup {
        id: overflow
        objectName: "composerControlsOverflow"
        parent: T.Overlay.overlay
        modal: true
        width: parent ? parent.width : 0
        y: parent ? parent.height - height : 0
        topPadding: 12
        leftPadding: 16
        rightPadding: 16
        bottomPadding: 16
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.2) }
        background: Rectangle {
            color: Theme.tokens.card
            radius: 12
            Rectangle { width: parent.width; height: 1; color: Theme.tokens.outline }
            Rectangle { y: parent.height - 12; width: parent.width; height: 12; color: parent.color }
        }
        contentItem: Flow {
            spacing: 8
            Repeater {
                model: root.controls.slice(root.shown)
                delegate: VaroCompactMenuButton {
                    required property var modelData
                    control: modelData
                    onChosen: (value) => root.source.choose(modelData.key, value)
                }
            }
        }
    }
}
