import QtQuick
import Varo.Kit

// Asks before a pairing link from outside switches servers: the server it names and the
// certificate it pins, so a link from a web page cannot move the client unnoticed.
VaroDialogSurface {
    id: root
    objectName: "linkConfirmDialog"
    property var dialog: null
    property var link: ({})

    VaroDialogTitle { text: "Connect to this server?" }
    Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
    VaroDialogBodyText {
        tone: VaroTextTone.Muted
        text: "A pairing link was opened. Connect only if you started it and the details match the server you expect."
    }
    Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
    Grid {
        columns: 2
        columnSpacing: 16
        rowSpacing: 6
        VaroText { text: "Host"; tone: VaroTextTone.Muted; variant: VaroTextVariant.BodySmall }
        VaroText { objectName: "linkHost"; text: root.link.host || ""; variant: VaroTextVariant.BodySmall }
        VaroText { text: "Port"; tone: VaroTextTone.Muted; variant: VaroTextVariant.BodySmall }
        VaroText { objectName: "linkPort"; text: String(root.link.port || ""); variant: VaroTextVariant.BodySmall }
        VaroText { text: "Fingerprint"; tone: VaroTextTone.Muted; variant: VaroTextVariant.BodySmall }
        VaroText { objectName: "linkFingerprint"; text: root.link.fingerprint || ""; variant: VaroTextVariant.BodyMonospace }
        VaroText { text: "Relay"; tone: VaroTextTone.Muted; variant: VaroTextVariant.BodySmall }
        VaroText { objectName: "linkRelay"; text: root.link.relay ? root.link.relay : "None (direct connection)"; variant: VaroTextVariant.BodySmall }
    }
    Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
    VaroDialogActions {
        VaroButton { objectName: "linkCancelButton"; text: "Cancel"; outlined: true; handler: () => root.dialog.done("cancel") }
        VaroButton { objectName: "linkConfirmButton"; text: "Connect"; handler: () => root.dialog.done("connect") }
    }
}
