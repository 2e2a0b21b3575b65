import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone

// A touch text field: label above, hint inside, helper text below; outlined (radius 4) or bare.
// One line gets a single-line keyboard that submits with its action key; more lines a
// multi-line keyboard.
Column {
    id: root
    property alias text: area.text
    property bool monospace: false
    property int minLines: 1
    property int maxLines: 1
    property string hint: ""
    property string label: ""
    property string helperText: ""
    property bool outlined: false
    readonly property bool singleLine: maxLines === 1
    // Return submits instead of starting a new line: always on one line, and for text that never
    // holds a line break (a link that wraps, say).
    property bool returnSubmits: singleLine
    readonly property alias field: area
    signal submitted(string text)

    spacing: 4
    VaroMobileText {
        visible: root.label !== ""
        text: root.label
        variant: Kit.VaroTextVariant.BodySmall
        tone: area.activeFocus ? VaroMobileTextTone.Accent : VaroMobileTextTone.Muted
    }
    Rectangle {
        width: root.width
        readonly property real lineHeight: area.font.pixelSize * 1.4
        height: Math.min(Math.max(area.implicitHeight, lineHeight * root.minLines + 16),
                         lineHeight * root.maxLines + 16)
        radius: 4
        color: "transparent"
        border.width: root.outlined ? (area.activeFocus ? 2 : 1) : 0
        border.color: area.activeFocus ? Kit.Theme.tokens.accent : Kit.Theme.tokens.outline
        clip: true
        T.TextArea {
            id: area
            objectName: "phoneTextInput"
            textFormat: TextEdit.PlainText
            anchors.fill: parent
            padding: 8
            leftPadding: 12
            rightPadding: 12
            enabled: root.enabled
            wrapMode: root.singleLine ? TextEdit.NoWrap : TextEdit.Wrap
            font: root.monospace ? Kit.Theme.tokens.monoFont(15) : Kit.Theme.tokens.variantFont(Kit.VaroTextVariant.BodyLarge)
            color: enabled ? Kit.Theme.tokens.text : Kit.Theme.tokens.at(Kit.Theme.tokens.text, 38)
            selectionColor: Kit.Theme.tokens.accentContainer
            inputMethodHints: root.singleLine ? Qt.ImhNoPredictiveText : Qt.ImhMultiLine
            Keys.onReturnPressed: event => {
                if (root.returnSubmits) root.submitted(area.text)
                else event.accepted = false
            }
            Text {
                textFormat: Text.PlainText
                visible: area.text === "" && root.hint !== ""
                text: root.hint
                x: area.leftPadding
                y: area.topPadding
                font: area.font
                color: Kit.Theme.tokens.at(Kit.Theme.tokens.textSecondary, 56)
            }
        }
    }
    VaroMobileText {
        visible: root.helperText !== ""
        width: root.width
        text: root.helperText
        variant: Kit.VaroTextVariant.BodySmall
        tone: VaroMobileTextTone.Muted
    }
}
