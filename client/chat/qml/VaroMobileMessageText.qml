import QtQuick
import Varo.Kit
import Varo.Chat

// Markdown of a message on the phone: the markdown view itself, with no pointer to rest on a
// link; a tapped link goes out trimmed. A drag scrolls the transcript and selects nothing.
VaroMarkdownView {
    id: root
    objectName: "messageMarkdown"
    signal openLink(string link)
    selectable: false
    textStyle: VaroMessageTextStyles.phoneMessage(Theme.tokens, false)
    onLinkActivated: (link) => root.openLink(link.trim())
}
