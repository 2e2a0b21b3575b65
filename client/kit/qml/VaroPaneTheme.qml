import QtQuick
import Varo.Kit

// The divider theme of the split layouts below it: a border line, a grey band under the
// pointer and while focused, 1 pixel thick with a 5-pixel hit area.
Item {
    id: root
    property bool transparentDivider: false
    readonly property bool varoPaneTheme: true
    property PaneTheme paneTheme: PaneTheme {
        dividerColor: root.transparentDivider ? "transparent" : Theme.tokens.border
        hoverColor: Theme.tokens.at(Theme.tokens.textSecondary, 46)
        focusColor: Theme.tokens.at(Theme.tokens.textSecondary, 56)
        thickness: 1
        hitSize: 5
    }
}
