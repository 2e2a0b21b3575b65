pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit
import Varo.Chat

// The outputs of one tool call, in order: diffs (long lines scroll sideways), images, a live
// terminal, and text.
Column {
    id: root
    property var outputs: []
    // Where terminal outputs come from; without one (or without its opener) they are unavailable.
    property VaroChatSessionScope chatScope: null
    objectName: "toolCallOutputs"
    spacing: 6
    Repeater {
        model: root.outputs
        delegate: Column {
            id: outputView
            required property var modelData
            width: parent ? parent.width : 0
            readonly property var output: modelData
            readonly property bool imageShown: output.type === "image" && output.source !== ""
                                               && picture.status !== Image.Error
            readonly property bool liveTerminal: output.type === "terminal" && root.chatScope !== null
                                                 && root.chatScope.canOpenTerminalStreams
            // Long lines scroll sideways; every row is as wide as the widest one so the
            // tints of added and removed lines run to the end.
            Flickable {
                objectName: "diffRows"
                visible: outputView.output.type === "diff"
                width: parent.width
                height: visible ? diffColumn.height : 0
                contentWidth: diffColumn.width
                contentHeight: diffColumn.height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Column {
                    id: diffColumn
                    readonly property real widest: {
                        let w = 0
                        for (let i = 0; i < children.length; ++i)
                            w = Math.max(w, children[i].implicitWidth)
                        return w
                    }
                    width: Math.max(outputView.width, widest)
                    Repeater {
                        model: outputView.output.type === "diff" ? outputView.output.rows : []
                        delegate: VaroDiffLineRow {
                            required property var modelData
                            width: diffColumn.width
                            kind: modelData.kind
                            number: modelData.number
                            text: modelData.text
                        }
                    }
                }
            }
            VaroMutedDiffText {
                visible: outputView.output.type === "diff" && outputView.output.hiddenRows > 0
                text: "\u2026 +" + outputView.output.hiddenRows + " lines"
            }
            Image {
                id: picture
                objectName: "toolCallImage"
                visible: outputView.imageShown
                source: outputView.output.type === "image" ? outputView.output.source : ""
                width: Math.min(implicitWidth, outputView.width)
                height: visible ? Math.min(implicitHeight, width * implicitHeight / Math.max(1, implicitWidth)) : 0
                fillMode: Image.PreserveAspectFit
                horizontalAlignment: Image.AlignLeft
            }
            // The terminal starts as it is made, so it is made with its scope and id.
            Loader {
                id: terminalLoader
                width: parent.width
                active: outputView.liveTerminal
                onActiveChanged: outputView.loadTerminal()
                Component.onCompleted: outputView.loadTerminal()
            }
            function loadTerminal() {
                if (terminalLoader.active && terminalLoader.status === Loader.Null)
                    terminalLoader.setSource("VaroTerminalBlock.qml", {
                        scope: root.chatScope,
                        terminalId: outputView.output.terminalId || ""
                    })
            }
            // Text in a box of at most 240 px that scrolls.
            Flickable {
                id: textBox
                objectName: "toolCallTextBox"
                visible: (outputView.output.type === "image" && !outputView.imageShown)
                         || outputView.output.type === "text"
                         || (outputView.output.type === "terminal" && !outputView.liveTerminal)
                width: parent.width
                height: visible ? Math.min(240, textOutput.height) : 0
                contentHeight: textOutput.height
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height
                clip: true
                T.ScrollBar.vertical: VaroScrollbar { }
                Text {
                    id: textOutput
                    textFormat: Text.PlainText
                    width: textBox.width
                    leftPadding: 10; rightPadding: 10; topPadding: 6; bottomPadding: 6
                    text: outputView.output.type === "text" ? outputView.output.text
                        : outputView.output.type === "terminal" ? "Terminal output unavailable"
                        : outputView.output.type === "image" ? "Image failed to load" : ""
                    maximumLineCount: 40
                    elide: Text.ElideRight
                    wrapMode: Text.WrapAnywhere
                    font: Theme.tokens.monoFont(11)
                    lineHeightMode: Text.ProportionalHeight
                    lineHeight: 1.65
                    color: Theme.tokens.textSecondary
                }
            }
        }
    }
}
