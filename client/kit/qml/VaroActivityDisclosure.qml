import QtQuick
import QtQuick.Layouts
import Varo.Kit

// One agent activity: a header paragraph with a trailing strip, and a body that opens below.
Column {
    id: root
    property string title: ""
    property string detail: ""
    property int additions: 0
    property int deletions: 0
    property string statusText: ""
    property int statusTone: VaroDisclosureStatusTone.Muted
    property bool initiallyExpanded: false
    property bool phoneLayout: false
    property Component body: null
    // What `body` made while the row is open (null while closed).
    readonly property alias bodyItem: bodyLoader.item

    readonly property bool expandable: body !== null
    property bool expanded: initiallyExpanded
    readonly property bool hovered: hover.hovered
    readonly property bool highlighted: expandable && hovered
    readonly property bool chevronVisible: expandable && (hovered || expanded || phoneLayout)
    // As it started: a tap made `expanded` a value of its own, which a reused view must not keep.
    function resetState() { expanded = Qt.binding(() => initiallyExpanded) }

    width: parent ? parent.width : 400
    spacing: 6

    Item {
        id: header
        objectName: "disclosureHeader"
        width: parent.width
        height: Math.max(19.5, paragraph.implicitHeight)
        HoverHandler { id: hover; enabled: root.expandable; cursorShape: Qt.ArrowCursor }
        TapHandler { enabled: root.expandable; onTapped: root.expanded = !root.expanded }
        RowLayout {
            anchors.fill: parent
            spacing: 8
            Text {
                id: paragraph
                objectName: "disclosureTitle"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                maximumLineCount: root.expanded ? 1000 : 2
                elide: Text.ElideRight
                lineHeightMode: Text.FixedHeight
                lineHeight: Math.round(13 * 1.5)
                font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
                color: root.highlighted ? Theme.tokens.text : Theme.tokens.at(Theme.tokens.textSecondary, 76)
                readonly property string detailHtml: root.detail === "" ? "" :
                    "&nbsp;&nbsp;<span style=\"font-family:'" + Theme.monospaceFamily + "'; font-size:" + Math.round(12.5) + "px; font-weight:400; color:" +
                    Theme.tokens.at(Theme.tokens.textSecondary, 68) + "\">" + htmlEscape(root.detail) + "</span>"
                function htmlEscape(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
                text: htmlEscape(root.title) + detailHtml
            }
            Row {
                Layout.alignment: Qt.AlignTop
                Layout.preferredHeight: 19.5
                spacing: 6
                VaroDiffStats { additions: root.additions; deletions: root.deletions; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "disclosureStatus"
                    textFormat: Text.PlainText
                    visible: root.statusText !== ""
                    text: root.statusText
                    font.italic: true
                    font.family: Theme.interfaceFamily
                    font.pointSize: 11 * 0.75
                    color: Theme.tokens.disclosureStatusTone(root.statusTone)
                    anchors.verticalCenter: parent.verticalCenter
                }
                VaroIcon {
                    objectName: "disclosureChevron"
                    visible: root.expandable
                    icon: root.expanded ? 0xE070 : 0xE06D
                    size: 12
                    color: Theme.tokens.at(Theme.tokens.textSecondary, 76)
                    opacity: root.chevronVisible ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 180 * Theme.animationScale } }
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
    Rectangle {
        objectName: "disclosureBody"
        visible: root.expanded && root.expandable
        width: parent.width
        height: bodyLoader.implicitHeight + 2
        radius: 6
        clip: true
        color: Theme.tokens.codeBackground
        border.color: Theme.tokens.border
        Loader {
            id: bodyLoader
            x: 1
            y: 1
            width: parent.width - 2
            active: root.expanded && root.expandable
            sourceComponent: root.body
        }
    }
}
