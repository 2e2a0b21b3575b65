import QtQuick
import Varo.Kit

Row {
    id: root
    property int tone: VaroIndicatorTone.Positive
    property string label: ""
    property string semanticLabel: ""
    spacing: 6
    VaroStatusDot { tone: root.tone; size: 7; semanticLabel: root.semanticLabel; anchors.verticalCenter: parent.verticalCenter }
    Text { textFormat: Text.PlainText; text: root.label; font: Theme.tokens.bodySmall.font; color: Theme.tokens.textSecondary; anchors.verticalCenter: parent.verticalCenter }
}
