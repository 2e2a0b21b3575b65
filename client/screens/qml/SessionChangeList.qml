import QtQuick
import Varo.Kit

// The files an agent changed: a summary header (count, label, line totals), then one row per
// file with its kind badge, name, folder, warning and line counts.
ListView {
    id: root
    property var data_: ({})
    clip: true
    model: data_.items || []
    function toneColor(tone) {
        return tone === "positive" ? Theme.tokens.positive
             : tone === "activity" ? Theme.tokens.activity
             : tone === "negative" ? Theme.tokens.negative : Theme.tokens.textSecondary
    }
    header: Rectangle {
        objectName: "changeSummary"
        width: root.width
        height: 36
        color: Theme.tokens.surfaceContainer
        Accessible.role: Accessible.StaticText
        Accessible.name: root.data_.announcement || ""
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.tokens.border }
        Row {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                objectName: "changeCount"
                textFormat: Text.PlainText
                text: root.data_.count || "0"
                font: Theme.tokens.font(VaroTextStyle.BodySmall, 0, 600)
                color: Theme.tokens.text
            }
            Text {
                objectName: "changeLabel"
                textFormat: Text.PlainText
                text: root.data_.label || ""
                font: Theme.tokens.bodySmall.font
                color: Theme.tokens.textTone(VaroTextTone.Muted)
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                model: root.data_.metrics || []
                delegate: Text {
                    textFormat: Text.PlainText
                    required property var modelData
                    text: modelData.value
                    Accessible.name: modelData.announcement
                    font: Theme.tokens.monoFont(12, 600)
                    color: root.toneColor(modelData.tone)
                }
            }
        }
    }
    delegate: Item {
        required property var modelData
        objectName: "changeRow"
        width: root.width
        height: modelData.warning !== "" ? 52 : 36
        Rectangle {
            id: marker
            x: 12
            y: 8
            width: 20
            height: 20
            radius: 4
            color: Theme.tokens.at(root.toneColor(modelData.tone), 12)
            Accessible.name: modelData.badgeLabel
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: modelData.badge
                font: Theme.tokens.font(VaroTextStyle.Label, 0, 600)
                color: root.toneColor(modelData.tone)
            }
        }
        Column {
            x: marker.x + marker.width + 8
            y: 8
            width: parent.width - x - metrics.width - 20
            Row {
                width: parent.width
                height: 20
                spacing: 4
                clip: true
                Text {
                    objectName: "changeName"
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, parent.width)
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    text: modelData.name
                    font: Theme.tokens.monoFont(12, 500)
                    color: Theme.tokens.text
                }
                Text {
                    objectName: "changeDirectory"
                    textFormat: Text.PlainText
                    visible: modelData.directory !== ""
                    width: Math.max(0, parent.width - x)
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    text: modelData.directory
                    font: Theme.tokens.monoFont(12)
                    color: Theme.tokens.textSecondary
                }
            }
            Row {
                visible: modelData.warning !== ""
                spacing: 4
                VaroIcon { icon: 0xE077; size: 14; color: Theme.tokens.activity }
                Text {
                    objectName: "changeWarning"
                    textFormat: Text.PlainText
                    text: modelData.warning
                    font: Theme.tokens.bodySmall.font
                    color: Theme.tokens.activity
                }
            }
        }
        Row {
            id: metrics
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 8
            height: 20
            spacing: 8
            Repeater {
                model: modelData.metrics
                delegate: Text {
                    textFormat: Text.PlainText
                    required property var modelData
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    text: modelData.value
                    Accessible.name: modelData.announcement
                    font: Theme.tokens.monoFont(12, 600)
                    color: root.toneColor(modelData.tone)
                }
            }
        }
    }
}
