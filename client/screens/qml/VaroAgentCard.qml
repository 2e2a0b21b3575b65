import QtQuick
import Varo.Kit
import Varo.Screens

// One agent as an entity card: icon, title, version, links, description or error, and the action
// (or the busy mark). `card` is App.agentCardView's answer.
Rectangle {
    id: root
    property var card: ({})
    property string error: ""
    signal action()

    // The card's own height; its grid row stretches it to the row's tallest.
    implicitHeight: description.y + description.height + 14
    radius: 8
    color: card.highlighted ? Theme.tokens.at(Theme.tokens.accent, 5) : Theme.tokens.card
    border.width: 1
    border.color: card.highlighted ? Theme.tokens.at(Theme.tokens.accent, 46)
                                   : Theme.tokens.at(Theme.tokens.border, 56)

    Row {
        id: top
        x: 16; y: 14
        width: parent.width - 32
        spacing: 12
        VaroRemoteSvgIcon {
            id: glyph
            objectName: "agentIcon"
            anchors.verticalCenter: parent.verticalCenter
            url: root.card.iconUrl || ""
            fallbackIcon: 0xE1BB
            size: 20
            color: Theme.tokens.textSecondary
            semanticLabel: root.card.title || ""
        }
        Column {
            width: top.width - glyph.width - actionBox.width - 24
            VaroText { width: parent.width; text: root.card.title || ""; fontWeight: 600; elide: Text.ElideRight; maximumLineCount: 1 }
            Row {
                height: 18
                spacing: 4
                VaroText { objectName: "agentVersion"; text: root.card.version || ""; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted }
                Repeater {
                    model: root.card.links || []
                    VaroIconButton {
                        required property var modelData
                        icon: modelData.icon
                        iconSize: 10
                        tooltip: modelData.label
                        handler: () => App.openRegistryLink(modelData.url)
                    }
                }
            }
        }
        Item {
            id: actionBox
            width: 28; height: 28
            VaroActivityIndicator { anchors.centerIn: parent; visible: root.card.action === "busy"; size: 16; strokeWidth: 2 }
            VaroIconButton {
                objectName: "agentAction"
                anchors.centerIn: parent
                visible: root.card.action !== "busy"
                icon: root.card.icon || 0
                tooltip: root.card.label || ""
                tone: root.card.accent ? VaroIconButtonTone.Accent : VaroIconButtonTone.Normal
                handler: () => root.action()
            }
        }
    }
    VaroText {
        id: description
        objectName: "agentDescription"
        anchors.top: top.bottom
        anchors.topMargin: 6
        x: 16
        width: parent.width - 32
        text: root.error !== "" ? root.error : (root.card.description || "")
        tone: root.error !== "" ? VaroTextTone.Error : VaroTextTone.Muted
        variant: VaroTextVariant.BodySmall
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
