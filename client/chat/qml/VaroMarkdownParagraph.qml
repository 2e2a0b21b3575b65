import QtQuick
import Varo.Chat

// A markdown paragraph (a block of VaroMarkdownBlocks) in the markdown's theme.
VaroMarkdownText {
    property var theme
    objectName: "markdownParagraph"
    font: theme.body.font
    color: theme.body.color
    selectByMouse: theme.selectable
}
