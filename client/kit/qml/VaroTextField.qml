import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A labelled multi-line input with an optional helper text.
Column {
    id: root
    property alias text: area.text
    property string label: ""
    property string helperText: ""
    property int minLines: 1
    property int maxLines: 1
    property alias inputEnabled: area.enabled
    readonly property alias input: area
    // Return submits instead of starting a new line: always in a one-line field, and in a field
    // for text that never holds a line break (a link that wraps, say).
    property bool returnSubmits: maxLines <= 1
    signal submitted()
    function returnKey(event) {
        event.accepted = returnSubmits
        if (event.accepted) submitted()
    }
    // Its height at `maxLines`: what a form reserves so that the controls below a field that
    // grows stay where they are.
    readonly property real tallestHeight: labelText.height + spacing + root.maxLines * area.lineHeight
                                          + area.topPadding + area.bottomPadding
                                          + (helper.visible ? spacing + helper.height : 0)
    spacing: 6
    width: parent ? parent.width : 320
    Text { id: labelText; textFormat: Text.PlainText; text: root.label; font: Theme.tokens.bodySmall.font; color: Theme.tokens.textSecondary }
    T.TextArea {
        id: area
        objectName: "textFieldInput"
        textFormat: TextEdit.PlainText
        width: parent.width
        readonly property real lineHeight: fontMetrics.lineSpacing
        FontMetrics { id: fontMetrics; font: area.font }
        height: Math.max(root.minLines, Math.min(root.maxLines, lineCount)) * lineHeight + topPadding + bottomPadding
        padding: 8
        wrapMode: TextEdit.Wrap
        font: Theme.tokens.bodyMedium.font
        color: Theme.tokens.text
        selectionColor: Theme.tokens.kitColor("selection")
        selectedTextColor: Theme.tokens.text
        opacity: enabled ? 1 : 0.5
        Keys.onReturnPressed: (event) => root.returnKey(event)
        Keys.onEnterPressed: (event) => root.returnKey(event)
        // Tab leaves the field (no tab characters here), so it reaches the buttons after it.
        Keys.onTabPressed: area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        Keys.onBacktabPressed: area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
        background: Rectangle {
            radius: 6
            color: "transparent"
            border.color: area.activeFocus ? Theme.tokens.accent : Theme.tokens.input
        }
    }
    Text {
        id: helper
        textFormat: Text.PlainText
        visible: root.helperText !== ""
        text: root.helperText
        font: Theme.tokens.bodySmall.font
        color: Theme.tokens.textSecondary
    }
}
