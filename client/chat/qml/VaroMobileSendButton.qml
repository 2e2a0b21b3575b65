import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone

// The composer's round send button: Stop while a turn runs (enabled even without text), else
// Send, enabled only when there is something to send.
T.Button {
    id: control
    property bool canSend: false
    property bool running: false
    signal send()
    signal stop()

    enabled: running || canSend
    implicitWidth: 32
    implicitHeight: 32
    Accessible.name: running ? "Stop" : "Send"
    Accessible.role: Accessible.Button
    onClicked: running ? stop() : send()
    background: Rectangle {
        radius: 16
        color: control.enabled ? Kit.Theme.tokens.accent : Kit.Theme.tokens.at(Kit.Theme.tokens.text, 12)
    }
    contentItem: VaroMobileIcon {
        iconCode: control.running ? 0xE167 : 0xE04A
        size: 18
        color: control.enabled ? Kit.Theme.tokens.onAccent : Kit.Theme.tokens.at(Kit.Theme.tokens.text, 38)
    }
}
