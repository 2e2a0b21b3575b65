pragma ComponentBehavior: Bound
import QtQuick

// A markdown quote: a bar beside blocks of the same form, in the same theme.
Item {
    id: root
    property var block: ({})
    property var theme
    signal linkActivated(string link)
    signal linkPointed(string link, rect bounds, bool inside)
    implicitHeight: quoteColumn.implicitHeight
    Rectangle { width: 3; height: parent.height; color: root.theme.quoteBar }
    Column {
        id: quoteColumn
        x: 15
        width: root.width - 15
        spacing: 4
        Repeater {
            model: root.block.blocks
            delegate: Loader {
                required property var modelData
                width: quoteColumn.width
                source: "VaroMarkdownBlock.qml"
                onLoaded: root.nest(item, modelData)
            }
        }
    }
    function nest(view, data) { view.nestIn(data, root) }
}
