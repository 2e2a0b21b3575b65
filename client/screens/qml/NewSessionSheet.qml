pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's new-session sheet: agent or terminal, the agent's mode and options, the project
// and its worktree, an optional prompt, in a column of drop-down fields; it closes with the
// created session, and its opener shows the session.
VaroSheetContent {
    id: content
    objectName: "newSessionSheet"
    // undefined: no project chosen yet; "": a chat; else the project's path.
    property var initialProject: undefined
    // Its own form, over the open connection, unless one is given.
    property SessionCreateSheetForm form: ownForm
    width: parent ? parent.width : 0

    SessionCreateSheetForm {
        id: ownForm
        appServices: content.form === ownForm ? App.services : null
        hostName: App.store.activeServerName
    }
    Component.onCompleted: form.begin(initialProject)
    // As on the desktop's page, the first words typed land in the prompt.
    Connections {
        target: content.sheet
        function onOpened() { promptField.field.forceActiveFocus(Qt.OtherFocusReason) }
    }
    Connections {
        target: content.form
        function onCreated(id) { if (content.sheet) content.sheet.done({ id: id }) }
        function onPromptTextChanged() {
            if (promptField.text !== content.form.promptText) promptField.text = content.form.promptText
        }
    }
    readonly property var texts: form.sheetTexts
    readonly property bool terminal: form.terminalMode

    // "Manage agents" shows the agents page over the sheet; the sheet steps aside until the
    // user comes back to the page below it.
    property int stackDepth: -1
    Connections {
        target: App.nav
        function onStackChanged() {
            const sheet = content.sheet
            if (!sheet || content.stackDepth < 0) return
            if (App.nav.stack.length < content.stackDepth) sheet.close()
            else if (App.nav.stack.length === content.stackDepth) {
                content.stackDepth = -1
                sheet.suspended = false
            }
        }
    }
    function manageAgents() {
        const sheet = content.sheet
        stackDepth = App.nav.stack.length
        if (sheet) sheet.suspended = true
        App.nav.push("/agents")
    }

    VaroSheetTitle { text: "New Session" }
    Item { width: 1; height: 12 }
    VaroSegmentedControl {
        objectName: "modeSwitch"
        width: parent.width
        value: content.terminal ? "terminal" : "agent"
        segments: [{ value: "agent", label: "Agent", iconCode: 0xE1BB }, { value: "terminal", label: "Terminal", iconCode: 0xE181 }]
        onChanged: v => content.form.setTerminalMode(v === "terminal")
    }
    Item { width: 1; height: 12 }

    // Agent mode.
    VaroMobileActivityIndicator {
        objectName: "agentsLoading"
        visible: !content.terminal && content.form.agentsLoading
        anchors.horizontalCenter: parent.horizontalCenter
    }
    VaroMobileText {
        objectName: "agentsError"
        visible: !content.terminal && !content.form.agentsLoading && content.form.agentsError !== ""
        width: parent.width
        text: content.form.agentsError
        tone: VaroMobileTextTone.Error
    }
    Column {
        id: agentSection
        objectName: "agentSection"
        visible: !content.terminal && !content.form.agentsLoading
        width: parent.width
        spacing: 8
        Kit.VaroSelectField {
            objectName: "agentField"
            width: parent.width
            label: content.texts.agentLabel
            value: content.form.agentId !== "" ? content.form.agentId : undefined
            items: content.form.agentItems
            changeHandler: v => content.form.selectAgent(v)
        }
        Repeater {
            // Keyed rows: a rebuild keeps the fields of the controls that stay, an open list
            // included.
            model: content.form.controls
            delegate: Kit.VaroSelectField {
                required property var control
                objectName: "optionField-" + control.key
                // Not the parent's: a field leaving the list has none while it goes.
                width: agentSection.width
                label: control.title
                value: control.selectedValue === null ? undefined : control.selectedValue
                items: control.options
                changeHandler: control.enabled ? (v => { if (v !== null && v !== undefined) content.form.controls.choose(control.key, v) }) : null
            }
        }
        VaroMobileButton {
            objectName: "manageAgents"
            // The label lines up with the fields' text.
            x: -12
            label: content.texts.manageAgents
            variant: VaroButtonVariant.Text
            handler: () => content.manageAgents()
        }
    }

    // Terminal mode.
    VaroMobileActivityIndicator {
        objectName: "presetsLoading"
        visible: content.terminal && content.form.presetsLoading
        anchors.horizontalCenter: parent.horizontalCenter
    }
    VaroMobileText {
        objectName: "presetsError"
        visible: content.terminal && !content.form.presetsLoading && content.form.presetsError !== ""
        width: parent.width
        text: content.form.presetsError
        tone: VaroMobileTextTone.Error
    }
    Kit.VaroSelectField {
        objectName: "presetField"
        visible: content.terminal && !content.form.presetsLoading && content.form.presetsError === ""
        width: parent.width
        label: content.texts.presetLabel
        value: content.form.presetFieldValue === null ? undefined : content.form.presetFieldValue
        items: content.form.presetItems
        changeHandler: v => content.form.selectPreset(v)
    }
    VaroMobileText {
        objectName: "presetWarning"
        visible: text !== ""
        width: parent.width
        topPadding: 4
        text: content.form.presetWarning
        variant: Kit.VaroTextVariant.BodySmall
        tone: VaroMobileTextTone.Error
    }
    Item { width: 1; height: 12 }

    // The project and its worktree.
    VaroMobileActivityIndicator {
        objectName: "projectsLoading"
        visible: content.form.projectsLoading
        anchors.horizontalCenter: parent.horizontalCenter
    }
    VaroMobileText {
        objectName: "projectsError"
        visible: !content.form.projectsLoading && content.form.projectsError !== ""
        width: parent.width
        text: content.form.projectsError
        tone: VaroMobileTextTone.Error
    }
    Column {
        visible: !content.form.projectsLoading && content.form.projectsError === ""
        width: parent.width
        spacing: 8
        Kit.VaroSelectField {
            objectName: "projectField"
            width: parent.width
            label: "Workspace"
            value: content.form.projectFieldValue === null ? undefined : content.form.projectFieldValue
            items: content.form.projectItems
            changeHandler: v => content.form.selectWorkspace(v)
        }
        VaroMobileButton {
            objectName: "addProject"
            // The label lines up with the fields' text.
            x: -12
            label: "Add project"
            variant: VaroButtonVariant.Text
            handler: () => VaroSheets.show(content, addRepository, path => { if (path) content.form.projectAdded(path) }, true)
        }
    }
    Kit.VaroSelectField {
        objectName: "worktreeField"
        visible: content.form.showsWorktrees
        width: parent.width
        label: "Worktree"
        value: content.form.shownWorktreePath
        items: content.form.worktreeItems
        changeHandler: v => content.form.selectWorktree(v)
    }
    Component { id: addRepository; AddRepositorySheet {} }
    Item { width: 1; height: 12 }
    VaroMobileTextField {
        id: promptField
        objectName: "promptField"
        width: parent.width
        outlined: true
        enabled: !content.form.busy
        monospace: content.terminal
        minLines: 1
        maxLines: content.terminal ? 1 : 4
        label: content.texts.promptLabel
        hint: content.texts.promptHint
        onTextChanged: if (content.form.promptText !== text) content.form.promptText = text
    }
    VaroMobileText {
        objectName: "createError"
        visible: content.form.createError !== ""
        width: parent.width
        text: content.form.createError
        tone: VaroMobileTextTone.Error
    }
    Item { width: 1; height: 16 }
    VaroMobileButton {
        objectName: "createButton"
        width: parent.width
        label: content.texts.action
        handler: content.form.canSend ? () => content.form.requestCreate() : null
    }
}
