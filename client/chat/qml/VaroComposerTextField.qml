pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit
import Varo.Chat

// The prompt input: 1 to 8 lines, then it scrolls. Plain Enter submits (see ComposerRules); any
// modifier, a held key or an input method's composition lets the field handle it. No predictive
// text, so no smart quotes or dashes slip into code.
Item {
    id: root
    property alias text: area.text
    property bool enabled_: true
    property string hint: "Ask Varo anything"
    property string leadingLabel: ""
    property bool monospace: false
    property var submit: null
    property int minLines: 1
    property int maxLines: 8
    readonly property alias input: area
    readonly property bool inputFocused: area.activeFocus
    signal escapePressed()

    implicitHeight: flick.height
    FontMetrics { id: metrics; font: area.font }
    readonly property real lineHeight: Math.round(13 * 1.65)

    Text {
        id: leading
        objectName: "composerLeadingLabel"
        textFormat: Text.PlainText
        visible: root.leadingLabel !== ""
        text: root.leadingLabel
        y: 8
        font.family: root.monospace ? Theme.monospaceFamily : Theme.tokens.bodyMedium.font.family
        font.pixelSize: 13
        color: Theme.tokens.textSecondary
    }

    Flickable {
        id: flick
        objectName: "composerScroll"
        anchors.left: leading.visible ? leading.right : parent.left
        anchors.leftMargin: leading.visible ? 6 : 0
        anchors.right: parent.right
        height: Math.max(root.minLines, Math.min(root.maxLines, area.lineCount)) * root.lineHeight
                + area.topPadding + area.bottomPadding
        contentWidth: width
        // The text's own height, not the area's implicit height: that one can keep a height
        // measured before the font was applied, and the text would be cut off under it.
        contentHeight: area.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        // Keeps the cursor in view while typing; a text set from outside leaves the view alone.
        function ensureVisible(r) {
            if (!area.activeFocus || height <= 0) return
            if (contentY >= r.y) contentY = r.y
            else if (contentY + height <= r.y + r.height) contentY = r.y + r.height - height
        }
        onHeightChanged: returnToBounds()
        onContentHeightChanged: returnToBounds()

        T.TextArea {
            id: area
            objectName: "composerInput"
            textFormat: TextEdit.PlainText
            width: flick.width
            height: contentHeight + topPadding + bottomPadding
            padding: 0
            topPadding: 4
            bottomPadding: 4
            wrapMode: TextEdit.Wrap
            readOnly: !root.enabled_
            enabled: root.enabled_
            font.family: root.monospace ? Theme.monospaceFamily : Theme.tokens.bodyMedium.font.family
            font.pixelSize: 13
            // Faded while it takes no input (a turn runs), as the phone's field is, so typing
            // that does nothing is not a surprise.
            color: root.enabled_ ? Theme.tokens.text : Theme.tokens.at(Theme.tokens.text, 38)
            selectionColor: Theme.tokens.kitColor("selection")
            selectedTextColor: Theme.tokens.text
            cursorDelegate: Rectangle {
                width: 1.5
                color: Theme.tokens.accent
                visible: area.activeFocus && area.cursorVisible
            }
            inputMethodHints: Qt.ImhMultiLine | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)
            background: null

            Text {
                objectName: "composerHint"
                textFormat: Text.PlainText
                visible: area.text.length === 0 && area.preeditText.length === 0
                text: root.hint
                font: area.font
                color: Theme.tokens.at(Theme.tokens.textSecondary, 46)
                y: area.topPadding
            }

            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Escape) {
                    root.escapePressed()
                    return
                }
                const action = ComposerRules.keyAction(event.key, event.modifiers, true,
                    event.isAutoRepeat, area.preeditText.length > 0, root.enabled_,
                    root.submit !== null && root.submit !== undefined)
                if (action === 1) {
                    event.accepted = true
                    root.submit()
                } else if (action === 2) {
                    event.accepted = true
                }
            }
        }
    }
}
