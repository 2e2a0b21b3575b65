import QtQuick
import Varo.Kit
import Varo.Screens

// "General": the theme, the layout, and the update check with the newer version found and the
// updater's last failure.
Item {
    id: root
    objectName: "generalSection"
    VaroDetailHeader { id: header; title: "General" }
    VaroDesktopCenteredContent {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: VaroDesktopContentWidth.Settings
        scrollable: true
        Column {
            width: parent.width
            topPadding: 24
            bottomPadding: 24
            VaroSettingsGroup {
                title: "Appearance"
                VaroSettingsRowContent {
                    VaroThemePicker {
                        width: parent.width
                        selectedIndex: App.theme.modeIndex
                        onChosen: (i) => App.theme.setModeIndex(i)
                    }
                }
            }
            Item { width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                objectName: "layoutGroup"
                title: "Layout"
                VaroSettingsRow {
                    title: "Window layout"
                    subtitle: App.layoutSetting.note !== "" ? App.layoutSetting.note
                                                            : "Varo opens in this layout when it starts."
                    VaroInlineSelect {
                        objectName: "layoutSelect"
                        // The glyph of the layout chosen: a monitor for the desktop's, a phone for the phone's.
                        icon: App.layoutSetting.phone ? 0xE1E0 : 0xE1DF
                        value: App.layoutSetting.phone ? "phone" : "desktop"
                        items: [{ value: "desktop", label: "Desktop", icon: 0xE1DF }, { value: "phone", label: "Phone", icon: 0xE1E0 }]
                        changeHandler: (v) => App.layoutSetting.setPhone(v === "phone")
                    }
                }
            }
            Item { visible: App.updatesAvailable; width: 1; height: Theme.sectionGap(VaroDesktopSectionGapSize.Large) }
            VaroSettingsGroup {
                objectName: "updatesGroup"
                visible: App.updatesAvailable
                title: "Updates"
                VaroSettingsRow {
                    title: "Check for updates"
                    subtitle: App.version !== "" ? "Varo v" + App.version : ""
                    VaroIconButton {
                        objectName: "checkForUpdatesButton"
                        icon: 0xE145
                        tooltip: "Check for updates"
                        handler: () => App.updates.checkManually()
                    }
                }
                // A newer version the last check found, with its page's address to copy.
                VaroSettingsRow {
                    id: availableRow
                    objectName: "updateAvailable"
                    visible: App.updates !== null && App.updates.available !== ""
                    height: visible ? implicitHeight : 0
                    title: App.updates ? App.updates.available : ""
                    subtitle: App.updates ? App.updates.availablePage : ""
                    VaroIconButton {
                        id: copyPage
                        objectName: "copyUpdatePage"
                        readonly property var feedback: App.newCopyFeedback(copyPage)
                        visible: availableRow.subtitle !== ""
                        icon: feedback.copied ? 0xE06C : 0xE09E
                        tooltip: feedback.copied ? "Copied" : "Copy address"
                        handler: () => feedback.copy(availableRow.subtitle)
                    }
                }
            }
            VaroSettingsInlineMessage {
                objectName: "updateFailure"
                visible: App.updates !== null && App.updates.lastError !== ""
                text: App.updates ? App.updates.lastError : ""
            }
        }
    }
}
