import QtQuick
import Varo.Kit
import Varo.Chat

// Markdown of a message; resting on a link shows its address in a tooltip at the link.
Item {
    id: root
    // The markdown model's own (see VaroMarkdownView).
    property alias text: markdown.text
    property bool muted: false
    // The text around the markdown: a message's body text unless a thought gives its own.
    property var textStyle: VaroMessageTextStyles.message(Theme.tokens)
    signal openLink(string link)
    width: parent ? parent.width : 680
    implicitHeight: markdown.height

    VaroMarkdownView {
        id: markdown
        objectName: "messageMarkdown"
        width: root.width
        muted: root.muted
        textStyle: root.textStyle
        onLinkActivated: (link) => root.openLink(link.trim())
        onLinkHovered: (link, bounds, inside) => {
            if (inside && bounds.width > 0)
                tips.showAt(bounds, link)
            else
                tips.hide(link)
        }
    }
    VaroPointerTooltipController { id: tips }
    VaroTooltip { controller: tips }
}
