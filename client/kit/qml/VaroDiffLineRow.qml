import QtQuick
import Varo.Kit

// One rendered diff line: number, marker and text columns, tinted for added and removed lines.
Rectangle {
    id: root
    property int kind: VaroDiffKind.Context
    property var number: undefined
    property string text: ""
    readonly property bool changed: kind === VaroDiffKind.Added || kind === VaroDiffKind.Removed
    readonly property color markerColor: kind === VaroDiffKind.Added ? Theme.tokens.positive
                                       : kind === VaroDiffKind.Removed ? Theme.tokens.negative : Theme.tokens.textSecondary
    width: parent ? parent.width : 400
    implicitWidth: 56 + lineText.implicitWidth + 8
    implicitHeight: kind === VaroDiffKind.Gap ? gap.implicitHeight : lineText.implicitHeight
    height: implicitHeight
    color: kind === VaroDiffKind.Added ? Theme.tokens.at(Theme.tokens.positive, 12)
         : kind === VaroDiffKind.Removed ? Theme.tokens.at(Theme.tokens.negative, 12) : "transparent"

    VaroMutedDiffText { id: gap; visible: root.kind === VaroDiffKind.Gap; x: 56; text: "\u22EF" }
    Text {
        objectName: "diffNumber"
        textFormat: Text.PlainText
        visible: root.kind !== VaroDiffKind.Gap
        width: 40
        horizontalAlignment: Text.AlignRight
        text: root.number === undefined || root.number === null ? "" : String(root.number)
        font: Theme.tokens.monoFont(12)
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.round(12 * 1.65)
        color: Theme.tokens.at(Theme.tokens.textSecondary, root.changed ? 76 : 68)
    }
    Text {
        textFormat: Text.PlainText
        visible: root.kind !== VaroDiffKind.Gap
        x: 40
        width: 16
        horizontalAlignment: Text.AlignHCenter
        text: root.kind === VaroDiffKind.Added ? "+" : root.kind === VaroDiffKind.Removed ? "\u2212" : " "
        font: Theme.tokens.monoFont(12, 600)
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.round(12 * 1.65)
        color: root.markerColor
    }
    Text {
        id: lineText
        textFormat: Text.PlainText
        visible: root.kind !== VaroDiffKind.Gap
        x: 56
        width: root.width - 56
        text: root.text
        wrapMode: Text.NoWrap
        font: Theme.tokens.monoFont(12)
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.round(12 * 1.65)
        color: root.changed ? Theme.tokens.text : Theme.tokens.textSecondary
    }
}
