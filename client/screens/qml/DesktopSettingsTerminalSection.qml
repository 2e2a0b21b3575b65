pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// The "Terminal" settings section: the server's terminal presets, added, edited and deleted in
// dialogs. The preview line and the parsing of the dialog's fields are the C++ rules behind
// `App.presetPreview`, `App.presetDraftFields` and `App.presetDraftView`.
Item {
    id: root
    objectName: "terminalSection"
    readonly property var registry: App.services ? App.services.registry : null
    readonly property bool ready: App.store.connected && registry !== null && registry !== undefined

    // What the edit dialog opens with: a listed preset, or `unsaved` to add one.
    property listedPreset editing
    property listedPreset deleting
    // Never set: a preset not yet saved.
    property listedPreset unsaved

    VaroDetailHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Terminal Presets"
        VaroIconButton {
            objectName: "addPresetButton"
            visible: root.ready
            icon: 0xE13D
            tooltip: "Add Preset"
            handler: () => { root.editing = root.unsaved; VaroDialogs.show(root, editDialog, null) }
        }
    }
    VaroDesktopStateView {
        visible: !root.ready
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        icon: 0xE181
        title: "Not connected"
        details: "Connect to a server to manage presets."
        tone: VaroTextTone.Muted
    }
    VaroComponentHost {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        active: root.ready
        sourceComponent: Item {
            id: pane
            objectName: "presetListPane"
            readonly property var registry: App.services.registry
            readonly property int generation: App.store.reconnectGeneration
            onGenerationChanged: registry.requestLoadTerminalPresets()
            Component.onCompleted: registry.requestLoadTerminalPresets()

            VaroActivityIndicator {
                anchors.centerIn: parent
                visible: pane.registry.presetsLoading && list.count === 0
                size: 22
                strokeWidth: 2
            }
            VaroDesktopRetryState {
                anchors.fill: parent
                visible: !pane.registry.presetsLoading && pane.registry.presetsError !== "" && list.count === 0
                message: pane.registry.presetsError
                retryHandler: () => pane.registry.requestLoadTerminalPresets()
            }
            VaroDesktopStateView {
                anchors.fill: parent
                visible: !pane.registry.presetsLoading && pane.registry.presetsError === "" && list.count === 0
                icon: 0xE181
                title: "No terminal presets"
                details: "A preset is a CLI Varo can open in a worktree."
                tone: VaroTextTone.Muted
                VaroGhostButton {
                    icon: 0xE13D
                    label: "Add Preset"
                    handler: () => { root.editing = root.unsaved; VaroDialogs.show(root, editDialog, null) }
                }
            }
            ListView {
                id: list
                objectName: "presetList"
                anchors.fill: parent
                anchors.topMargin: 24
                clip: true
                spacing: 8
                model: pane.registry.terminalPresets
                delegate: Item {
                    id: presetRow
                    required property string name
                    required property listedPreset preset
                    width: list.width
                    height: card.height
                    VaroHoverActionCard {
                        id: card
                        objectName: "presetCard"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(540, list.width - 48)
                        title: presetRow.name
                        text: App.presetPreview(presetRow.preset)
                        onEdit: { root.editing = presetRow.preset; VaroDialogs.show(root, editDialog, null) }
                        onRemove: { root.deleting = presetRow.preset; VaroDialogs.show(root, deleteDialog, null) }
                    }
                }
            }
        }
    }
    Component {
        id: editDialog
        VaroDialogSurface {
            id: dlg
            objectName: "presetEditDialog"
            size: VaroDialogSurfaceSize.Wide
            property var dialog: null
            property bool saving: false
            property string error: ""
            readonly property var fields: App.presetDraftFields(root.editing)
            readonly property var view: App.presetDraftView({ id: fields.id, name: nameField.text,
                command: commandField.text, arguments: argsField.text, environment: envField.text }, saving)
            Connections {
                target: App.services.registry
                function onSaveTerminalPresetFinished(ok, error) {
                    if (!dlg.saving) return
                    if (ok) { dlg.dialog.done(true); return }
                    dlg.saving = false
                    dlg.error = error
                }
            }
            VaroDialogTitle { text: dlg.view.title }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroTextField { id: nameField; objectName: "presetName"; width: parent.width; label: "Name"; text: dlg.fields.name; inputEnabled: !dlg.saving }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroTextField { id: commandField; objectName: "presetCommand"; width: parent.width; label: "Command"; helperText: "Executable to run; empty opens your login shell."; text: dlg.fields.command; inputEnabled: !dlg.saving }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroTextField { id: argsField; objectName: "presetArgs"; width: parent.width; label: "Arguments"; helperText: "One argument per line."; minLines: 2; maxLines: 4; text: dlg.fields.arguments; inputEnabled: !dlg.saving }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroTextField { id: envField; objectName: "presetEnv"; width: parent.width; label: "Environment"; helperText: "One KEY=value per line."; minLines: 2; maxLines: 4; text: dlg.fields.environment; inputEnabled: !dlg.saving }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Section) }
            VaroMonospacePreview { objectName: "presetPreview"; width: parent.width; text: dlg.view.preview }
            VaroText { visible: dlg.error !== ""; text: dlg.error; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Error }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                busy: dlg.saving
                VaroButton { text: "Cancel"; outlined: true; enabled: !dlg.saving; handler: () => dlg.dialog.done(null) }
                VaroButton {
                    objectName: "presetSave"
                    text: dlg.saving ? "Saving…" : "Save"
                    enabled: dlg.view.canSave
                    handler: () => { dlg.saving = true; dlg.error = ""; App.services.registry.requestSaveTerminalPreset(dlg.view.preset) }
                }
            }
        }
    }
    Component {
        id: deleteDialog
        VaroDialogSurface {
            id: del
            property var dialog: null
            property bool busy: false
            property string error: ""
            Connections {
                target: App.services.registry
                function onDeleteTerminalPresetFinished(ok, error) {
                    if (!del.busy) return
                    if (ok) { del.dialog.done(true); return }
                    del.busy = false
                    del.error = error
                }
            }
            VaroDialogTitle { text: "Delete preset" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { text: App.deletePresetText(root.deleting.name) }
            VaroText { visible: del.error !== ""; text: del.error; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Error }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                busy: del.busy
                VaroButton { text: "Cancel"; outlined: true; enabled: !del.busy; handler: () => del.dialog.done(null) }
                VaroButton {
                    objectName: "presetDeleteConfirm"
                    text: del.busy ? "Deleting…" : "Delete"
                    destructive: true
                    enabled: !del.busy
                    handler: () => { del.busy = true; del.error = ""; App.services.registry.requestDeleteTerminalPreset(root.deleting.presetId) }
                }
            }
        }
    }
}
