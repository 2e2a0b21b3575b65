pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// Pairing links that arrived from outside, asked about one at a time: the next is shown once
// the previous is answered and done connecting. A link never switches servers unconfirmed.
Item {
    id: root
    // The item the dialog opens over.
    property Item host: parent
    property var linkDialog: null
    property var shownLink: ({})
    function showPendingLink() {
        const link = App.root.pendingLink
        if (linkDialog || !link || link.id === undefined) return
        shownLink = link
        linkDialog = VaroDialogs.show(root.host, linkConfirm, function (value) {
            root.linkDialog = null
            if (value === "connect") App.root.confirmLink(link.id)
            else App.root.dismissLink(link.id)
        }, { barrierLabel: "Dismiss" })
    }
    Connections { target: App.root; function onPendingLinkChanged() { root.showPendingLink() } }
    Component.onCompleted: showPendingLink()
    Component {
        id: linkConfirm
        LinkConfirmDialog { link: root.shownLink }
    }
}
