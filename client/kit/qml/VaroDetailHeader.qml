import QtQuick
import QtQuick.Layouts
import Varo.Kit

// The 40-pixel header above desktop detail panes.
Item {
    id: root
    property string title: ""
    property int icon: 0
    property string iconUrl: ""
    property string iconLabel: ""
    property string iconTooltip: ""
    property bool iconDimmed: false
    property var metaItems: []    // {icon, label}
    property bool trailingInset: false
    default property alias actions: actionsSlot.data

    // The nearest window chrome above this header decides how far it steps aside.
    property VaroWindowChrome _chrome: null
    readonly property real chromeInset: _chrome ? _chrome.inset : 0
    Component.onCompleted: {
        for (let p = parent; p; p = p.parent) {
            if (p.varoWindowChrome === true) { _chrome = p; break }
        }
    }

    width: parent ? parent.width : 600
    implicitHeight: 40
    height: 40

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: root.chromeInset !== 0 ? root.chromeInset : 8
        anchors.rightMargin: root.trailingInset ? 12 : 4
        spacing: 6
        Behavior on anchors.leftMargin { NumberAnimation { duration: 300 * Theme.animationScale; easing.type: Easing.InOutQuad } }

        VaroWindowDragBlocker {
            objectName: "headerIcon"
            visible: root.icon !== 0
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            VaroRemoteSvgIcon {
                url: root.icon !== 0 ? root.iconUrl : ""
                fallbackIcon: root.icon
                size: 14
                color: Theme.tokens.textSecondary
                semanticLabel: root.iconLabel
                opacity: root.iconDimmed ? 0.38 : 1
                Behavior on opacity { NumberAnimation { duration: 300 * Theme.animationScale } }
                VaroTooltip { message: root.iconTooltip }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            VaroWindowDragArea { anchors.fill: parent }
            VaroWindowDragBlocker {
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(parent.width, titleText.implicitWidth + (meta.visible ? meta.width + 8 : 0))
                height: 24
                Text {
                    id: titleText
                    objectName: "headerTitle"
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, parent.parent.width - (meta.visible ? meta.width + 8 : 0))
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Theme.tokens.font(VaroTextStyle.TitleMedium, 13, 400)
                    color: Theme.tokens.textStrong
                }
                Row {
                    id: meta
                    objectName: "headerMeta"
                    visible: root.metaItems.length > 0
                    x: titleText.width + 8
                    width: Math.min(240, implicitWidth)
                    clip: true
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Repeater {
                        model: root.metaItems
                        delegate: Row {
                            id: metaItem
                            required property var modelData
                            required property int index
                            spacing: 4
                            Text {
                                textFormat: Text.PlainText
                                visible: metaItem.index > 0
                                text: "·"
                                color: Theme.tokens.at(Theme.tokens.textSecondary, 46)
                                font: Theme.tokens.font(VaroTextStyle.BodySmall, 11, 0)
                            }
                            VaroIcon { icon: metaItem.modelData.icon; size: 12; tone: VaroIconTone.Muted }
                            Text {
                                textFormat: Text.PlainText
                                text: metaItem.modelData.label
                                elide: Text.ElideRight
                                color: Theme.tokens.textSecondary
                                font: Theme.tokens.font(VaroTextStyle.BodySmall, 11, 0)
                            }
                        }
                    }
                }
            }
        }
        VaroWindowDragBlocker {
            id: actionsSlot
            objectName: "headerActions"
        }
    }
    VaroHairline { anchors.bottom: parent.bottom; width: parent.width }
}
