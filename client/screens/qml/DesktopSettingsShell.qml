pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// The settings area: its sections in a sidebar beside the chosen one. Leaving it (Back to app,
// the settings shortcut and Escape) exists only with a working connection.
FocusScope {
    id: shell
    objectName: "settingsShell"
    focus: true
    readonly property bool mayLeave: App.root.mayLeaveSettings
    readonly property string current: App.router.matchedLocation
    readonly property var sections: [
        { label: "General", path: "/settings/general", icon: 0xE29A },
        { label: "Connection", path: "/settings/connection", icon: 0xE125 },
        { label: "Agents", path: "/settings/agents", icon: 0xE29C },
        { label: "Terminal", path: "/settings/terminal", icon: 0xE181 }
    ]

    Shortcut { sequences: [App.shortcuts.settings, "Escape"]; enabled: shell.mayLeave; onActivated: App.root.leaveSettings() }

    VaroSplitPage {
        anchors.fill: parent
        collapsed: false
        opaqueSidebar: App.window ? App.window.fullScreen : false
        onWidthChosen: (w) => App.layout.saveSidebarWidth(w)
        sidebar: Column {
            topPadding: 44
            leftPadding: 8
            rightPadding: 8
            spacing: 2
            SidebarItem {
                objectName: "backToApp"
                visible: shell.mayLeave
                width: parent.width - 16
                icon: 0xE048
                label: "Back to app"
                hint: App.shortcuts.hint(App.shortcuts.settings)
                onChosen: App.root.leaveSettings()
            }
            Item { width: 1; height: shell.mayLeave ? 12 : 0 }
            VaroText {
                leftPadding: 10
                bottomPadding: 4
                text: "Settings"
                variant: VaroTextVariant.BodySmall
                tone: VaroTextTone.Faint
                fontWeight: 600
            }
            Repeater {
                model: shell.sections
                SidebarItem {
                    required property var modelData
                    objectName: "settingsNav-" + modelData.label
                    width: parent.width - 16
                    icon: modelData.icon
                    label: modelData.label
                    selected: shell.current === modelData.path
                    onChosen: App.router.go(modelData.path)
                }
            }
        }
        detail: VaroComponentHost {
            sourceComponent: App.router.screen === "settingsGeneral" ? general
                           : App.router.screen === "settingsConnection" ? connection
                           : App.router.screen === "settingsAgents" ? agents
                           : App.router.screen === "settingsTerminal" ? terminal
                           : other
        }
    }
    Component { id: general; DesktopSettingsGeneralSection {} }
    Component { id: connection; DesktopSettingsConnectionSection {} }
    Component { id: agents; DesktopSettingsAgentsSection {} }
    Component { id: terminal; DesktopSettingsTerminalSection {} }
    Component { id: other; DesktopSettingsPlainSection { title: "Terminal" } }
}
