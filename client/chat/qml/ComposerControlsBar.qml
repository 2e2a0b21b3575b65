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
    property ComposerControls source: null
    readonly property int total: source ? source.count : 0
    readonly property int shown: ComposerRules.inlineControls(total, width)
    // Inline buttons keep the width their labels ask for while the bar holds them; the wider
    // ones share what is left when it does not.
    readonly property real buttonCap: {
        const wanted = []
        const made = builtButtons > 0 ? Math.min(shown, buttons.count) : 0
        for (let i = 0; i < made; ++i) {
            const button = buttons.itemAt(i)
            if (button)
                wanted.push(button.implicitWidth)
        }
        return ComposerRules.inlineButtonCap(wanted, width, shown < total)
    }
    // Counts buttons made and removed, so the cap is worked out again with them.
    property int builtButtons: 0
    objectName: "composerControlsBar"
    implicitHeight: 28
    clip: true

    Row {
        spacing: 6
        // Both rows repeat the whole model, each showing its part, so a button stays the same
        // item while its control is rebuilt.
        Repeater {
            id: buttons
            model: root.source
            onItemAdded: ++root.builtButtons
            onItemRemoved: ++root.builtButtons
            delegate: VaroCompactMenuButton {
                required property string key
                required property int index
                visible: index < root.shown
                width: Math.min(implicitWidth, root.buttonCap)
                onChosen: (value) => root.source.choose(key, value)
            }
        }
        T.AbstractButton {
            id: more
            objectName: "moreComposerControls"
            visible: root.shown < root.total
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
                model: root.source
                delegate: VaroCompactMenuButton {
                    required property string key
                    required property int index
                    visible: index >= root.shown
                    onChosen: (value) => root.source.choose(key, value)
                }
            }
        }
    }
}
