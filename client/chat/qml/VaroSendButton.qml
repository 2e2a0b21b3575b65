import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// The round send button; a stop button while a turn runs; a spinner while busy. A click sends
// `send` or, while a turn runs, `stop`.
T.AbstractButton {
    id: root
    property bool canSend: false
    property bool running: false
    property bool busy: false
    property string label: ""
    property int iconCode: 0
    readonly property bool active: !busy && (running || canSend)
    signal send()
    signal stop()

    objectName: "sendButton"
    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    padding: 0
    Accessible.role: Accessible.Button
    Accessible.name: label !== "" ? label : (running ? "Stop" : "Send")
    onClicked: {
        if (!active) return
        if (running) stop()
        else send()
    }
    background: Rectangle {
        objectName: "sendButtonFill"
        radius: 14
        color: root.active ? Theme.tokens.at(Theme.tokens.accent, root.hovered ? 88 : 100)
                           : Theme.tokens.at(Theme.tokens.text, 12)
        Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
    }
    contentItem: Item {
        VaroActivityIndicator {
            objectName: "sendButtonSpinner"
            visible: root.busy
            anchors.centerIn: parent
            size: 16
            strokeWidth: 2
            color: Theme.tokens.at(Theme.tokens.text, 38)
        }
        VaroIcon {
            visible: !root.busy
            anchors.centerIn: parent
            size: 18
            icon: root.running ? 0xE167 : (root.iconCode !== 0 ? root.iconCode : 0xE04A)
            color: root.active ? Theme.tokens.onAccent : Theme.tokens.at(Theme.tokens.text, 38)
        }
    }
}
