pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// One session in the phone list: agent icon, title, "agent · worktree · age", and its state
// (unread dot, running, needs approval, failed). Tapping opens it; swiping right to left asks
// before deleting it.
Basic.SwipeDelegate {
    id: tile
    property var row: ({})
    readonly property var states: App.services.sessionStates
    readonly property var state: states ? states.getSession(row.id) : null
    readonly property int activity: state ? state.activityStatus : 0
    readonly property bool spinning: activity === 1 && Kit.Theme.animationScale > 0
    readonly property var registry: App.services.registry
    property bool deleting: false

    objectName: "sessionTile-" + row.id
    width: ListView.view ? ListView.view.width : (parent ? parent.width : 0)
    height: 64
    padding: 0
    swipe.right: VaroSwipeDeleteBackground {
        objectName: "swipeDelete"
        width: tile.width
        height: tile.height
        anchors.right: parent.right
    }
    swipe.left: null
    // Eases home or out at the kit's animation pace (none where animations are off).
    swipe.transition: Transition {
        NumberAnimation { duration: 250 * Kit.Theme.animationScale; easing.type: Easing.InOutCubic }
    }
    background: Rectangle { color: tile.pressed ? Kit.Theme.tokens.hover : Kit.Theme.tokens.background }
    contentItem: VaroListTile {
        iconCode: tile.row.iconCode || 0xE1BB
        iconUrl: tile.row.iconUrl || ""
        title: tile.row.title || ""
        titleVariant: Kit.VaroTextVariant.BodyMedium
        // Its age ticks with the app's minute clock.
        subtitle: tile.row.updated !== undefined
                  ? App.minuteClock.tileSubtitle(tile.row.subtitleHead || "", tile.row.updated, App.minuteClock.minute)
                  : (tile.row.subtitle || "")
        // The row takes the press, so that a drag with a mouse or a finger swipes it.
        enabled: false
        dimmed: false
        trailing: Item {
            implicitWidth: 24
            implicitHeight: 24
            VaroMobileStatusDot {
                anchors.centerIn: parent
                visible: tile.activity === 0 && tile.state !== null && tile.state.unread
            }
            VaroMobileIcon {
                objectName: "activityIcon"
                // Upright again when the spinner stops, for the icon shown next (approval,
                // failure). The animation cannot do it: declared on a property, it has no target.
                readonly property bool spinning: tile.spinning
                onSpinningChanged: if (!spinning) rotation = 0
                visible: tile.activity !== 0
                iconCode: tile.activity === 1 ? 0xE145 : tile.activity === 2 ? 0xE158 : 0xE077
                tone: tile.activity === 1 ? VaroMobileIconTone.Activity : tile.activity === 2 ? VaroMobileIconTone.Tertiary : VaroMobileIconTone.Error
                semanticLabel: tile.activity === 1 ? "Running" : tile.activity === 2 ? "Needs approval" : "Failed"
                RotationAnimation on rotation {
                    running: tile.spinning
                    from: 0; to: 360; duration: 900; loops: Animation.Infinite
                }
            }
        }
    }
    onClicked: App.nav.push("/session/" + encodeURIComponent(row.id))
    swipe.onCompleted: confirm()

    function confirm() {
        VaroSheets.show(tile, deleteSheet, function (value) {
            if (value !== true) { tile.swipe.close(); return }
            tile.deleting = true
            App.services.sessionList.requestDeleteSession(tile.row.id)
        }, false, { sessionTitle: tile.row.title })
    }
    Connections {
        target: App.services.sessionList
        function onDeleteSessionFinished(ok, error) {
            if (!tile.deleting) return
            tile.deleting = false
            if (!ok) {
                tile.swipe.close()
                SnackBars.show(PhoneRules.deleteFailed(tile.row.title))
            }
        }
    }
    Component {
        id: deleteSheet
        VaroSheetContent {
            id: sheetContent
            objectName: "deleteSessionSheet"
            property string sessionTitle: ""
            width: parent ? parent.width : 0
            VaroSheetTitle { text: PhoneRules.deleteTitle(sheetContent.sessionTitle) }
            Item { width: 1; height: 12 }
            VaroMobileText { width: parent.width; text: "This permanently removes the session and its history."; tone: VaroMobileTextTone.Muted }
            Item { width: 1; height: 16 }
            VaroMobileFullWidth { VaroMobileButton { objectName: "confirmDelete"; label: "Delete"; destructive: true; handler: () => sheetContent.sheet.done(true) } }
            VaroMobileFullWidth { VaroMobileButton { objectName: "cancelDelete"; label: "Cancel"; variant: VaroButtonVariant.Text; handler: () => sheetContent.sheet.done(false) } }
        }
    }
}
