import QtQuick
import Varo.Kit
import Varo.Chat

// One tool call as an activity row; `block` is the QML form of the call's block data.
VaroActivityDisclosure {
    id: root
    property var block: ({})
    // Where terminal outputs come from; without one (or without its opener) they are unavailable.
    property VaroChatSessionScope chatScope: null
    title: block.label || ""
    detail: block.detail || ""
    additions: block.added || 0
    deletions: block.removed || 0
    statusText: block.statusLabel || ""
    statusTone: block.statusTone || VaroDisclosureStatusTone.Muted
    initiallyExpanded: block.startsOpen || false
    body: block.outputs && block.outputs.length > 0 ? outputsComponent : null

    Component {
        id: outputsComponent
        Column {
            objectName: "toolCallOutputs"
            spacing: 6
            Repeater {
                model: root.block.outputs
                delegate: Column {
                    id: outputView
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
                    Loader {
                        width: parent.width
                        active: outputView.liveTerminal
                        sourceComponent: VaroTerminalBlock {
                            scope: root.chatScope
                            terminalId: outputView.output.terminalId || ""
                        }
                    }
                    Text {
                        visible: (outputView.output.type === "image" && !outputView.imageShown)
                                 || outputView.output.type === "text"
                                 || (outputView.output.type === "terminal" && !outputView.liveTerminal)
                        width: parent.width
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
}
