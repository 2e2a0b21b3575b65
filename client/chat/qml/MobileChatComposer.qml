import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Chat

// The composer of a live agent session on the phone, wired to a SessionChatScope as the desktop
// one is (the scope keeps the draft and the images): the attachment strip, the text field, and a
// row of the attach button, the session controls and send / stop. Only the button sends.
Rectangle {
    id: root
    // A SessionChatScope.
    property var scope: null
    readonly property var state_: scope ? scope.sessionState : null
    readonly property bool enabled_: scope ? scope.composerEnabled : false
    readonly property bool running: state_ ? state_.isRunning : false

    objectName: "phoneComposer"
    color: Kit.Theme.tokens.background
    implicitHeight: surface.height + 16
    height: implicitHeight

    ComposerControls {
        id: controlsSource
        sessionState: root.state_
        enabled: root.enabled_
    }

    Rectangle {
        id: surface
        x: 8
        y: 8
        width: root.width - 16
        height: column.implicitHeight + 20
        radius: 18
        color: Kit.Theme.tokens.surfaceContainer
        border.width: 1
        border.color: Kit.Theme.tokens.at(Kit.Theme.tokens.input, 56)
        Column {
            id: column
            x: 12
            y: 10
            width: parent.width - 24
            VaroAttachmentStrip {
                objectName: "phoneAttachments"
                width: parent.width
                previews: root.scope ? root.scope.attachments : []
                enabled_: root.enabled_
                onRemoveAt: (i) => root.scope.removeAttachmentAt(i)
            }
            VaroMobileTextField {
                id: input
                objectName: "composerInput"
                width: parent.width
                minLines: 1
                maxLines: 5
                hint: "Ask Varo anything"
                enabled: root.enabled_
                onTextChanged: if (root.scope && root.scope.text !== text) root.scope.text = text
                Component.onCompleted: if (root.scope) text = root.scope.text
            }
            Item { width: 1; height: 8 }
            Item {
                width: parent.width
                height: Math.max(40, controlsBar.visible ? controlsBar.height : 0)
                VaroAttachmentButton {
                    objectName: "attachButton"
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4
                    size: 28
                    enabled: root.enabled_
                    onClicked: root.scope.addAttachments()
                }
                MobileComposerControlsBar {
                    id: controlsBar
                    x: 34
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 6
                    visible: controlsSource.count > 0
                    source: controlsSource
                }
                VaroMobileSendButton {
                    objectName: "sendButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4
                    running: root.running
                    canSend: root.scope ? root.scope.canSend : false
                    onSend: root.scope.requestSend()
                    onStop: root.state_.requestCancelPrompt()
                }
            }
        }
    }
    Connections {
        target: root.scope
        function onTextChanged() {
            if (input.text !== root.scope.text) input.text = root.scope.text
        }
    }
}
