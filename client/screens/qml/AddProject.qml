pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Dialogs
import Varo.Kit
import Varo.Screens

// Adds a project folder. This machine's folder picker only while the server is the local one
// this client started (its folders are this machine's); for any other server the user types a
// folder path of the server's machine. A refused add is shown in a dialog.
Item {
    id: root
    property Item host: null
    readonly property var workspaces: App.services.workspaces
    // The folder was registered; `path` is the project's path as the server keeps it.
    signal added(string path)

    function start() {
        if (!workspaces) return
        if (App.folderPickerOffered()) picker.open()
        else VaroDialogs.show(root.host || root, typedPath, (value) => { if (value) root.add(value) })
    }
    function add(path) {
        pending = true
        workspaces.requestAddWorkspace(path)
    }
    property bool pending: false
    Connections {
        target: root.workspaces
        function onAddWorkspaceFinished(ok, error, workspacePath) {
            if (!root.pending) return
            root.pending = false
            if (ok) root.added(workspacePath)
            else {
                root.failure = error
                VaroDialogs.show(root.host || root, addError, null)
            }
        }
    }
    property string failure: ""

    FolderDialog {
        id: picker
        // The chosen folder's path as it is.
        onAccepted: root.add(decodeURIComponent(String(selectedFolder).replace(/^file:\/\//, "")))
    }
    Component {
        id: typedPath
        VaroDialogSurface {
            objectName: "addProjectPathDialog"
            property var dialog: null
            function submit() {
                const path = field.text.trim()
                if (path !== "") dialog.done(path)
            }
            VaroDialogTitle { text: "Add project" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { tone: VaroTextTone.Muted; text: "Registers an existing folder on the server machine. It does not have to be a git repository." }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroTextField { id: field; objectName: "projectPathField"; label: "Folder path on the server" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                VaroButton { text: "Cancel"; outlined: true; handler: () => dialog.done(undefined) }
                VaroButton { objectName: "projectPathAdd"; text: "Add"; handler: () => submit() }
            }
        }
    }
    Component {
        id: addError
        VaroDialogSurface {
            objectName: "addProjectErrorDialog"
            property var dialog: null
            VaroDialogTitle { text: "Add project" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroText { objectName: "addProjectError"; width: parent.width; text: root.failure; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Error }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions { VaroButton { text: "OK"; handler: () => dialog.done(undefined) } }
        }
    }
}
