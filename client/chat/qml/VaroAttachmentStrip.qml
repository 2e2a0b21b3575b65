pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit
import Varo.Chat

// A row of image thumbnails, each with a remove button; no space at all when empty.
Item {
    id: root
    // Maps of fileName and bytes (the file's content).
    property var previews: []
    property bool enabled_: true
    signal removeAt(int index)
    objectName: "attachmentStrip"
    visible: previews.length > 0
    implicitHeight: previews.length > 0 ? 56 + 8 : 0

    ListView {
        width: parent.width
        height: 56
        orientation: ListView.Horizontal
        spacing: 8
        clip: true
        model: root.previews
        delegate: Rectangle {
            id: tile
            objectName: "attachmentThumbnail"
            required property var modelData
            required property int index
            width: 56
            height: 56
            radius: 8
            color: Theme.tokens.card
            Accessible.role: Accessible.Graphic
            Accessible.name: modelData.fileName
            RoundedThumbnail {
                id: picture
                objectName: "attachmentPicture"
                anchors.fill: parent
                radius: tile.radius
                bytes: tile.modelData.bytes
            }
            VaroIcon {
                objectName: "attachmentMissingImage"
                visible: !picture.decoded
                anchors.centerIn: parent
                size: 18
                icon: 0xE077
                color: Theme.tokens.textSecondary
            }
            T.AbstractButton {
                objectName: "attachmentRemove"
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 2
                implicitWidth: 18
                implicitHeight: 18
                padding: 2
                Accessible.role: Accessible.Button
                Accessible.name: "Remove " + tile.modelData.fileName
                onClicked: if (root.enabled_) root.removeAt(tile.index)
                background: Rectangle { radius: 9; color: Theme.tokens.at(Theme.tokens.text, 76) }
                contentItem: VaroIcon { size: 14; icon: 0xE1B2; color: Theme.tokens.background }
            }
        }
    }
}
