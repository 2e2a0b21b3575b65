import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's new-session sheet: agent or terminal, project ("Chats" for none), an optional
// prompt; the created session's page is pushed once the sheet closes with it.
VaroSheetContent {
    id: content
    objectName: "newSessionSheet"
    // undefined: no project chosen yet; "": a chat; else the project's path.
    property var initialProject: undefined
    property var project: initialProject
    property bool terminalMode: false
    property string agentId: ""
    property string presetId: ""
    property bool busy: false
    property string error: ""
    readonly property var services: app.services
    readonly property var registry: services.registry
    width: parent ? parent.width : 0

    function modelItems(model, label) {
        void revision
        const out = []
        if (!model) return out
        for (let i = 0; i < model.rowCount(); ++i) {
            const m = model.data(model.index(i, 0), Qt.UserRole + 1)
            out.push({ value: m.id !== undefined ? m.id : m.workspacePath, label: label(m) })
        }
        return out
    }
    property int revision: 0
    Connections { target: content.registry.installedAgents; function onRowsInserted() { ++content.revision } function onModelReset() { ++content.revision } }
    Connections { target: content.registry.terminalPresets; function onRowsInserted() { ++content.revision } function onModelReset() { ++content.revision } }
    Connections { target: content.services.workspaces.workspaces; function onRowsInserted() { ++content.revision } function onModelReset() { ++content.revision } }
    readonly property var agents: modelItems(registry.installedAgents, m => m.name || m.id)
    readonly property var presets: modelItems(registry.terminalPresets, m => m.name)
    readonly property var projects: modelItems(services.workspaces.workspaces, m => m.name).concat([{ value: "", label: "Chats" }])
    onAgentsChanged: if (agentId === "" && agents.length > 0) agentId = agents[0].value
    onPresetsChanged: if (presetId === "" && presets.length > 0) presetId = presets[0].value
    readonly property bool canCreate: !busy && project !== undefined && (terminalMode ? presetId !== "" : agentId !== "")

    Component.onCompleted: {
        registry.requestLoadAgents()
        registry.requestLoadTerminalPresets()
        services.workspaces.requestLoadWorkspaces()
    }
    function create() {
        if (!canCreate) return
        busy = true
        error = ""
        const prompt = promptField.text.trim()
        const worktree = project === "" ? "" : project
        if (terminalMode) services.sessionList.requestCreateTerminalSession(presetId, project, worktree, prompt)
        else {
            pendingPrompt = prompt
            services.sessionList.requestCreateSession(agentId, project, worktree, {})
        }
    }
    property string pendingPrompt: ""
    Connections {
        target: content.services.sessionList
        function onRequestFinished(operation, ok, error, value) {
            if (!content.busy || (operation !== "createSession" && operation !== "createTerminalSession")) return
            content.busy = false
            if (!ok) { content.error = error; return }
            if (operation === "createSession")
                PhoneRules.sendFirstPrompt(content.services.sessionList, content.services.sessionStates, value.id, content.pendingPrompt)
            content.parent.sheet.done(value)
            app.nav.push("/session/" + encodeURIComponent(value.id))
        }
    }

    VaroSheetTitle { text: "New Session" }
    VaroSheetGap {}
    VaroSegmentedControl {
        objectName: "modeSwitch"
        width: parent.width
        value: content.terminalMode ? "terminal" : "agent"
        segments: [{ value: "agent", label: "Agent", iconCode: 0xE1BB }, { value: "terminal", label: "Terminal", iconCode: 0xE181 }]
        onChanged: v => content.terminalMode = v === "terminal"
    }
    VaroSheetGap {}
    Kit.VaroSelectField {
        objectName: "agentField"
        visible: !content.terminalMode
        width: parent.width
        label: content.agents.length === 0 ? "Agent (none installed)" : "Agent"
        value: content.agentId
        items: content.agents
        changeHandler: v => content.agentId = v
    }
    Kit.VaroSelectField {
        objectName: "presetField"
        visible: content.terminalMode
        width: parent.width
        label: content.presets.length === 0 ? "Preset (none)" : "Preset"
        value: content.presetId
        items: content.presets
        changeHandler: v => content.presetId = v
    }
    VaroSheetGap {}
    Kit.VaroSelectField {
        objectName: "projectField"
        width: parent.width
        label: "Workspace"
        value: content.project
        items: content.projects
        changeHandler: v => content.project = v
    }
    VaroButton {
        objectName: "addProject"
        label: "Add project"
        variant: VaroButtonVariant.Text
        handler: () => VaroSheets.show(content, addRepository, ws => { if (ws && ws.workspacePath) content.project = ws.workspacePath }, true)
    }
    Component { id: addRepository; AddRepositorySheet {} }
    VaroSheetGap {}
    VaroTextField {
        id: promptField
        objectName: "promptField"
        width: parent.width
        outlined: true
        enabled: !content.busy
        monospace: content.terminalMode
        minLines: 1
        maxLines: content.terminalMode ? 1 : 4
        label: content.terminalMode ? "$" : "Prompt"
        hint: content.terminalMode ? "Command (optional)" : "Sent as the first message (optional)"
    }
    VaroText { objectName: "createError"; visible: content.error !== ""; width: parent.width; text: content.error; tone: VaroTextTone.Error }
    VaroSheetGap { beforeActions: true }
    VaroButton {
        objectName: "createButton"
        width: parent.width
        label: content.terminalMode ? (content.busy ? "Opening" : "Open Terminal") : (content.busy ? "Starting" : "Start Session")
        handler: content.canCreate ? () => content.create() : null
    }
}
