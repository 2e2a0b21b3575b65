import QtQuick
import Varo.Chat

// A markdown heading, 8 px below what comes before it, in its level's style.
Item {
    id: root
    property string html
    property int level: 1
    property var theme
    signal linkActivated(string link)
    signal linkPointed(string link, rect bounds, bool inside)
    implicitHeight: headingText.implicitHeight + 8
    VaroMarkdownText {
        id: headingText
        objectName: "markdownHeading"
        y: 8
        width: root.width
        font: root.theme.heading(root.level).font
        color: root.theme.body.color
        selectByMouse: root.theme.selectable
        text: root.html
        onLinkActivated: (link) => root.linkActivated(link)
        onLinkPointed: (link, bounds, inside) => root.linkPointed(link, bounds, inside)
    }
}
