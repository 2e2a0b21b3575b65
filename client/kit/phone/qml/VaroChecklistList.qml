pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A plan in a message: the header above one row per entry, in the message's own colour.
// `entries`: [{text, state}] with state a VaroChecklistState. Nothing at all without entries.
Column {
    id: root
    property string title: "Plan"
    property var entries: []
    // The surrounding message's text colour.
    property color baseColor: Kit.Theme.tokens.text
    visible: entries.length > 0
    height: visible ? implicitHeight : 0
    spacing: 4
    Text {
        objectName: "checklistHeader"
        width: root.width
        text: root.title
        font.family: Kit.Theme.tokens.bodySmall.font.family
        font.pixelSize: 12
        font.weight: 600
        color: Kit.Theme.tokens.at(root.baseColor, 68)
    }
    Repeater {
        model: root.entries
        delegate: Row {
            id: entry
            required property var modelData
            readonly property var mark: PhoneStyle.checklistMark(modelData.state)
            objectName: "checklistEntry"
            width: root.width
            spacing: 8
            Text {
                objectName: "checklistMark"
                width: 16
                height: 16
                text: Kit.Theme.glyph(entry.mark.icon)
                font.family: Kit.Theme.iconFamily
                font.pixelSize: 16
                horizontalAlignment: Text.AlignHCenter
                color: Kit.Theme.tokens.at(root.baseColor, entry.mark.alpha)
            }
            Text {
                objectName: "checklistText"
                width: entry.width - 24
                text: entry.modelData.text
                wrapMode: Text.Wrap
                font.family: Kit.Theme.tokens.bodySmall.font.family
                font.pixelSize: 13
                color: root.baseColor
            }
        }
    }
}
