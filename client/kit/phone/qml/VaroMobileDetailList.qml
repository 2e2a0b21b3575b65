pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// Sections of facts: each title in capitals above its label and value rows. `sections`:
// [{title, rows: [{label, value, monospace}]}].
Column {
    id: root
    property var sections: []
    Repeater {
        model: root.sections
        delegate: Column {
            id: section
            required property var modelData
            required property int index
            objectName: "detailSection"
            width: root.width
            topPadding: index === 0 ? 8 : 16
            spacing: 6
            Text {
                objectName: "detailSectionTitle"
                width: section.width
                text: section.modelData.title.toUpperCase()
                elide: Text.ElideRight
                font.family: Kit.Theme.tokens.bodySmall.font.family
                font.pixelSize: 11
                font.weight: 600
                font.letterSpacing: 0.6
                color: Kit.Theme.tokens.textSecondary
            }
            Repeater {
                model: section.modelData.rows
                delegate: Row {
                    id: row
                    required property var modelData
                    width: section.width
                    VaroMobileText {
                        objectName: "detailLabel"
                        width: 88
                        text: row.modelData.label
                        variant: Kit.VaroTextVariant.BodySmall
                        tone: VaroMobileTextTone.Muted
                        maximumLineCount: 1
                    }
                    Text {
                        objectName: "detailValue"
                        width: parent.width - 88
                        text: row.modelData.value
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font: row.modelData.monospace ? Kit.Theme.tokens.monoFont(Kit.Theme.tokens.bodySmall.size)
                                                  : Kit.Theme.tokens.bodySmall.font
                        color: Kit.Theme.tokens.text
                    }
                }
            }
        }
    }
}
