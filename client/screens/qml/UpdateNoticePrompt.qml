pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// What the updater says after a check the person asked for ("the latest version", where a newer
// one is, where updates come from), in the kit's dialog over the window; the address of a page
// no browser could open is shown in full, with a button to copy it.
Item {
    id: root
    // The item the dialog opens over.
    property Item host: parent
    property var noticeDialog: null
    function showNotice() {
        if (noticeDialog || !App.updates || App.updates.notice === "") return
        noticeDialog = VaroDialogs.show(root.host, noticeCard, function () {
            root.noticeDialog = null
            App.updates.dismissNotice()
        }, { barrierLabel: "Dismiss" })
    }
    Connections {
        target: App.updates
        ignoreUnknownSignals: true
        function onNoticeChanged() { root.showNotice() }
    }
    Component.onCompleted: showNotice()
    Component {
        id: noticeCard
        VaroDialogSurface {
            id: card
            objectName: "updateNoticeDialog"
            property var dialog: null
            VaroDialogTitle { text: "Updates" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { objectName: "updateNoticeText"; text: App.updates ? App.updates.notice : "" }
            Item { visible: address.visible; width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroText {
                id: address
                objectName: "updateNoticeAddress"
                visible: text !== ""
                width: parent.width
                text: App.updates ? App.updates.noticeAddress : ""
                variant: VaroTextVariant.BodyMonospace
                wrapMode: Text.WrapAnywhere
            }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                VaroButton {
                    id: copyButton
                    objectName: "updateNoticeCopy"
                    readonly property var feedback: App.newCopyFeedback(copyButton)
                    visible: address.visible
                    text: feedback.copied ? "Copied" : "Copy address"
                    outlined: true
                    handler: () => feedback.copy(address.text)
                }
                VaroButton { objectName: "updateNoticeOk"; text: "OK"; handler: () => card.dialog.done(null) }
            }
        }
    }
}
