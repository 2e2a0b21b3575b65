pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// One session row: (indented: the marker first), the title and its age; while hovered the
// actions replace the age and the trailing marker.
Rectangle {
    id: root
    property string title: ""
    property bool selected: false
    property bool indented: false
    property string trailingText: ""
    // -1 for none, else a VaroIndicatorTone.
    property int marker: -1
    property string markerLabel: ""
    property bool markerPulses: false
    default property alias actions: actionSlot.data
    readonly property bool hovered: hover.hovered
    // The entries of its secondary-click menu (VaroContextMenu's form); none: no menu.
    property var menuActions: []
    signal tapped()
    width: parent ? parent.width : 200
    height: 30
    radius: 6
    color: selected ? Theme.tokens.selected : (hovered ? Theme.tokens.hover : "transparent")
    Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
    Accessible.role: Accessible.Button
    Accessible.name: title
    HoverHandler { id: hover }
    TapHandler { onTapped: root.tapped() }

    // Indented: the marker leads, centred in a 14-pixel box 8 from the left, the title right after
    // that box.
    VaroStatusDot {
        objectName: "sessionMarker"
        x: 11
        anchors.verticalCenter: parent.verticalCenter
        visible: root.indented && root.marker >= 0
        size: 7
        tone: Math.max(0, root.marker)
        semanticLabel: root.markerLabel
        pulsing: root.markerPulses && visible
    }
    Text {
        id: titleText
        objectName: "sessionTitle"
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.leftMargin: root.indented ? 22 : 10
        anchors.right: trailing.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        elide: Text.ElideRight
        maximumLineCount: 1
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 0)
        color: Theme.tokens.text
    }
    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            objectName: "sessionAge"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.hovered && root.trailingText !== ""
            text: root.trailingText
            font: Theme.tokens.font(VaroTextStyle.BodySmall, 11, 0)
            color: Theme.tokens.at(Theme.tokens.textSecondary, 76)
        }
        Item {
            objectName: "trailingMarker"
            width: 14
            height: 14
            visible: !root.indented && !root.hovered && root.marker >= 0
            VaroStatusDot {
                objectName: "sessionMarker"
                anchors.centerIn: parent
                size: 7
                tone: Math.max(0, root.marker)
                semanticLabel: root.markerLabel
                pulsing: root.markerPulses && visible
            }
        }
        Row { id: actionSlot; visible: root.hovered }
    }
    VaroContextMenu { enabled: root.menuActions.length > 0; actions: root.menuActions }
}
