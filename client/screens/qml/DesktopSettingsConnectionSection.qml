pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// "Connection": connected, the pairing code for phones, the devices and (for a server this
// client did not start) Disconnect; disconnected, a pairing URL to paste and the recent servers.
Item {
    id: root
    objectName: "connectionSection"
    readonly property bool showConnected: App.store.connected && App.store.activeServerName !== ""
    Component.onCompleted: App.store.requestLoadConnectionHistory()

    // A connection started here leaves the settings once it is up; the form is gone by then (the
    // page shows its connected face as soon as the store says so).
    property bool startedHere: false
    // The remembered server being connected to from its row, which says so meanwhile.
    property string connectingId: ""
    Connections {
        target: App.store
        function onConnectFinished() { root.connectEnded() }
        function onConnectHistoryFinished() { root.connectEnded() }
    }
    function connectEnded() {
        if (!startedHere) return
        startedHere = false
        if (App.store.connected) App.router.go(App.root.history.returnLocation)
    }

    VaroDetailHeader { id: header; title: "Connection" }
    VaroDesktopCenteredContent {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: VaroDesktopContentWidth.Settings
        scrollable: true
        VaroComponentHost {
            width: parent.width
            sourceComponent: root.showConnected ? connectedView : disconnectedView
        }
    }

    Component {
        id: connectedView
        Column {
            id: connected
            objectName: "connectedView"
            width: parent ? parent.width : 0
            topPadding: 24
            bottomPadding: 24
            readonly property var pairing: App.newPairingShown(App.store.activeServerPairingUrl, connected)
            readonly property var devices: App.newDevicesWatch(connected)
            Binding { target: connected.devices; property: "codeShown"; value: !connected.pairing.lacksHost }
            readonly property bool ownServer: App.ownServer
            // A link that could not be read brings the user here while connected: say why.
            VaroText {
                objectName: "connectedError"
                visible: App.store.error !== ""
                width: parent.width
                bottomPadding: Theme.sectionGap(VaroDesktopSectionGapSize.Medium)
                text: App.store.error
                tone: VaroTextTone.Error
            }
            VaroSettingsGroup {
                title: "Pair a device"
                caption: connected.pairing.lacksHost ? "" : "Scan with the Varo mobile app to use this computer from your phone."
                // A link without a host is no code to scan: what to set instead.
                VaroSettingsRowContent {
                    visible: connected.pairing.lacksHost
                    height: visible ? implicitHeight : 0
                    VaroText {
                        objectName: "noHostAdvice"
                        width: parent.width
                        text: connected.pairing.noHostAdvice
                        tone: VaroTextTone.Error
                    }
                }
                VaroSettingsRowContent {
                    visible: !connected.pairing.lacksHost
                    height: visible ? implicitHeight : 0
                    VaroQrPanel {
                        width: parent.width
                        data_: connected.pairing.lacksHost ? "" : connected.pairing.url
                        caption: "The code refreshes automatically when the pairing token rotates."
                    }
                }
            }
            Item { visible: connected.devices.shown; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                objectName: "devicesGroup"
                visible: connected.devices.shown
                title: "Connected devices"
                VaroSettingsRowContent {
                    visible: connected.devices.devices.length === 0
                    height: visible ? implicitHeight : 0
                    VaroText {
                        width: parent.width
                        objectName: "noDevicesText"
                        text: connected.devices.emptyText
                        variant: VaroTextVariant.BodySmall
                        tone: VaroTextTone.Muted
                    }
                }
                Repeater {
                    model: connected.devices.devices
                    VaroSettingsRow {
                        required property var modelData
                        objectName: "deviceRow"
                        title: modelData.title
                        subtitle: modelData.subtitle
                        VaroOnlineIndicator {}
                    }
                }
            }
            Item { visible: !connected.ownServer; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                objectName: "serverGroup"
                visible: !connected.ownServer
                title: "Server"
                VaroSettingsRow {
                    title: App.store.activeServerName
                    subtitle: "Connected"
                    VaroGhostButton {
                        objectName: "disconnectButton"
                        icon: 0xE1B2
                        label: "Disconnect"
                        tone: VaroGhostButtonTone.Danger
                        handler: () => {
                            if (App.sidecar) App.sidecar.bundledStartDisabled = true
                            App.store.requestDisconnect()
                        }
                    }
                }
            }
        }
    }

    Component {
        id: disconnectedView
        Column {
            id: form
            objectName: "disconnectedView"
            width: parent ? parent.width : 0
            topPadding: 24
            bottomPadding: 24
            // The own server's failed start is told once, with its row.
            readonly property string error: App.connectErrorText(App.store.error, App.sidecar ? App.sidecar.problem : "")
            function connect() {
                const checked = App.checkPairingUrl(field.text)
                if (!checked.ok) {
                    App.setStoreError(checked.error)
                    return
                }
                root.startedHere = true
                App.store.requestConnect(checked.url)
            }
            VaroSettingsGroup {
                objectName: "ownServerGroup"
                visible: App.sidecar !== null && App.sidecar.supported
                title: "This computer"
                caption: "Varo starts its own server here and connects to it."
                VaroSettingsRow {
                    title: "Varo server"
                    subtitle: App.sidecar ? App.sidecar.statusText : ""
                    VaroGhostButton {
                        objectName: "startOwnServerButton"
                        readonly property bool busy: (App.sidecar && App.sidecar.starting) || App.store.connecting
                        icon: 0xE125
                        label: busy ? "Connecting" : "Start and connect"
                        tone: VaroGhostButtonTone.Accent
                        handler: busy ? null : () => { root.startedHere = true; App.startOwnServer() }
                    }
                }
                VaroSettingsRowContent {
                    visible: App.sidecar !== null && App.sidecar.problem !== ""
                    height: visible ? implicitHeight : 0
                    VaroText {
                        objectName: "ownServerProblem"
                        width: parent.width
                        text: App.sidecar ? App.sidecar.problem : ""
                        tone: VaroTextTone.Error
                    }
                }
            }
            Item { visible: App.sidecar !== null && App.sidecar.supported; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                title: "Connect to a server"
                caption: "Paste the varo://pair URL shown by varo-cli serve."
                VaroSettingsRowContent {
                    Column {
                        width: parent.width
                        // Room for the field at its tallest: a pasted link that wraps over three
                        // lines leaves Connect where the pointer is about to click it.
                        Item {
                            width: parent.width
                            height: field.tallestHeight
                            VaroTextField {
                                id: field
                                objectName: "pairingUrlField"
                                label: "Pairing URL"
                                minLines: 1
                                maxLines: 3
                                inputEnabled: !App.store.connecting
                                returnSubmits: true
                                onSubmitted: if (!App.store.connecting) form.connect()
                            }
                        }
                        Item { width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Medium) }
                        VaroGhostButton {
                            objectName: "connectButton"
                            icon: 0xE125
                            label: App.store.connecting ? "Connecting" : "Connect"
                            tone: VaroGhostButtonTone.Accent
                            handler: App.store.connecting ? null : () => form.connect()
                        }
                        Item { visible: form.error !== ""; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Medium) }
                        VaroText {
                            objectName: "connectionError"
                            visible: form.error !== ""
                            width: parent.width
                            text: form.error
                            tone: VaroTextTone.Error
                        }
                    }
                }
            }
            Item { visible: App.store.history.length > 0; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                visible: App.store.history.length > 0
                title: "Recent connections"
                Repeater {
                    model: App.store.history
                    VaroSettingsRow {
                        id: historyRow
                        required property var modelData
                        objectName: "historyRow"
                        title: modelData.host + ":" + modelData.port
                        subtitle: App.store.connecting && root.connectingId === modelData.id ? "Connecting…" : App.historySubtitle(modelData)
                        Row {
                            VaroIconButton {
                                objectName: "historyRemove"
                                icon: 0xE18E
                                tooltip: "Remove"
                                handler: App.store.connecting ? null : () => App.store.requestRemoveHistoryEntry(historyRow.modelData.id)
                            }
                            VaroIconButton {
                                objectName: "historyConnect"
                                icon: 0xE125
                                tooltip: "Connect"
                                handler: App.store.connecting ? null : () => { root.startedHere = true; root.connectingId = historyRow.modelData.id; App.store.requestConnectHistory(historyRow.modelData.id) }
                            }
                        }
                    }
                }
            }
        }
    }
}
