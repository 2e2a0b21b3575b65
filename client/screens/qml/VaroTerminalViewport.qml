import QtQuick
import QtQuick.Window
import Varo.Kit
import Varo.Terminal
import Varo.Screens

// The live terminal of a binding: reports the grid that fits, mirrors another device's size
// (scaled down to fit) and offers to take the size over once the mismatch has lasted.
Item {
    id: root
    objectName: "terminalViewport"
    property var pageController
    property var binding: null
    property bool autofocus: true
    readonly property var viewport: pageController.newViewport(root)
    readonly property bool dark: Theme.tokens.dark
    clip: true

    Binding { target: root.viewport; property: "binding"; value: root.binding }
    Binding { target: root.viewport; property: "availableWidth"; value: root.width }
    Binding { target: root.viewport; property: "availableHeight"; value: root.height }
    Binding { target: root.viewport; property: "devicePixelRatio"; value: root.Screen.devicePixelRatio > 0 ? root.Screen.devicePixelRatio : 1 }
    Binding { target: root.viewport; property: "scrollbarShown"; value: scrollbar.shown || scrollbar.pressed }
    // Every step of a theme change: its colours fade over several sets of tokens after `dark`
    // has already flipped.
    Connections {
        target: Theme
        function onTokensChanged() { root.viewport.applyTheme(view, root.dark, Theme.tokens.codeBackground, Theme.tokens.text) }
    }

    Rectangle { anchors.fill: parent; color: Theme.tokens.codeBackground }

    Item {
        anchors.fill: parent
        anchors.topMargin: bar.height
        // The box keeps the padding itself: the view paints only its grid's rows.
        Item {
            id: box
            width: root.viewport.boxWidth
            height: root.viewport.boxHeight
            transformOrigin: Item.TopLeft
            // The mirror bar takes its height from the space the box is fitted into.
            scale: Math.min(root.viewport.boxScale, root.viewport.boxHeight > 0 ? parent.height / root.viewport.boxHeight : 1)
            TerminalView {
                id: view
                objectName: "terminalView"
                controller: root.binding ? root.binding.controller : null
                scrollController: root.viewport.scrollController
                autofocus: root.autofocus
                shownScale: box.scale
                windowShortcuts: App.shortcuts.all
                x: 8
                y: 8
                width: Math.max(0, box.width - 16)
                height: Math.max(0, box.height - 16)
                Component.onCompleted: {
                    root.viewport.applyTheme(view, root.dark, Theme.tokens.codeBackground, Theme.tokens.text)
                    root.viewport.watchScroll(view)
                }
            }
        }
        VaroScrollbar {
            id: scrollbar
            objectName: "terminalScrollbar"
            orientation: Qt.Vertical
            revealAtEnd: false
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            size: root.viewport.scrollSize
            position: root.viewport.scrollPosition
            onPositionChanged: if (pressed) root.viewport.scrollTo(position)
        }
    }

    Rectangle {
        id: bar
        objectName: "mirrorBar"
        visible: root.viewport.mismatch && root.viewport.barVisible
        width: parent.width
        height: visible ? Math.max(barText.height, fit.implicitHeight) + 12 : 0
        color: Theme.tokens.surfaceContainer
        Text {
            id: barText
            objectName: "mirrorBarText"
            textFormat: Text.PlainText
            x: 12
            y: 6
            width: Math.min(implicitWidth, bar.width - 36 - fit.implicitWidth)
            text: root.viewport.barText
            // A narrow window keeps the whole sentence, a picture too small to read included.
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: Theme.tokens.monoFont(11)
            color: Theme.tokens.at(Theme.tokens.textSecondary, 88)
        }
        Text {
            id: fit
            objectName: "fitToScreen"
            textFormat: Text.PlainText
            x: barText.x + barText.width + 12
            y: 6
            text: "Fit to this screen"
            font: Theme.tokens.monoFont(11, 600)
            color: Theme.tokens.accent
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.viewport.fit()
            }
        }
    }
}
