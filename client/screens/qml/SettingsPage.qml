import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's settings menu: General, Connection (naming the server in use), Agents, Terminal.
VaroMobilePage {
    id: page
    objectName: "phoneSettingsPage"
    property string location: ""
    title: "Settings"
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    body: Component {
        ListView {
            model: [
                { name: "general", iconCode: 0xE154, title: "General", to: "/settings/general" },
                { name: "connection", iconCode: 0xE125, title: "Connection", to: "/connect" },
                { name: "agents", iconCode: 0xE29C, title: "Agents", to: "/agents" },
                { name: "terminal", iconCode: 0xE181, title: "Terminal", to: "/terminal-presets" }
            ]
            delegate: VaroListTile {
                required property var modelData
                objectName: "settingsRow-" + modelData.name
                iconCode: modelData.iconCode
                title: modelData.title
                titleVariant: Kit.VaroTextVariant.BodyMedium
                subtitle: modelData.name === "connection" ? PhoneRules.connectionSubtitle(App.store.activeServerName) : ""
                trailing: VaroMobileIcon { iconCode: 0xE06F; tone: VaroMobileIconTone.Muted }
                handler: () => App.nav.push(modelData.to)
            }
        }
    }
}
