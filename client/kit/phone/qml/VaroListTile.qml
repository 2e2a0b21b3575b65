import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone

// A list row: optional leading icon (remote SVG with a fallback glyph, 24 pt), title, subtitle,
// trailing view; 16 pt of side padding unless edge to edge. Never drawn selected.
T.ItemDelegate {
    id: tile
    property int iconCode: 0
    property string iconUrl: ""
    property string title: ""
    property int titleVariant: Kit.VaroTextVariant.BodyLarge
    property string subtitle: ""
    property int subtitleLines: 1
    property bool subtitleMonospace: false
    // One item at the row's end; the row keeps its room while the item is hidden.
    property alias trailing: trail.data
    property int inset: VaroListTileInset.Standard
    property var handler: null
    // Drawn faint; a tile shown inside a row that takes the pointer itself (a swipe row) is
    // disabled so that presses reach that row, yet is not faint.
    property bool dimmed: !enabled

    width: ListView.view ? ListView.view.width : implicitWidth
    implicitWidth: 320
    implicitHeight: Math.max(56, column.implicitHeight + 16)
    onClicked: if (handler) handler.call(null)
    Accessible.name: title
    Accessible.role: Accessible.Button
    background: Rectangle {
        color: tile.down ? Kit.Theme.tokens.hover : "transparent"
    }
    // Beside the background rather than its content item, as its parts lay out by id.
    Item {
        anchors.fill: parent
        readonly property real pad: tile.inset === VaroListTileInset.Standard ? 16 : 0
        Kit.VaroRemoteSvgIcon {
            id: leading
            visible: tile.iconCode !== 0
            x: parent.pad
            anchors.verticalCenter: parent.verticalCenter
            url: tile.iconUrl
            fallbackIcon: tile.iconCode
            size: 24
            color: Kit.Theme.tokens.textSecondary
        }
        Column {
            id: column
            anchors.left: leading.visible ? leading.right : parent.left
            anchors.leftMargin: leading.visible ? 16 : parent.pad
            anchors.right: trail.left
            anchors.rightMargin: trail.width > 0 ? 12 : parent.pad
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            VaroMobileText {
                objectName: "tileTitle"
                width: parent.width
                text: tile.title
                variant: tile.titleVariant
                maximumLineCount: 1
                tone: tile.dimmed ? VaroMobileTextTone.Disabled : VaroMobileTextTone.Normal
            }
            VaroMobileText {
                objectName: "tileSubtitle"
                visible: tile.subtitle !== ""
                width: parent.width
                text: tile.subtitle
                variant: tile.subtitleMonospace ? Kit.VaroTextVariant.BodyMonospace : Kit.VaroTextVariant.BodySmall
                tone: VaroMobileTextTone.Muted
                maximumLineCount: tile.subtitleLines
            }
        }
        Item {
            id: trail
            readonly property Item shown: children.length > 0 ? children[0] : null
            width: shown ? shown.width : 0
            height: shown ? shown.height : 0
            anchors.right: parent.right
            anchors.rightMargin: parent.pad
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
