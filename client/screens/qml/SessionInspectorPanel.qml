pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// The inspector beside a chat: a tab bar ("Info", "Changes", close) over the chosen tab.
Rectangle {
    id: root
    property var model
    property string tab: "changes"
    signal tabSelected(string tab)
    signal closeRequested()
    color: Theme.tokens.background

    Item {
        id: bar
        width: parent.width
        height: 40
        Row {
            height: parent.height
            leftPadding: 8
            Repeater {
                model: [{ key: "info", label: "Info" }, { key: "changes", label: "Changes" }]
                delegate: VaroWindowDragBlocker {
                    id: tab
                    required property var modelData
                    width: tabButton.implicitContentWidth + 20
                    height: 40
                    T.AbstractButton {
                        id: tabButton
                        objectName: "inspectorTab_" + tab.modelData.key
                        anchors.fill: parent
                        Accessible.role: Accessible.PageTab
                        Accessible.name: tab.modelData.label
                        onClicked: root.tabSelected(tab.modelData.key)
                        contentItem: Text {
                            textFormat: Text.PlainText
                            text: tab.modelData.label
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font: Theme.tokens.font(VaroTextStyle.BodySmall, 12, 500)
                            color: root.tab === tab.modelData.key ? Theme.tokens.text : Theme.tokens.textSecondary
                        }
                        background: Item {
                            Rectangle {
                                visible: root.tab === tab.modelData.key
                                anchors.bottom: parent.bottom
                                width: parent.width
                                height: 2
                                color: Theme.tokens.accent
                            }
                        }
                    }
                }
            }
        }
        VaroWindowDragBlocker {
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 28
            height: 28
            VaroWindowControlButton {
                objectName: "closeDetails"
                icon: 0xE431
                tooltip: "Close session details"
                handler: () => root.closeRequested()
            }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.tokens.border }
    }

    VaroComponentHost {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        sourceComponent: root.tab === "info" ? infoView : changesView
    }

    Component {
        id: infoView
        Item {
            objectName: "inspectorInfo"
            VaroDesktopStateView {
                visible: root.model.sections.length === 0
                anchors.centerIn: parent
                width: Math.min(480, parent.width - 2 * 24)
                title: "Session info unavailable"
                tone: VaroTextTone.Muted
            }
            Flickable {
                anchors.fill: parent
                anchors.margins: 16
                contentHeight: sections.implicitHeight
                clip: true
                Column {
                    id: sections
                    width: parent.width
                    spacing: 24
                    Repeater {
                        model: root.model.sections
                        delegate: Column {
                            id: section
                            required property var modelData
                            width: sections.width
                            spacing: 6
                            Text {
                                objectName: "sectionTitle"
                                textFormat: Text.PlainText
                                text: section.modelData.title.toUpperCase()
                                font.family: Theme.tokens.font(VaroTextStyle.BodySmall).family
                                font.pixelSize: 11
                                font.weight: 600
                                font.letterSpacing: 0.6
                                color: Theme.tokens.textSecondary
                            }
                            Repeater {
                                model: section.modelData.rows
                                delegate: Row {
                                    id: detail
                                    required property var modelData
                                    width: sections.width
                                    Text {
                                        textFormat: Text.PlainText
                                        width: 64
                                        text: detail.modelData.label
                                        elide: Text.ElideRight
                                        font: Theme.tokens.bodySmall.font
                                        color: Theme.tokens.textTone(VaroTextTone.Muted)
                                    }
                                    Text {
                                        objectName: "detailValue"
                                        textFormat: Text.PlainText
                                        width: parent.width - 64
                                        text: detail.modelData.value
                                        wrapMode: detail.modelData.monospace ? Text.WrapAnywhere : Text.NoWrap
                                        maximumLineCount: detail.modelData.monospace ? 3 : 1
                                        elide: Text.ElideRight
                                        font: detail.modelData.monospace ? Theme.tokens.monoFont(12) : Theme.tokens.bodySmall.font
                                        color: Theme.tokens.text
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: changesView
        Item {
            objectName: "inspectorChanges"
            readonly property string state: root.model.changesState
            VaroDesktopStateView {
                visible: parent.state !== "list"
                anchors.centerIn: parent
                // The pane is narrow: its lines wrap inside a margin, not at its edges.
                width: Math.min(480, parent.width - 2 * 24)
                icon: parent.state === "empty" ? 0xE0CC : 0
                title: parent.state === "loading" ? "Loading changes…"
                       : parent.state === "error" ? "Could not load changes" : "No agent changes"
                details: parent.state === "error" ? root.model.changesError
                         : parent.state === "empty" ? "Completed file edits in this session appear here." : ""
                tone: parent.state === "error" ? VaroTextTone.Error : VaroTextTone.Muted
                VaroButton {
                    visible: parent.parent.state === "error"
                    text: "Retry"
                    handler: () => root.model.retry()
                }
            }
            SessionChangeList {
                visible: parent.state === "list"
                anchors.fill: parent
                data_: root.model.changeList
            }
        }
    }
}
