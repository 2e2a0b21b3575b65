import QtQuick

// A markdown thematic break: a hairline with 8 px above and below.
Item {
    id: root
    property var theme
    signal linkActivated(string link)
    signal linkPointed(string link, rect bounds, bool inside)
    implicitHeight: 17
    Rectangle { y: 8; width: root.width; height: 1; color: root.theme.divider }
}
