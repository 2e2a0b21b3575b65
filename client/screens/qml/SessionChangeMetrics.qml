pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// A change's line counts (or the totals of all changes), each in its tone's colour.
Row {
    id: root
    // [{value, announcement, tone}]
    property var metrics: []
    function toneColor(tone) {
        return tone === "positive" ? Theme.tokens.positive
             : tone === "activity" ? Theme.tokens.activity
             : tone === "negative" ? Theme.tokens.negative : Theme.tokens.textSecondary
    }
    height: 20
    spacing: 8
    Repeater {
        model: root.metrics
        delegate: Text {
            required property var modelData
            textFormat: Text.PlainText
            height: 20
            verticalAlignment: Text.AlignVCenter
            text: modelData.value
            Accessible.name: modelData.announcement
            font: Theme.tokens.monoFont(12, 600)
            color: root.toneColor(modelData.tone)
        }
    }
}
