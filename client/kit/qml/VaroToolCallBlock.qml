import QtQuick
import Varo.Kit

// One tool call as an activity row; `block` is the QML form of the call's block data.
VaroActivityDisclosure {
    id: root
    property var block: ({})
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
                    width: parent ? parent.width : 0
                    readonly property var output: modelData
                    Repeater {
                        model: output.type === "diff" ? output.rows : []
                        delegate: VaroDiffLineRow { kind: modelData.kind; number: modelData.number; text: modelData.text }
                    }
                    VaroMutedDiffText {
                        visible: output.type === "diff" && output.hiddenRows > 0
                        text: "\u2026 +" + output.hiddenRows + " lines"
                    }
                    Text {
                        visible: output.type === "text" || output.type === "terminal" || output.type === "image"
                        width: parent.width
                        leftPadding: 10; rightPadding: 10; topPadding: 6; bottomPadding: 6
                        text: output.type === "text" ? output.text
                            : output.type === "terminal" ? "Terminal " + output.terminalId
                            : output.type === "image" ? "Image failed to load" : ""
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
