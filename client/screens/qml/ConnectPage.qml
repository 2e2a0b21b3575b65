pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's connection page: paste a pairing URL, reconnect to a remembered server, or see
// the server in use and disconnect. The store does the connecting; the page checks the URL
// first (a required, well-formed, unexpired varo://pair link) as the desktop settings do.
VaroMobilePage {
    id: page
    objectName: "connectPage"
    property string location: ""
    property bool startedHere: false
    readonly property bool connectedView: App.store.connected && App.store.activeServerHost !== ""
    canGoBack: Basic.StackView.index > 0
    title: canGoBack ? "Connection" : ""
    onBack: App.nav.pop()

    function connectUrl(text) {
        const checked = App.checkPairingUrl(text)
        if (!checked.ok) {
            App.setStoreError(checked.error)
            return
        }
        startedHere = true
        App.store.requestConnect(checked.url)
    }
    function connectEnded() {
        if (!startedHere) return
        startedHere = false
        if (App.store.connected) App.nav.go("/sessions")
    }
    function connectHistory(entry) {
        startedHere = true
        App.store.requestConnectHistory(entry.id)
    }
    Connections {
        target: App.store
        function onConnectFinished() { page.connectEnded() }
        function onConnectHistoryFinished() { page.connectEnded() }
        function onDisconnectFinished() {
            if (!page.startedHere) return
            page.startedHere = false
            App.nav.go("/connect")
        }
    }
    Component.onCompleted: App.store.requestLoadConnectionHistory()

    body: Component {
        VaroMobileCenteredContent {
            // Connected: the server in use and Disconnect.
            Column {
                objectName: "connectedView"
                visible: page.connectedView
                width: parent.width
                spacing: 8
                VaroMobileIcon { anchors.horizontalCenter: parent.horizontalCenter; iconCode: 0xE125; size: 64; tone: VaroMobileIconTone.Accent }
                VaroMobileText {
                    objectName: "connectedServer"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: App.store.activeServerName
                    variant: Kit.VaroTextVariant.TitleLarge
                }
                VaroMobileText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "Connected"; tone: VaroMobileTextTone.Muted }
                VaroMobileText {
                    visible: App.store.activeServerRelay !== ""
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Remote relay configured"
                    variant: Kit.VaroTextVariant.BodySmall
                    tone: VaroMobileTextTone.Muted
                }
                // A link that could not be read brings the user here while connected: say why.
                VaroMobileText {
                    objectName: "connectedError"
                    visible: App.store.error !== ""
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: App.store.error
                    tone: VaroMobileTextTone.Error
                }
                Item { width: 1; height: 8 }
                VaroMobileButton {
                    objectName: "disconnectButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: "Disconnect"
                    iconCode: 0xE1B2
                    variant: VaroButtonVariant.Outlined
                    destructive: true
                    handler: () => { page.startedHere = true; App.store.requestDisconnect() }
                }
            }
            // Not connected: the hero, the URL field, Connect, the error and the history.
            Column {
                visible: !page.connectedView
                width: parent.width
                spacing: 16
                Column {
                    width: parent.width
                    spacing: 4
                    VaroMobileIcon { anchors.horizontalCenter: parent.horizontalCenter; iconCode: 0xE1BB; size: 64; tone: VaroMobileIconTone.Accent }
                    VaroMobileText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "Varo"; variant: Kit.VaroTextVariant.HeadlineLarge }
                    VaroMobileText { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "Connect to your agent server"; tone: VaroMobileTextTone.Muted }
                }
                VaroMobileTextField {
                    id: urlField
                    objectName: "pairingUrlField"
                    width: parent.width
                    outlined: true
                    minLines: 1
                    maxLines: 3
                    hint: "varo://pair"
                    label: "Pairing URL"
                    helperText: "Use the varo://pair URL shown by varo-cli serve."
                    enabled: !App.store.connecting
                    returnSubmits: true
                    onSubmitted: (text) => page.connectUrl(text)
                }
                VaroMobileFullWidth {
                    VaroMobileButton {
                        objectName: "connectButton"
                        label: App.store.connecting ? "Connecting" : "Connect"
                        handler: App.store.connecting ? null : () => page.connectUrl(urlField.text)
                    }
                }
                VaroMobileText {
                    objectName: "connectError"
                    visible: App.store.error !== ""
                    width: parent.width
                    text: App.store.error
                    tone: VaroMobileTextTone.Error
                }
                VaroListSection {
                    objectName: "recentConnections"
                    visible: App.store.history.length > 0
                    width: parent.width
                    title: "Recent connections"
                    Repeater {
                        model: App.store.history
                        delegate: VaroListTile {
                            required property var modelData
                            objectName: "historyRow"
                            width: parent ? parent.width : 0
                            inset: VaroListTileInset.EdgeToEdge
                            iconCode: 0xE153
                            title: modelData.host + ":" + modelData.port
                            subtitle: PhoneRules.historySubtitle(modelData)
                            subtitleLines: 2
                            enabled: !App.store.connecting
                            handler: () => page.connectHistory(modelData)
                            trailing: VaroListTileActions {
                                spacing: 0
                                VaroMobileIconButton {
                                    objectName: "removeHistory"
                                    iconCode: 0xE18E
                                    tooltip: "Remove"
                                    handler: App.store.connecting ? null : () => App.store.requestRemoveHistoryEntry(modelData.id)
                                }
                                VaroMobileIconButton {
                                    objectName: "connectHistory"
                                    iconCode: 0xE049
                                    tooltip: "Connect"
                                    handler: App.store.connecting ? null : () => page.connectHistory(modelData)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
