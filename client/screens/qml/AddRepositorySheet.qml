import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// Registers a folder on the server machine as a project; closes with the new project.
VaroSheetContent {
    id: content
    objectName: "addRepositorySheet"
    property bool busy: false
    property string error: ""
    readonly property var workspaces: App.services.workspaces
    width: parent ? parent.width : 0

    function submit() {
        const path = pathField.text.trim()
        if (path === "" || busy) return
        busy = true
        error = ""
        workspaces.requestAddWorkspace(path)
    }
    Connections {
        target: content.workspaces
        function onAddWorkspaceFinished(ok, error, workspacePath) {
            if (!content.busy) return
            if (ok) { content.sheet.done(workspacePath); return }
            content.busy = false
            content.error = error
        }
    }
    VaroSheetTitle { text: "Add project" }
    Item { width: 1; height: 12 }
    VaroMobileText {
        width: parent.width
        text: "Registers an existing folder on the server machine. It does not have to be a git repository."
        tone: VaroMobileTextTone.Muted
    }
    Item { width: 1; height: 12 }
    VaroMobileTextField {
        id: pathField
        objectName: "repositoryPath"
        width: parent.width
        outlined: true
        label: "Folder path on the server"
        hint: "/Users/me/projects/app"
        enabled: !content.busy
        onSubmitted: content.submit()
    }
    VaroMobileText { objectName: "addRepositoryError"; visible: content.error !== ""; width: parent.width; text: content.error; variant: Kit.VaroTextVariant.BodySmall; tone: VaroMobileTextTone.Error }
    Item { width: 1; height: 16 }
    VaroMobileFullWidth {
        VaroMobileButton {
            objectName: "addRepository"
            label: content.busy ? "Adding…" : "Add"
            handler: content.busy ? null : () => content.submit()
        }
    }
}
