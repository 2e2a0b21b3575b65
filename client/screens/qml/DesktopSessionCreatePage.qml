pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Chat
import Varo.Screens

// The page that starts an agent or a terminal session: project and worktree, then the composer
// with the agent (or preset) choice, the new session's controls, the prompt and the send button.
// Everything it shows and does comes from its form.
Item {
    id: root
    property SessionCreatePageForm form: null
    // Asks the shell to go to `location`.
    signal navigate(string location)
    objectName: "sessionCreatePage"

    // The prompt has the keys once the page shows its form, so the first words typed land in it.
    readonly property bool formShown: form !== null && !form.loading
    function promptTakesKeys() { if (formShown) composer.field.input.forceActiveFocus(Qt.OtherFocusReason) }
    onFormShownChanged: promptTakesKeys()
    Component.onCompleted: promptTakesKeys()

    Connections {
        target: root.form
        function onCreated(id) { root.navigate("/session/" + id) }
        function onPromptTextChanged() {
            if (composer.text !== root.form.promptText) composer.text = root.form.promptText
        }
    }

    // A project added from the select's footer becomes the page's project; made on first use.
    VaroComponentHost {
        id: addProject
        active: false
        sourceComponent: AddProject { host: root; onAdded: (path) => { if (root.form) root.form.selectWorkspace(path) } }
        function start() {
            active = true
            const adder = item as AddProject
            adder.start()
        }
    }

    VaroActivityIndicator {
        objectName: "sessionCreateLoading"
        visible: root.form !== null && root.form.loading
        anchors.centerIn: parent
        size: 22
        strokeWidth: 2
    }

    VaroPage {
        anchors.fill: parent
        visible: root.formShown
        VaroDesktopCenteredContent {
            anchors.fill: parent
            contentWidth: VaroDesktopContentWidth.Creation
            placement: VaroDesktopContentPlacement.Center
            Column {
                width: parent.width
                spacing: 0
                VaroMonochromeIllustratedHero {
                    objectName: "creationHero"
                    anchors.horizontalCenter: parent.horizontalCenter
                    imageAsset: ":/qt/qml/Varo/Screens/assets/icon-transparent-cropped.svg"
                    title: "What are we building today?"
                }
                Item { width: 1; height: 24 }
                VaroInlineControlWrap {
                    objectName: "sessionCreateContext"
                    VaroInlineSelect {
                        objectName: "projectSelect"
                        icon: root.form && root.form.projectPath === "" ? 0xE116 : 0xE0D7
                        value: root.form ? root.form.projectPath : undefined
                        placeholder: root.form ? root.form.projectPlaceholder : ""
                        items: root.form ? root.form.projectItems : []
                        changeHandler: (v) => root.form.selectWorkspace(v)
                        footers: [{ label: "Add project…", icon: 0xE081, handler: () => addProject.start() }]
                    }
                    VaroInlineSelect {
                        objectName: "worktreeSelect"
                        visible: root.form !== null && root.form.showsWorktrees
                        icon: 0xE0E2
                        value: root.form ? root.form.shownWorktreePath : undefined
                        placeholder: "Worktree"
                        items: root.form ? root.form.worktreeItems : []
                        changeHandler: (v) => root.form.selectWorktree(v)
                    }
                }
                Item { width: 1; height: 8 }
                VaroComposerBox {
                    id: composer
                    objectName: "sessionCreateComposer"
                    width: parent.width
                    enabled_: root.form !== null && !root.form.busy
                    hint: root.form ? root.form.hint : ""
                    leadingLabel: root.form ? root.form.leadingLabel : ""
                    monospace: root.form !== null && root.form.terminalMode
                    submit: root.form && root.form.canSubmit ? () => root.form.submit() : null
                    onTextChanged: if (root.form && root.form.promptText !== text) root.form.promptText = text
                    onEscapePressed: if (root.form && root.form.terminalMode && !root.form.busy) root.form.setTerminalMode(false)
                    controlsSlot: Row {
                        spacing: 6
                        VaroInlineSelect {
                            objectName: root.form && root.form.terminalMode ? "presetSelect" : "agentSelect"
                            anchors.verticalCenter: parent.verticalCenter
                            icon: root.form && root.form.terminalMode ? 0xE181 : 0xE1BB
                            value: root.form ? (root.form.terminalMode ? root.form.presetId : root.form.agentId) : undefined
                            placeholder: root.form ? (root.form.terminalMode ? root.form.presetPlaceholder : root.form.agentPlaceholder) : ""
                            items: root.form ? (root.form.terminalMode ? root.form.presetItems : root.form.agentItems) : []
                            changeHandler: root.form && !root.form.busy
                                ? (v) => root.form.terminalMode ? root.form.selectPreset(v) : root.form.selectAgent(v)
                                : null
                            footers: root.form && root.form.terminalMode
                                ? [{ label: "Add preset…", icon: 0xE081, handler: () => root.navigate("/settings/terminal") }]
                                : [{ label: "Manage agents…", icon: 0xE29C, handler: () => root.navigate("/settings/agents") }]
                            splitAction: root.form && !root.form.busy
                                ? () => root.form.setTerminalMode(!root.form.terminalMode) : null
                            splitTooltip: root.form && root.form.terminalMode ? "Switch to agent" : "Switch to terminal"
                        }
                        ComposerControlsBar {
                            visible: root.form !== null && !root.form.terminalMode && root.form.controls.count > 0
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.max(0, composer.width - 24 - 40 - 160)
                            source: root.form ? root.form.controls : null
                        }
                    }
                    trailingSlot: VaroSendButton {
                        objectName: "sessionCreateSend"
                        canSend: root.form ? root.form.canSend : false
                        busy: root.form ? root.form.busy : false
                        label: root.form ? root.form.sendLabel : ""
                        iconCode: root.form ? root.form.sendIcon : 0
                        onSend: root.form.requestCreate()
                    }
                }
                Item { visible: presetWarning.visible; width: 1; height: 12 }
                VaroText {
                    id: presetWarning
                    objectName: "presetWarning"
                    visible: text !== ""
                    width: parent.width
                    text: root.form ? root.form.presetWarning : ""
                    variant: VaroTextVariant.BodySmall
                    tone: VaroTextTone.Error
                }
                Item { visible: errorLine.visible; width: 1; height: 12 }
                VaroText {
                    id: errorLine
                    objectName: "sessionCreateError"
                    visible: text !== ""
                    width: parent.width
                    text: root.form ? root.form.errorText : ""
                    variant: VaroTextVariant.BodySmall
                    tone: VaroTextTone.Error
                }
            }
        }
    }
}
