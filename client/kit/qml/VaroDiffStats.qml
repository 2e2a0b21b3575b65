import QtQuick
import Varo.Kit

Row {
    id: root
    property int additions: 0
    property int deletions: 0
    spacing: 4
    Text {
        objectName: "diffAdditions"
        textFormat: Text.PlainText
        visible: root.additions > 0
        text: "+" + root.additions
        color: Theme.tokens.positive
        font: Theme.tokens.monoFont(11)
    }
    Text {
        objectName: "diffDeletions"
        textFormat: Text.PlainText
        visible: root.deletions > 0
        text: "\u2212" + root.deletions
        color: Theme.tokens.negative
        font: Theme.tokens.monoFont(11)
    }
}
