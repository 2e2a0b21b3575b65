import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// Asks before a project leaves Varo (the folder on disk stays); closes once it is removed.
VaroSheetContent {
    id: content
    objectName: "removeProjectSheet"
    property var group: ({})
    property bool busy: false
    property string error: ""
    readonly property var workspaces: App.services.workspaces
    width: parent ? parent.width : 0

    function remove() {
        if (busy) return
        busy = true
        error = ""
        workspaces.requestRemoveWorkspace(group.key)
    }
    Connections {
        target: content.workspaces
        function onRemoveWorkspaceFinished(ok, error) {
            if (!content.busy) return
            if (ok) { content.sheet.done(undefined); return }
            content.busy = false
            content.error = error
        }
    }
    VaroSheetTitle { text: content.group.title || "" }
    Item { width: 1; height: 12 }
    VaroMobileText {
        width: parent.width
        text: PhoneRules.removeProjectText((content.group.sessions || []).length)
        tone: VaroMobileTextTone.Muted
    }
    VaroMobileText { visible: content.error !== ""; width: parent.width; text: content.error; variant: Kit.VaroTextVariant.BodySmall; tone: VaroMobileTextTone.Error }
    Item { width: 1; height: 16 }
    VaroMobileFullWidth {
        VaroMobileButton {
            objectName: "removeProject"
            label: content.busy ? "Removing…" : "Remove project"
            destructive: true
            handler: content.busy ? null : () => content.remove()
        }
    }
}
