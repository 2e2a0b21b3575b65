import QtQuick
import Varo.Kit
import Varo.Chat

// The chat on one agent session, for the session page to host: the transcript, and floating over
// its bottom edge the pending permission requests, a question before opening a file an agent
// linked to, and the composer. `scope` (a SessionChatScope) is its only input besides the
// external applications that open linked folders and files.
Item {
    id: root
    objectName: "sessionChatView"
    property SessionChatScope scope: null
    // An ExternalAppsPort; without one, links open only on the web.
    property var externalApps: null
    // The composer, built with the scope (the page may give its own).
    property Component composer: defaultComposer
    // False when the page stacks the permission requests itself (the phone, above its composer).
    property bool permissionsInOverlay: true
    // The messages in their phone forms; links open only on the web.
    property bool phone: false
    Component {
        id: defaultComposer
        ChatComposer {}
    }

    readonly property var sessionState: scope ? scope.sessionState : null
    readonly property alias transcript: transcriptModel
    readonly property alias permissions: permissionModel
    readonly property alias messageList: list

    VaroTranscriptModel {
        id: transcriptModel
        objectName: "chatTranscriptModel"
        session: root.sessionState
        onShapeChanged: root.followChanges()
        onDataChanged: root.followChanges()
    }
    VaroPermissionModel {
        id: permissionModel
        session: root.sessionState
    }
    VaroMessageLinkOpener {
        id: links
        objectName: "messageLinks"
        port: root.externalApps
        webOnly: root.phone
        workingDirectory: root.scope ? root.scope.chatScope.workingDirectory : ""
    }

    // The composer, as it is made, writes into this view's scope and takes its placeholder.
    function showComposer(view) {
        view.scope = Qt.binding(() => root.scope)
        view.hint = Qt.binding(() => root.scope ? root.scope.composerHint : "")
    }

    function followChanges() {
        if (!root.scope || !root.sessionState)
            return
        root.scope.followListChanges(transcriptModel.messageCount, root.sessionState.isRunning,
                                     transcriptModel.streamingPartCount)
    }

    readonly property bool loading: transcriptModel.loading
    readonly property bool empty: transcriptModel.empty

    VaroMessageListView {
        id: list
        anchors.fill: parent
        visible: !root.loading
        model: transcriptModel
        chatScope: root.scope ? root.scope.chatScope : null
        phone: root.phone
        // Nothing floats over the phone's list: its composer sits below.
        bottomInset: root.phone ? 0 : overlay.height
        onOpenLink: (link) => links.open(link)
        Component.onCompleted: if (root.scope) root.scope.attachTranscript(list.geometry)
    }
    Connections {
        target: root
        function onScopeChanged() { if (root.scope) root.scope.attachTranscript(list.geometry) }
    }
    VaroMessageLoadingState { anchors.fill: parent; visible: root.loading && !root.phone }
    VaroMobileMessageLoadingState { anchors.fill: parent; visible: root.loading && root.phone }
    VaroEmptyMessageState {
        anchors.fill: parent
        anchors.bottomMargin: root.phone ? 0 : overlay.height
        visible: root.empty
    }

    // Its band hides the rows that scroll under the composer. The phone's page holds its own
    // composer and requests, and its links ask nothing: its band would only cover messages.
    VaroComposerShell {
        visible: !root.phone
        anchors.bottom: parent.bottom
        width: parent.width
        Column {
            id: overlay
            objectName: "chatOverlay"
            width: parent.width
            bottomPadding: 16
            spacing: 8
            // Requests taller than most of the view scroll, so their buttons stay on screen.
            VaroComposerBackdrop {
                visible: root.permissionsInOverlay && permissionModel.count > 0
                width: overlay.width
                height: implicitHeight
                Flickable {
                    objectName: "permissionScroll"
                    width: overlay.width
                    height: Math.min(permissionColumn.height, root.height * 0.6)
                    contentHeight: permissionColumn.height
                    interactive: contentHeight > height
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    Column {
                        id: permissionColumn
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: permissionModel
                            delegate: VaroPermissionInline {
                                required permissionId
                                required buttons
                                required toolCall
                                width: parent ? parent.width : 0
                                onRespond: (id, option) => permissionModel.respond(id, option)
                                onCancel: (id) => permissionModel.cancel(id)
                            }
                        }
                    }
                }
            }
            VaroCalloutSurface {
                objectName: "linkConfirm"
                visible: links.pendingPath !== ""
                width: overlay.width
                VaroCalloutHeader { icon: 0xE158; title: "Open this file?" }
                Item { width: 1; height: Theme.calloutSectionGap }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: links.pendingPath
                    wrapMode: Text.WrapAnywhere
                    font: Theme.tokens.monoFont(12)
                    color: Theme.tokens.textSecondary
                }
                Item { width: 1; height: Theme.calloutSectionGap }
                VaroCalloutActions {
                    VaroCalloutButton { objectName: "linkCancel"; label: "Cancel"; handler: () => links.dismiss() }
                    VaroCalloutButton { objectName: "linkOpen"; label: "Open"; primary: true; handler: () => links.confirm() }
                }
            }
            Loader {
                objectName: "composerSlot"
                width: overlay.width
                active: root.composer !== null
                sourceComponent: root.composer
                onLoaded: root.showComposer(item)
            }
        }
    }
}
