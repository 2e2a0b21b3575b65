import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's general settings: the colour theme (applied at once) and the version.
VaroMobilePage {
    id: page
    objectName: "phoneGeneralSettingsPage"
    property string location: ""
    title: "General"
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    body: Component {
        ListView {
            header: VaroMobileListSectionHeader { width: ListView.view.width; title: "Appearance" }
            model: [
                { iconCode: 0xE29A, title: "System" },
                { iconCode: 0xE076, title: "Light" },
                { iconCode: 0xE345, title: "Dark" }
            ]
            delegate: VaroListTile {
                id: themeRow
                required property var modelData
                required property int index
                objectName: "themeRow-" + modelData.title
                iconCode: modelData.iconCode
                title: modelData.title
                trailing: VaroMobileIcon {
                    objectName: "themeCheck"
                    visible: App.theme.modeIndex === themeRow.index
                    iconCode: 0xE06C
                    tone: VaroMobileIconTone.Accent
                }
                handler: () => App.theme.setModeIndex(index)
            }
            footer: Column {
              width: ListView.view.width
              VaroMobileListSectionHeader { width: parent.width; title: "Layout" }
              // The stored layout; the window keeps its layout until the next start.
              VaroListTile {
                objectName: "layoutRow"
                width: parent.width
                iconCode: 0xE1E0
                title: "Phone layout"
                subtitle: App.layoutSetting.note
                trailing: VaroMobileIcon {
                    objectName: "layoutCheck"
                    visible: App.layoutSetting.phone
                    iconCode: 0xE06C
                    tone: VaroMobileIconTone.Accent
                }
                handler: () => App.layoutSetting.setPhone(!App.layoutSetting.phone)
              }
              VaroMobilePageFooter {
                visible: App.version !== ""
                height: visible ? implicitHeight : 0
                VaroMobileText {
                    objectName: "versionFooter"
                    text: "Varo v" + App.version
                    variant: Kit.VaroTextVariant.BodySmall
                    tone: VaroMobileTextTone.Muted
                }
              }
            }
        }
    }
}
