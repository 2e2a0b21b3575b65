import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A themed scrollbar: rounded thumb, at least 18 long, fading out over 300 ms after 600 ms
// without scrolling.
T.ScrollBar {
    id: root
    property bool shown: false
    // Whether a move that leaves the thumb at the end shows it: false where content that grows
    // at the end moves it (a terminal's output), so that following the output does not run the
    // fade's frames for every line.
    property bool revealAtEnd: true
    minimumSize: size > 0 && height > 0 ? Math.min(1, 18 / (orientation === Qt.Vertical ? height : width)) : 0
    padding: 0
    implicitWidth: orientation === Qt.Vertical ? 8 : 100
    implicitHeight: orientation === Qt.Vertical ? 100 : 8
    visible: size < 1
    onPositionChanged: if (revealAtEnd || position + size < 0.999) reveal()
    onActiveChanged: if (active) reveal()
    // Not while the bar is hidden (by its owner, as the phone's lists hide theirs, or with nothing
    // to scroll), nor while it is being made (its owner's `visible` not yet applied): the thumb's
    // fade would run the window's frames with nothing to show.
    function reveal() {
        if (!made.done || !visible)
            return
        shown = true
        fade.restart()
    }
    QtObject { id: made; property bool done: false }
    Component.onCompleted: made.done = true
    KitTimer { id: fade; interval: 600; onTriggered: root.shown = false }
    contentItem: Rectangle {
        objectName: "scrollThumb"
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: Theme.tokens.at(Theme.tokens.textSecondary, 68)
        opacity: root.shown || root.pressed ? 1 : 0
        Behavior on opacity {
            // A bar hidden while its thumb showed drops the thumb without the fade's frames.
            enabled: root.visible
            NumberAnimation { duration: 300 * Theme.animationScale }
        }
    }
}
