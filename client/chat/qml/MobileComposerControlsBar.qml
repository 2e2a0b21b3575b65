pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Chat

// The session controls on the phone: one "Session settings" pill. A tap lists the controls in a
// sheet; choosing one shows its choices in a second sheet, whose back button returns to the list.
// The sheets only return what was picked: the choice reaches the source after the second sheet
// has closed, and dismissing either sheet changes nothing.
T.AbstractButton {
    id: root
    // A ComposerControls.
    property ComposerControls source: null
    readonly property color tint: Kit.Theme.tokens.at(Kit.Theme.tokens.text, 68)

    function showControls() {
        VaroSheets.show(root, controlsSheet, function (key) {
            if (typeof key !== "string" || !root.onScreen())
                return
            VaroSheets.show(root, menuSheet, function (picked) {
                if (!root.onScreen() || !picked)
                    return
                if (picked.back === true)
                    root.showControls()
                else
                    root.source.choose(key, picked.value)
            }, false, { source: root.source, chosenKey: key })
        }, false, { source: root.source })
    }
    function onScreen() {
        return root.visible && root.Window.window !== null
    }

    objectName: "sessionSettings"
    enabled: source !== null && source.anyEnabled
    opacity: enabled ? 1 : 0.62
    implicitHeight: 28
    implicitWidth: 8 + 16 + 2 + 14 + 8
    padding: 0
    Accessible.role: Accessible.Button
    Accessible.name: "Session settings"
    onClicked: showControls()

    background: Rectangle {
        radius: height / 2
        color: Kit.Theme.tokens.at(Kit.Theme.tokens.text, 5)
    }
    contentItem: Item {
        Row {
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Item {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                Kit.VaroActivityIndicator {
                    objectName: "sessionSettingsSpinner"
                    visible: root.source !== null && root.source.anyLoading
                    size: 16
                    strokeWidth: 1.9
                    color: root.tint
                }
                Kit.VaroIcon {
                    visible: root.source === null || !root.source.anyLoading
                    anchors.centerIn: parent
                    size: 14
                    icon: 0xE29A
                    color: root.tint
                }
            }
            Kit.VaroIcon {
                anchors.verticalCenter: parent.verticalCenter
                size: 14
                icon: 0xE06D
                color: root.tint
            }
        }
    }

    Component {
        id: controlsSheet
        VaroSheetContent {
            id: list
            objectName: "sessionControlsSheet"
            property ComposerControls source: null
            Repeater {
                model: list.source
                delegate: VaroListTile {
                    id: tile
                    required property string key
                    required property var control
                    objectName: "sessionControlTile"
                    width: parent ? parent.width : 0
                    inset: VaroListTileInset.EdgeToEdge
                    iconCode: control.icon
                    title: control.title
                    titleVariant: Kit.VaroTextVariant.BodyMedium
                    enabled: control.enabled
                    handler: () => list.sheet.done(tile.key)
                    trailing: Row {
                        spacing: 4
                        Kit.VaroActivityIndicator {
                            visible: tile.control.loading
                            anchors.verticalCenter: parent.verticalCenter
                            size: 16
                            strokeWidth: 1.9
                            color: Kit.Theme.tokens.textSecondary
                        }
                        VaroMobileText {
                            objectName: "sessionControlValue"
                            visible: !tile.control.loading
                            anchors.verticalCenter: parent.verticalCenter
                            text: tile.control.valueLabel !== "" ? tile.control.valueLabel : tile.control.title
                            variant: Kit.VaroTextVariant.BodySmall
                            tone: VaroMobileTextTone.Muted
                            maximumLineCount: 1
                            width: Math.min(implicitWidth, 140)
                        }
                        VaroMobileIcon {
                            visible: !tile.control.loading
                            anchors.verticalCenter: parent.verticalCenter
                            iconCode: 0xE06F
                            size: 24
                            tone: VaroMobileIconTone.Muted
                        }
                    }
                }
            }
        }
    }

    Component {
        id: menuSheet
        VaroSheetContent {
            id: menu
            objectName: "sessionControlMenu"
            property ComposerControls source: null
            property string chosenKey: ""
            Repeater {
                model: menu.source
                delegate: Column {
                    id: entry
                    required property string key
                    required property var control
                    visible: key === menu.chosenKey
                    width: parent ? parent.width : 0
                    Row {
                        spacing: 4
                        VaroMobileIconButton {
                            objectName: "sessionControlBack"
                            anchors.verticalCenter: parent.verticalCenter
                            iconCode: 0xE048
                            tooltip: "Session settings"
                            handler: () => menu.sheet.done({ back: true })
                        }
                        VaroSheetTitle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: entry.width - 52
                            text: entry.control.title
                            maximumLineCount: 1
                        }
                    }
                    Item { width: 1; height: 12 }
                    Repeater {
                        model: entry.control.options
                        delegate: VaroListTile {
                            id: choice
                            required property var modelData
                            readonly property bool selected: modelData.value === entry.control.selectedValue
                            objectName: "sessionControlChoice"
                            width: entry.width
                            inset: VaroListTileInset.EdgeToEdge
                            title: modelData.label
                            titleVariant: Kit.VaroTextVariant.BodyMedium
                            subtitle: modelData.description
                            subtitleLines: 2
                            handler: () => menu.sheet.done({ value: choice.modelData.value })
                            trailing: VaroMobileIcon {
                                visible: choice.selected
                                iconCode: 0xE06C
                                size: 24
                                tone: VaroMobileIconTone.Accent
                                semanticLabel: "Selected"
                            }
                        }
                    }
                }
            }
        }
    }
}
