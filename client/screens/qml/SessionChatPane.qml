pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Chat
import Varo.Screens

// An agent session on the desktop: the header and the chat body beside the optional inspector
// ("Info" and "Changes"). The header and the body are one pair of items whatever the inspector
// does: opening, sliding and closing it only moves their right edge.
Item {
    id: root
    objectName: "sessionChatPane"
    property var pageController
    property string sessionId: ""
    readonly property var sessionStates: (App.services && App.services.hasOpenConnectionScope
                                          && App.services.sessionStates) || null
    readonly property var sessionState: sessionStates ? sessionStates.getSession(sessionId) : null
    readonly property var inspector: pageController.newInspector(root)
    property bool inspectorOpen: false
    property string tab: "changes"
    // What the person dragged it to, kept while the pane lives (closing and reopening too).
    property real inspectorWidth: 320
    // 0 closed, 1 open; the inspector slides in from the right edge over 300 ms.
    property real reveal: inspectorOpen ? 1 : 0
    Behavior on reveal { NumberAnimation { duration: 300 * Theme.animationScale; easing.type: Easing.InOutQuad } }
    // Open, the content and the inspector are a multi-pane split; the panes live while it is open.
    property PaneController panes: null
    readonly property bool split: panes !== null && reveal === 1
    // The inspector pane's width as the split lays it out (it animates to a reset).
    property real splitInspectorWidth: inspectorWidth
    readonly property real shownInspectorWidth: split ? splitInspectorWidth : inspectorWidth * reveal
    Component { id: paneFactory; PaneController {} }
    onInspectorOpenChanged: {
        if (inspectorOpen) {
            splitInspectorWidth = inspectorWidth
            panes = paneFactory.createObject(root, { entries: App.inspectorPanes(inspectorWidth) })
        } else {
            if (panes) panes.destroy()
            panes = null
        }
    }
    Connections {
        target: root.panes
        function onChanged() {
            root.inspectorWidth = root.panes.effectiveSize("inspector").value
        }
    }

    Binding { target: root.inspector; property: "state"; value: root.sessionState }
    Binding { target: root.inspector; property: "registry"; value: App.services.registry }
    Component.onCompleted: if (sessionState) { sessionState.requestEnsureLoaded(); sessionState.requestRefreshFileChanges() }

    Item {
        id: content
        objectName: "sessionContent"
        width: Math.max(0, root.width - (inspectorPanel.visible ? root.shownInspectorWidth + 1 : 0))
        height: root.height
        VaroDetailHeader {
            id: header
            objectName: "sessionHeader"
            title: root.inspector.title
            icon: 0xE1BB
            iconUrl: root.inspector.agentIconUrl
            iconLabel: root.inspector.agentName !== "" ? root.inspector.agentName : "Agent"
            iconDimmed: root.inspector.connecting
            iconTooltip: root.inspector.avatarTooltip
            metaItems: root.inspector.branch !== "" ? [{ icon: 0xE43F, label: root.inspector.branch }] : []
            trailingInset: root.inspectorOpen
            Row {
                spacing: 6
                // Only for a session in a project: its working folder, else the project's.
                VaroOpenInAppButton {
                    objectName: "openInApp"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.inspector.openPath !== "" && items.length > 0
                    port: App.externalApps
                    folderPath: root.inspector.openPath
                }
                VaroWindowControlButton {
                    objectName: "openDetails"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !root.inspectorOpen
                    icon: 0xE431
                    tooltip: "Open session details"
                    handler: root.inspectorOpen ? null : () => { root.inspectorOpen = true }
                }
            }
        }
        Item {
            id: body
            objectName: "sessionChatBody"
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            VaroErrorBanner {
                id: errorBanner
                // While the connection is being restored the pill alone says so.
                visible: root.sessionState !== null && root.sessionState.error !== "" && !App.store.reconnecting
                message: root.sessionState ? root.sessionState.error : ""
                // A history refused for its size may open on another try.
                actions: (root.sessionState && root.sessionState.loadRefused
                          ? [{ label: "Retry", handler: () => { root.sessionState.retryLoad() } }] : [])
                         .concat([{ label: "Dismiss", handler: () => { root.sessionState.error = "" } }])
            }
            SessionChatScope {
                id: chatScope
                store: root.sessionStates
                sessionList: (App.services && App.services.hasOpenConnectionScope && App.services.sessionList) || null
                sessionId: root.sessionId
                terminalStreams: root.pageController.terminalStreams
                picker: App.imagePicker
            }
            VaroSessionChatView {
                objectName: "chatView"
                anchors.top: errorBanner.visible ? errorBanner.bottom : parent.top
                anchors.bottom: parent.bottom
                width: parent.width
                scope: chatScope
                externalApps: App.externalApps
            }
        }
    }
    Rectangle {
        objectName: "inspectorHairline"
        visible: inspectorPanel.visible
        x: content.width
        width: 1
        height: root.height
        color: Theme.tokens.border
    }
    SessionInspectorPanel {
        id: inspectorPanel
        objectName: "inspectorPanel"
        visible: root.reveal > 0
        x: content.width + 1
        width: root.split ? root.splitInspectorWidth : root.inspectorWidth
        height: root.height
        clip: true
        model: root.inspector
        tab: root.tab
        onTabSelected: (t) => { root.tab = t }
        onCloseRequested: root.inspectorOpen = false
    }
    // Over the two views, empty but for the divider (the hairline above stands in for its line):
    // the header and the body stay the same items whichever form the pane takes.
    VaroPaneTheme {
        anchors.fill: parent
        transparentDivider: true
        visible: root.split
        MultiPane {
            objectName: "inspectorPanes"
            anchors.fill: parent
            controller: root.split ? root.panes : null
            paneDelegate: Item {
                id: pane
                property string paneId: ""
                property real share: 1
                readonly property real shown: width * share
                onShownChanged: if (pane.paneId === "inspector") root.splitInspectorWidth = pane.shown
                onPaneIdChanged: if (pane.paneId === "inspector") root.splitInspectorWidth = pane.shown
            }
        }
    }
}
