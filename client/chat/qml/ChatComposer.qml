import QtQuick
import Varo.Chat

// The composer of a live agent session (desktop), wired to a SessionChatScope: the attachment
// strip, the prompt field, the attach button with the session controls, and send / stop.
Column {
    id: root
    // A SessionChatScope.
    property var scope: null
    property string hint: ""
    readonly property var state_: scope ? scope.sessionState : null
    readonly property bool enabled_: scope ? scope.composerEnabled : false
    readonly property bool running: state_ ? state_.isRunning : false
    readonly property alias box: box

    objectName: "chatComposer"

    ComposerControls {
        id: controlsSource
        sessionState: root.state_
        enabled: root.enabled_
    }

    VaroComposerBox {
        id: box
        width: parent.width
        enabled_: root.enabled_
        hint: root.hint
        submit: () => root.scope.requestSend()
        topSlot: VaroAttachmentStrip {
            width: parent.width
            previews: root.scope ? root.scope.attachments : []
            enabled_: root.enabled_
            onRemoveAt: (i) => root.scope.removeAttachmentAt(i)
        }
        controlsSlot: Row {
            width: parent.width
            spacing: 6
            VaroAttachmentButton {
                enabled: root.enabled_
                onClicked: root.scope.addAttachments()
            }
            ComposerControlsBar {
                visible: controlsSource.count > 0
                width: Math.max(0, parent.width - 34)
                source: controlsSource
            }
        }
        trailingSlot: VaroSendButton {
            canSend: root.scope ? root.scope.canSend : false
            running: root.running
            onSend: root.scope.requestSend()
            onStop: root.state_.requestCancelPrompt()
        }
        onTextChanged: if (root.scope && root.scope.text !== text) root.scope.text = text
        Component.onCompleted: if (root.scope) text = root.scope.text
    }
    Connections {
        target: root.scope
        function onTextChanged() {
            if (box.text !== root.scope.text) box.text = root.scope.text
        }
    }
    VaroComposerHint {}
}
