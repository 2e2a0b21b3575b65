import QtQuick
import Varo.Kit

// A terminal session filling the session page: its header, the exit banner once the process
// has ended, the reconnect state while the stream is being reattached, and the live terminal.
Item {
    id: root
    objectName: "terminalSessionPane"
    property var pageController
    readonly property var binding: pageController.binding
    // Off where the page's own bar already names the terminal (the phone).
    property bool showHeader: true
    signal closeRequested()

    VaroDetailHeader {
        id: header
        objectName: "terminalHeader"
        visible: root.showHeader
        height: visible ? implicitHeight : 0
        title: root.pageController.terminalTitle
        icon: 0xE181
        iconLabel: "Terminal session"
        metaItems: root.pageController.terminalBranch !== ""
                   ? [{ icon: 0xE43F, label: root.pageController.terminalBranch }] : []
        trailingInset: false
    }
    // Anchored, not placed by a positioner: a positioner moves its children only when the next
    // frame is prepared, and until then the terminal would lie over a banner that has just
    // appeared and take the clicks meant for its action.
    VaroErrorBanner {
        id: exitBanner
        objectName: "terminalExitBanner"
        anchors.top: header.bottom
        visible: root.binding !== null && root.binding.ended
        message: !root.binding ? ""
                 : root.binding.restartError !== ""
                   ? root.binding.exitLabel + " Restart failed: " + root.binding.restartError
                   : root.binding.exitLabel
        actions: !root.binding ? []
                 : root.binding.endedCleanly
                   ? [{ label: "Close", handler: () => { root.pageController.closeTerminal(); root.closeRequested() } }]
                   : [{ label: root.binding.restarting ? "Run again…" : "Run again",
                        handler: root.binding.restarting ? null : () => root.runAgain() }]
    }
    Rectangle {
        id: reconnecting
        objectName: "terminalReconnecting"
        // The banner keeps its height while hidden: resizing its row of actions in the middle
        // of the change that shows it rebuilds them while the row is laid out.
        anchors.top: exitBanner.visible ? exitBanner.bottom : header.bottom
        visible: root.binding !== null && root.binding.reconnecting
        width: parent.width
        height: visible ? 28 : 0
        color: Theme.tokens.surfaceContainer
        Text {
            textFormat: Text.PlainText
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            text: root.binding ? root.binding.statusText : ""
            font: Theme.tokens.monoFont(11)
            color: Theme.tokens.textSecondary
        }
    }
    // The new process gets what is typed next: the keys go back to the terminal from the
    // banner's button, which took them with the click and is hidden once the process runs.
    function runAgain() {
        root.binding.restart()
        terminalKeys.forceActiveFocus(Qt.OtherFocusReason)
    }
    // Remembers that the terminal inside had the keys, so they can be handed back to it.
    FocusScope {
        id: terminalKeys
        anchors.top: reconnecting.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        VaroTerminalViewport {
            anchors.fill: parent
            pageController: root.pageController
            binding: root.binding
            autofocus: true
        }
    }
}
