import QtQuick
import Varo.Kit

// The files an agent changed: a summary header (count, label, line totals), then one row per
// file with its kind badge, name, folder, warning and line counts.
ListView {
    id: root
    property var data_: ({})
    clip: true
    model: data_.items || []
    header: Rectangle {
        id: summary
        readonly property SessionChangeList list: ListView.view as SessionChangeList
        objectName: "changeSummary"
        width: list.width
        height: 36
        color: Theme.tokens.surfaceContainer
        Accessible.role: Accessible.StaticText
        Accessible.name: summary.list.data_.announcement || ""
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.tokens.border }
        Row {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                objectName: "changeCount"
                textFormat: Text.PlainText
                text: summary.list.data_.count || "0"
                font: Theme.tokens.font(VaroTextStyle.BodySmall, 0, 600)
                color: Theme.tokens.text
            }
            Text {
                objectName: "changeLabel"
                textFormat: Text.PlainText
                text: summary.list.data_.label || ""
                font: Theme.tokens.bodySmall.font
                color: Theme.tokens.textTone(VaroTextTone.Muted)
            }
        }
        SessionChangeMetrics {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            metrics: summary.list.data_.metrics || []
        }
    }
    delegate: Item {
        id: change
        required property var modelData
        readonly property SessionChangeList list: ListView.view as SessionChangeList
        objectName: "changeRow"
        width: list.width
        height: change.modelData.warning !== "" ? 52 : 36
        Rectangle {
            id: marker
            x: 12
            y: 8
            width: 20
            height: 20
            radius: 4
            color: Theme.tokens.at(metrics.toneColor(change.modelData.tone), 12)
            Accessible.name: change.modelData.badgeLabel
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: change.modelData.badge
                font: Theme.tokens.font(VaroTextStyle.Label, 0, 600)
                color: metrics.toneColor(change.modelData.tone)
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
                    text: change.modelData.name
                    font: Theme.tokens.monoFont(12, 500)
                    color: Theme.tokens.text
                }
                Text {
                    objectName: "changeDirectory"
                    textFormat: Text.PlainText
                    visible: change.modelData.directory !== ""
                    width: Math.max(0, parent.width - x)
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    text: change.modelData.directory
                    font: Theme.tokens.monoFont(12)
                    color: Theme.tokens.textSecondary
                }
            }
            Row {
                visible: change.modelData.warning !== ""
                spacing: 4
                VaroIcon { icon: 0xE077; size: 14; color: Theme.tokens.activity }
                Text {
                    objectName: "changeWarning"
                    textFormat: Text.PlainText
                    text: change.modelData.warning
                    font: Theme.tokens.bodySmall.font
                    color: Theme.tokens.activity
                }
            }
        }
        SessionChangeMetrics {
            id: metrics
            anchors.right: parent.right
            anchors.rightMargin: 12
            y: 8
            metrics: change.modelData.metrics
        }
    }
}
