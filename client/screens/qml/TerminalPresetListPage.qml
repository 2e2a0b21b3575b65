import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's terminal presets: the registry's list, and a sheet to add, edit or delete one
// (the same draft rules as the desktop's preset dialog).
VaroMobilePage {
    id: page
    objectName: "phonePresetsPage"
    property string location: ""
    readonly property var registry: App.services ? App.services.registry : null
    title: "Terminal Presets"
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    actions: [
        VaroMobileIconButton {
            objectName: "addPreset"
            iconCode: 0xE081
            tooltip: "Add Preset"
            handler: () => page.showPreset(page.unsaved)
        }
    ]
    Component.onCompleted: if (registry) registry.requestLoadTerminalPresets()

    // showTerminalPresetSheet: full height, so the fields stay above the keyboard.
    // Never set: a preset not yet saved, which the sheet adds.
    property listedPreset unsaved
    function showPreset(preset: listedPreset) {
        VaroSheets.show(page, presetSheet, null, true, { editing: preset })
    }

    body: Component {
        Item {
            VaroMobileActivityIndicator {
                anchors.centerIn: parent
                visible: App.services.registry.presetsLoading && list.count === 0
            }
            VaroMobileStateView {
                objectName: "presetsError"
                anchors.fill: parent
                visible: !App.services.registry.presetsLoading && App.services.registry.presetsError !== "" && list.count === 0
                title: App.services.registry.presetsError
                tone: VaroMobileTextTone.Error
                actionLabel: "Retry"
                handler: () => App.services.registry.requestLoadTerminalPresets()
            }
            VaroMobileStateView {
                objectName: "presetsEmpty"
                anchors.fill: parent
                visible: !App.services.registry.presetsLoading && App.services.registry.presetsError === "" && list.count === 0
                iconCode: 0xE181
                title: "No terminal presets"
                details: "A preset is a CLI Varo can open in a worktree."
                actionLabel: "Add Preset"
                handler: () => page.showPreset(page.unsaved)
            }
            VaroMobileListView {
                id: list
                objectName: "presetList"
                anchors.fill: parent
                visible: count > 0
                model: App.services.registry.terminalPresets
                busy: App.services.registry.presetsLoading
                refresh: () => App.services.registry.requestLoadTerminalPresets()
                delegate: VaroListTile {
                    required property string presetId
                    required property string name
                    required property listedPreset preset
                    objectName: "presetRow-" + presetId
                    iconCode: 0xE181
                    title: name
                    subtitle: App.presetPreview(preset)
                    subtitleMonospace: true
                    handler: () => page.showPreset(preset)
                }
            }
        }
    }

    Component {
        id: presetSheet
        VaroSheetContent {
            id: content
            objectName: "presetSheet"
            width: parent ? parent.width : 0
            property bool busy: false
            property string error: ""
            // The operation this sheet started and waits for.
            property bool saving: false
            property bool deleting: false
            property string successMessage: ""
            property listedPreset editing
            readonly property var fields: App.presetDraftFields(editing)
            readonly property var view: App.presetDraftView({ id: fields.id, name: nameField.text,
                command: commandField.text, arguments: argsField.text, environment: envField.text }, busy)
            function begin(message) {
                busy = true
                error = ""
                successMessage = message
            }
            function save() {
                begin("Preset saved")
                saving = true
                App.services.registry.requestSaveTerminalPreset(view.preset)
            }
            function remove() {
                begin("Preset deleted")
                deleting = true
                App.services.registry.requestDeleteTerminalPreset(fields.id)
            }
            function finish(ok, error) {
                if (ok) {
                    content.sheet.done(true)
                    SnackBars.show(successMessage)
                } else {
                    busy = false
                    content.error = error
                }
            }
            Connections {
                target: App.services.registry
                function onSaveTerminalPresetFinished(ok, error) {
                    if (!content.saving) return
                    content.saving = false
                    content.finish(ok, error)
                }
                function onDeleteTerminalPresetFinished(ok, error) {
                    if (!content.deleting) return
                    content.deleting = false
                    content.finish(ok, error)
                }
            }
            VaroSheetTitle { text: content.view.title }
            Item { width: 1; height: 12 }
            VaroMobileTextField { id: nameField; objectName: "presetName"; width: parent.width; outlined: true; label: "Name"; text: content.fields.name; enabled: !content.busy }
            Item { width: 1; height: 12 }
            VaroMobileTextField { id: commandField; objectName: "presetCommand"; width: parent.width; outlined: true; label: "Command"; helperText: "Executable to run; empty opens your login shell."; text: content.fields.command; enabled: !content.busy }
            Item { width: 1; height: 12 }
            VaroMobileTextField { id: argsField; objectName: "presetArgs"; width: parent.width; outlined: true; label: "Arguments"; helperText: "One argument per line."; minLines: 2; maxLines: 4; text: content.fields.arguments; enabled: !content.busy }
            Item { width: 1; height: 12 }
            VaroMobileTextField { id: envField; objectName: "presetEnv"; width: parent.width; outlined: true; label: "Environment"; helperText: "One KEY=value per line."; minLines: 2; maxLines: 4; text: content.fields.environment; enabled: !content.busy }
            Item { width: 1; height: 12 }
            VaroMobileText { objectName: "presetPreview"; width: parent.width; text: content.view.preview; variant: Kit.VaroTextVariant.BodyMonospace; tone: VaroMobileTextTone.Muted; maximumLineCount: 2 }
            VaroMobileText { objectName: "presetSheetError"; visible: content.error !== ""; width: parent.width; text: content.error; variant: Kit.VaroTextVariant.BodySmall; tone: VaroMobileTextTone.Error }
            Item { width: 1; height: 16 }
            VaroMobileFullWidth {
                VaroMobileButton {
                    objectName: "presetSave"
                    label: content.busy ? "Working…" : "Save"
                    handler: content.view.canSave ? () => content.save() : null
                }
            }
            Item { visible: content.fields.id !== ""; width: 1; height: 8 }
            VaroMobileFullWidth {
                visible: content.fields.id !== ""
                VaroMobileButton {
                    objectName: "presetDelete"
                    label: "Delete"
                    variant: VaroButtonVariant.Tonal
                    destructive: true
                    handler: content.busy ? null : () => content.remove()
                }
            }
        }
    }
}
